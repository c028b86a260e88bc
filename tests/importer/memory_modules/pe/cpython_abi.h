/* The part of CPython's binary interface the test's DLL modules use, declared
   for mingw-w64. The interpreter they are loaded into is a Linux one: its
   functions, and the module functions it calls, follow the System V calling
   convention, and `long` is 64 bits wide there, so only `long long` is used. */
#ifndef VIVIREVE_CPYTHON_ABI_H
#define VIVIREVE_CPYTHON_ABI_H

#define SYSV __attribute__((sysv_abi))
#define IMPORTED __declspec(dllimport) SYSV
#define EXPORTED __declspec(dllexport)

typedef long long Py_ssize_t;
typedef struct PyObject {
  Py_ssize_t ob_refcnt;
  void* ob_type;
} PyObject;

typedef PyObject*(SYSV* PyCFunction)(PyObject* self, PyObject* args);
typedef struct {
  const char* ml_name;
  PyCFunction ml_meth;
  int ml_flags;
  const char* ml_doc;
} PyMethodDef;
#define METH_NOARGS 0x0004

typedef struct {
  PyObject ob_base;
  void* m_init;
  Py_ssize_t m_index;
  PyObject* m_copy;
} PyModuleDef_Base;
typedef struct {
  int slot;
  void* value;
} PyModuleDef_Slot;
#define Py_mod_exec 2
typedef struct {
  PyModuleDef_Base m_base;
  const char* m_name;
  const char* m_doc;
  Py_ssize_t m_size;
  PyMethodDef* m_methods;
  PyModuleDef_Slot* m_slots;
  void* m_traverse;
  void* m_clear;
  void* m_free;
} PyModuleDef;
#define PyModuleDef_HEAD_INIT                                                                      \
  { {1, 0}, 0, 0, 0 }
#define PYTHON_API_VERSION 1013

IMPORTED PyObject* PyModule_Create2(PyModuleDef* definition, int api_version);
IMPORTED PyObject* PyModuleDef_Init(PyModuleDef* definition);
IMPORTED PyObject* PyModule_New(const char* name);
IMPORTED int PyModule_AddObject(PyObject* module, const char* name, PyObject* value);
IMPORTED PyObject* PyLong_FromLongLong(long long value);
IMPORTED void PyErr_SetString(PyObject* type, const char* message);
IMPORTED int PyRun_SimpleStringFlags(const char* command, void* flags);
__declspec(dllimport) extern PyObject* PyExc_ValueError;

#endif
