// Test main: one isolated interpreter for the whole run, GIL held by the
// main thread throughout.
#include "binding/ref.h"

#include <Python.h>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Listing the tests needs no interpreter (and, under the sanitizers, would
  // report the memory CPython keeps until exit).
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  PyConfig config;
  PyConfig_InitIsolatedConfig(&config);
  PyStatus status = Py_InitializeFromConfig(&config);
  PyConfig_Clear(&config);
  if (PyStatus_Exception(status)) Py_ExitStatusException(status);
  int result = 0;
  {
    vivireve::py::EntryScope entry;
    result = RUN_ALL_TESTS();
  }
  Py_FinalizeEx();
  return result;
}
