/* A module library that needs nothing else. */
#include <Python.h>

static struct PyModuleDef definition = {
    PyModuleDef_HEAD_INIT, "memext_plain", NULL, -1, NULL, NULL, NULL, NULL, NULL};

PyMODINIT_FUNC PyInit_memext_plain(void) {
  PyObject* module = PyModule_Create(&definition);
  if (module != NULL && PyModule_AddStringConstant(module, "origin", "plain") != 0) {
    Py_CLEAR(module);
  }
  return module;
}
