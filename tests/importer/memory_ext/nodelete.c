/* A module library linked with -z nodelete, whose init function fails: the
   dynamic loader keeps it loaded after the importer closes it, still known
   by the path it was opened under. */
#include <Python.h>

PyMODINIT_FUNC PyInit_memext_nodelete(void) {
  PyErr_SetString(PyExc_LookupError, "refused by a library that cannot be unloaded");
  return NULL;
}
