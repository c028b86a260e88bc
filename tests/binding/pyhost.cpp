// Runs one Python script in an embedded interpreter that has
// vivireve_deredizi and the test-only module in its built-in module table.
// The exit status is the script's.
#include "importer/module.h"
#include "testing_module.h"

#include <Python.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s SCRIPT\n", argv[0]);
    return 2;
  }
  PyImport_AppendInittab("vivireve_deredizi", PyInit_vivireve_deredizi);
  PyImport_AppendInittab("_vivireve_binding_testing", PyInit__vivireve_binding_testing);

  // Plain malloc for every object, so that the sanitizers see each one.
  PyPreConfig preconfig;
  PyPreConfig_InitIsolatedConfig(&preconfig);
  preconfig.allocator = PYMEM_ALLOCATOR_MALLOC;
  if (PyStatus pre = Py_PreInitialize(&preconfig); PyStatus_Exception(pre)) {
    Py_ExitStatusException(pre);
  }
  PyConfig config;
  PyConfig_InitIsolatedConfig(&config);
  char* script_argv[] = {argv[1]};
  PyStatus status = PyConfig_SetBytesArgv(&config, 1, script_argv);
  if (!PyStatus_Exception(status)) {
    status = PyConfig_SetBytesString(&config, &config.run_filename, argv[1]);
  }
  if (!PyStatus_Exception(status)) status = Py_InitializeFromConfig(&config);
  PyConfig_Clear(&config);
  if (PyStatus_Exception(status)) Py_ExitStatusException(status);
  return Py_RunMain();
}
