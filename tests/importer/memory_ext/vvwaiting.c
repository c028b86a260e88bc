/* A module whose init function says so in sys.vvwaiting, then lets the GIL
   go and waits for good at a cancellation point: the test cancels the thread
   that imports it there. */
#include <Python.h>

#include <unistd.h>

PyMODINIT_FUNC PyInit_vvwaiting(void) {
  if (PySys_SetObject("vvwaiting", Py_True) < 0) return NULL;
  PyEval_SaveThread();
  for (;;)
    pause();
}
