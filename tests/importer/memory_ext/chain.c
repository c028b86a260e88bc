/* A module that needs libvvchain_a.so, which needs libvvchain_b.so: built
   with CHAIN_MODULE, CHAIN_A or CHAIN_B. Only the object files name what they
   need; the records in the blob do not. */
#ifdef CHAIN_MODULE
#include <Python.h>
int vvchain_a(void);
static struct PyModuleDef definition = {
    PyModuleDef_HEAD_INIT, "memext_chain", NULL, -1, NULL, NULL, NULL, NULL, NULL};
PyMODINIT_FUNC PyInit_memext_chain(void) {
  PyObject* module = PyModule_Create(&definition);
  if (module != NULL && PyModule_AddIntConstant(module, "answer", vvchain_a()) != 0) {
    Py_CLEAR(module);
  }
  return module;
}
#elif defined(CHAIN_A)
int vvchain_b(void);
int vvchain_a(void) {
  return vvchain_b() + 1;
}
#elif defined(CHAIN_B)
int vvchain_b(void) {
  return 41;
}
#endif
