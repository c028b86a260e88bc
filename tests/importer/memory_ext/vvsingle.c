/* A single-phase module (state size -1) whose init function lets other
   threads run for 20 ms before it makes its module, as an init function that
   imports a Python module may. */
#include <Python.h>

#include <time.h>

static struct PyModuleDef definition = {
    PyModuleDef_HEAD_INIT, "vvsingle", NULL, -1, NULL, NULL, NULL, NULL, NULL};

PyMODINIT_FUNC PyInit_vvsingle(void) {
  struct timespec pause = {0, 20 * 1000 * 1000};
  PyThreadState* saved = PyEval_SaveThread();
  nanosleep(&pause, NULL);
  PyEval_RestoreThread(saved);
  return PyModule_Create(&definition);
}
