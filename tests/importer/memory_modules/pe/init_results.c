/* One DLL image with an init function for each kind of result CPython's
   loader judges; every module name of the table is a record of these bytes. */
#include "cpython_abi.h"

static SYSV PyObject* answer(PyObject* self, PyObject* unused) {
  (void)self;
  (void)unused;
  return PyLong_FromLongLong(7);
}

static PyMethodDef methods[] = {{"answer", answer, METH_NOARGS, 0}, {0, 0, 0, 0}};

static PyModuleDef single = {PyModuleDef_HEAD_INIT, "pe_single", 0, -1, methods, 0, 0, 0, 0};
EXPORTED PyObject* PyInit_pe_single(void) { return PyModule_Create2(&single, PYTHON_API_VERSION); }

static SYSV int execute(PyObject* module) {
  return PyModule_AddObject(module, "executed", PyLong_FromLongLong(1));
}
static PyModuleDef_Slot slots[] = {{Py_mod_exec, (void*)execute}, {0, 0}};
static PyModuleDef multi = {PyModuleDef_HEAD_INIT, "pe_multi", 0, 0, methods, slots, 0, 0, 0};
EXPORTED PyObject* PyInit_pe_multi(void) { return PyModuleDef_Init(&multi); }

EXPORTED PyObject* PyInit_pe_raises(void) {
  PyErr_SetString(PyExc_ValueError, "init refused");
  return 0;
}

EXPORTED PyObject* PyInit_pe_silent(void) { return 0; }

static PyModuleDef unreported = {PyModuleDef_HEAD_INIT, "pe_unreported", 0, -1, methods, 0, 0, 0, 0};
EXPORTED PyObject* PyInit_pe_unreported(void) {
  PyObject* module = PyModule_Create2(&unreported, PYTHON_API_VERSION);
  PyErr_SetString(PyExc_ValueError, "left pending");
  return module;
}

/* A definition never passed to PyModuleDef_Init: it has no type. */
static PyModuleDef bare = {PyModuleDef_HEAD_INIT, "pe_uninitialized", 0, 0, 0, 0, 0, 0, 0};
EXPORTED PyObject* PyInit_pe_uninitialized(void) { return (PyObject*)&bare; }

EXPORTED PyObject* PyInit_pe_no_definition(void) { return PyModule_New("pe_no_definition"); }
