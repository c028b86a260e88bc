/* One library, many init functions: each test record names this library
   under another module name, so each import loads a fresh copy and calls
   PyInit_<last part of the name>. Every copy needs libvivireve_fixture.so. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

int vivireve_fixture_answer(void);

/* Single-phase: records the package context it was called with. */
static struct PyModuleDef single_definition = {
    PyModuleDef_HEAD_INIT, "single_phase", NULL, -1, NULL, NULL, NULL, NULL, NULL};

PyMODINIT_FUNC PyInit_single_phase(void) {
  /* Read first: creating a module named like the context's last part uses
     it up. */
  PyObject* context = PyUnicode_FromString(_Py_PackageContext ? _Py_PackageContext : "");
  if (context == NULL) return NULL;
  PyObject* module = PyModule_Create(&single_definition);
  if (module == NULL || PyModule_AddObject(module, "package_context", context) != 0 ||
      PyModule_AddIntConstant(module, "answer", vivireve_fixture_answer()) != 0) {
    Py_XDECREF(module);
    Py_DECREF(context);
    return NULL;
  }
  return module;
}

PyMODINIT_FUNC PyInit_null_silent(void) {
  return NULL;
}

PyMODINIT_FUNC PyInit_raises(void) {
  PyErr_SetString(PyExc_LookupError, "raised by the init function");
  return NULL;
}

/* A module whose free function lives in this library, returned with an
   exception still set. Freeing the library before the module would leave
   the module's free function pointing at nothing. */
static void pending_free(void* module) {
  (void)module;
  PySys_SetObject("memcases_pending_freed", Py_True);
}

static struct PyModuleDef pending_definition = {
    PyModuleDef_HEAD_INIT, "pending", NULL, 0, NULL, NULL, NULL, NULL, pending_free};

PyMODINIT_FUNC PyInit_pending(void) {
  PyObject* module = PyModule_Create(&pending_definition);
  PyErr_SetString(PyExc_RuntimeError, "left pending by the init function");
  return module;
}

/* The same, but the module also holds a function bound to itself: a cycle
   that only the garbage collector frees, after the import has failed. */
static PyObject* noop(PyObject* self, PyObject* unused) {
  (void)self;
  (void)unused;
  Py_RETURN_NONE;
}

static PyMethodDef cyclic_methods[] = {{"noop", noop, METH_NOARGS, NULL}, {NULL, NULL, 0, NULL}};

static void pending_cyclic_free(void* module) {
  (void)module;
  PySys_SetObject("memcases_pending_cyclic_freed", Py_True);
}

static struct PyModuleDef pending_cyclic_definition = {
    PyModuleDef_HEAD_INIT, "pending_cyclic", NULL, 0, cyclic_methods, NULL, NULL, NULL,
    pending_cyclic_free};

PyMODINIT_FUNC PyInit_pending_cyclic(void) {
  PyObject* module = PyModule_Create(&pending_cyclic_definition);
  PyErr_SetString(PyExc_RuntimeError, "left pending by the init function");
  return module;
}

/* A definition returned with an exception set: not an object to release. */
static struct PyModuleDef definition_pending_definition = {
    PyModuleDef_HEAD_INIT, "definition_pending", NULL, 0, NULL, NULL, NULL, NULL, NULL};

PyMODINIT_FUNC PyInit_definition_pending(void) {
  PyObject* definition = PyModuleDef_Init(&definition_pending_definition);
  PyErr_SetString(PyExc_RuntimeError, "left pending by the init function");
  return definition;
}

/* A definition never passed through PyModuleDef_Init: it has no type. */
static struct PyModuleDef uninitialized_definition = {
    PyModuleDef_HEAD_INIT, "uninitialized", NULL, 0, NULL, NULL, NULL, NULL, NULL};

PyMODINIT_FUNC PyInit_uninitialized(void) {
  return (PyObject*)&uninitialized_definition;
}

/* A module made without a definition. */
PyMODINIT_FUNC PyInit_not_extension(void) {
  return PyModule_New("not_extension");
}

/* Multi-phase: executed later, by _imp.exec_dynamic. */
static int multi_exec(PyObject* module) {
  return PyModule_AddIntConstant(module, "answer", vivireve_fixture_answer());
}

static PyModuleDef_Slot multi_slots[] = {{Py_mod_exec, multi_exec}, {0, NULL}};
static struct PyModuleDef multi_definition = {PyModuleDef_HEAD_INIT, "multi_phase", NULL, 0,   NULL,
                                              multi_slots,           NULL,          NULL, NULL};

PyMODINIT_FUNC PyInit_multi_phase(void) {
  return PyModuleDef_Init(&multi_definition);
}

/* Multi-phase with a negative state size, which CPython refuses. */
static struct PyModuleDef negative_definition = {
    PyModuleDef_HEAD_INIT, "multi_negative", NULL, -1, NULL, multi_slots, NULL, NULL, NULL};

PyMODINIT_FUNC PyInit_multi_negative(void) {
  return PyModuleDef_Init(&negative_definition);
}
