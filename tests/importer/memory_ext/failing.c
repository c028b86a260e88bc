/* A module MODULE_NAME whose init function makes its module, with a function
   of this library, then fails without releasing it: the module lives on
   (as when an extension's own imports fail after its module was made), and
   its definition and function point into this library. */
#include <Python.h>

#define JOIN_(a, b) a##b
#define JOIN(a, b) JOIN_(a, b)
#define TEXT_(x) #x
#define TEXT(x) TEXT_(x)

static PyObject* noop(PyObject* self, PyObject* unused) {
  (void)self;
  (void)unused;
  Py_RETURN_NONE;
}

static PyMethodDef methods[] = {{"noop", noop, METH_NOARGS, NULL}, {NULL, NULL, 0, NULL}};
static struct PyModuleDef definition = {
    PyModuleDef_HEAD_INIT, TEXT(MODULE_NAME), NULL, -1, methods, NULL, NULL, NULL, NULL};

PyMODINIT_FUNC JOIN(PyInit_, MODULE_NAME)(void) {
  PyObject* module = PyModule_Create(&definition);
  if (module == NULL) return NULL;
  PyErr_SetString(PyExc_LookupError, "refused after making the module");
  return NULL; /* the module is left alive on purpose */
}
