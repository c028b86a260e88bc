/* The entry point of vslow.dll: attaching runs Python code that lets other
   threads run for a while, as a library's start-up code may, so that another
   thread asks for this library while it is still being loaded. */
#include "cpython_abi.h"

int DllMain(void* instance, unsigned int reason, void* reserved) {
  (void)instance;
  (void)reserved;
  if (reason == 1) PyRun_SimpleStringFlags("import time; time.sleep(0.002)", 0);
  return 1;
}
