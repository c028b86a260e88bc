/* Two libraries that need each other (libvvcycle_a.so and libvvcycle_b.so)
   and a module that needs the first: built with CYCLE_A, CYCLE_B or
   CYCLE_MODULE. The stub of libvvcycle_a.so that libvvcycle_b.so is linked
   against is CYCLE_A without CYCLE_NEEDS_B. */
#ifdef CYCLE_MODULE
#include <Python.h>
int vvcycle_a(void);
static struct PyModuleDef definition = {
    PyModuleDef_HEAD_INIT, "memext_cycle", NULL, -1, NULL, NULL, NULL, NULL, NULL};
PyMODINIT_FUNC PyInit_memext_cycle(void) {
  return vvcycle_a() == 2 ? PyModule_Create(&definition) : NULL;
}
#elif defined(CYCLE_A)
#ifdef CYCLE_NEEDS_B
int vvcycle_b(void);
int vvcycle_a(void) {
  return vvcycle_b() + 1;
}
#else
int vvcycle_a(void) {
  return 0;
}
#endif
#elif defined(CYCLE_B)
int vvcycle_a(void);
int vvcycle_b(void) {
  return 1;
}
int vvcycle_b_uses_a(void) {
  return vvcycle_a();
}
#endif
