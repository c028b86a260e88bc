/* A single-phase module MODULE_NAME whose function `value` returns
   library_value() of the library it is linked with (vshared.dll or
   cyc_a.dll). With REFUSE its init function raises instead. */
#include "cpython_abi.h"

#define TEXT_(x) #x
#define TEXT(x) TEXT_(x)
#define JOIN_(a, b) a##b
#define JOIN(a, b) JOIN_(a, b)

__declspec(dllimport) int library_value(void);

static SYSV PyObject* value(PyObject* self, PyObject* unused) {
  (void)self;
  (void)unused;
  return PyLong_FromLongLong(library_value());
}

static PyMethodDef methods[] = {{"value", value, METH_NOARGS, 0}, {0, 0, 0, 0}};
static PyModuleDef definition = {PyModuleDef_HEAD_INIT, TEXT(MODULE_NAME), 0, -1, methods,
                                 0, 0, 0, 0};

EXPORTED PyObject* JOIN(PyInit_, MODULE_NAME)(void) {
#ifdef REFUSE
  PyErr_SetString(PyExc_ValueError, "init refused");
  return 0;
#else
  return PyModule_Create2(&definition, PYTHON_API_VERSION);
#endif
}
