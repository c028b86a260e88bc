// A test-only module written straight against the C API: the same calls as
// the binding layer's Probe (get_code, find_spec, label, new_probe), as a
// hand-written extension module would make them. The binding benchmarks
// measure our entries against it.
#include "testing_module.h"

#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The same native value as the class frame's Probe holds (a label, a state
// several probes may share holding references, a callable to call on
// release), so that both sides build and release the same things.
struct SharedState {
  std::vector<PyObject*> held;
  SharedState() = default;
  SharedState(const SharedState&) = delete;
  SharedState& operator=(const SharedState&) = delete;
  ~SharedState() {
    for (PyObject* object : held)
      Py_DECREF(object);
  }
};

struct CapiProbe {
  PyObject_HEAD std::string label;
  std::shared_ptr<SharedState> state;
  PyObject* on_release;
};

// The module's Probe type, made by the module's latest initialisation.
PyTypeObject* probe_type = nullptr;

CapiProbe* as_probe(PyObject* object) {
  return reinterpret_cast<CapiProbe*>(object);
}

bool check_probe(PyObject* self) {
  if (PyObject_TypeCheck(self, probe_type)) return true;
  PyErr_SetString(PyExc_TypeError, "descriptor requires a Probe object");
  return false;
}

// Fills `slots` from positional arguments and keyword names, as
// METH_FASTCALL | METH_KEYWORDS functions do by hand.
bool parse(const char* function, const char* const* names, int count, int required,
           PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** slots) {
  if (nargs > count) {
    PyErr_Format(PyExc_TypeError, "%s() takes at most %d positional arguments", function, count);
    return false;
  }
  for (Py_ssize_t i = 0; i < nargs; ++i)
    slots[i] = args[i];
  Py_ssize_t keywords = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < keywords; ++k) {
    PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
    int i = 0;
    while (i < count && PyUnicode_CompareWithASCIIString(keyword, names[i]) != 0)
      ++i;
    if (i == count || slots[i] != nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument %R", function,
                   keyword);
      return false;
    }
    slots[i] = args[nargs + k];
  }
  for (int i = 0; i < required; ++i) {
    if (slots[i] == nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s'", function, names[i]);
      return false;
    }
  }
  return true;
}

const char* utf8_of(PyObject* text, Py_ssize_t* size) {
  if (!PyUnicode_Check(text)) {
    PyErr_SetString(PyExc_TypeError, "expected a str");
    return nullptr;
  }
  return PyUnicode_AsUTF8AndSize(text, size);
}

PyObject* get_code(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const names[] = {"fullname"};
  PyObject* slots[1] = {};
  if (!check_probe(self) || !parse("get_code", names, 1, 1, args, nargs, kwnames, slots)) {
    return nullptr;
  }
  Py_ssize_t size = 0;
  const char* fullname = utf8_of(slots[0], &size);
  return fullname != nullptr ? PyUnicode_DecodeUTF8(fullname, size, nullptr) : nullptr;
}

PyObject* find_spec(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const names[] = {"fullname", "path", "target"};
  PyObject* slots[3] = {};
  if (!check_probe(self) || !parse("find_spec", names, 3, 2, args, nargs, kwnames, slots)) {
    return nullptr;
  }
  Py_ssize_t size = 0;
  const char* fullname = utf8_of(slots[0], &size);
  if (fullname == nullptr) return nullptr;
  return Py_BuildValue("(s#OO)", fullname, size, slots[1], slots[2] ? slots[2] : Py_None);
}

PyObject* label_get(PyObject* self, void*) {
  if (!check_probe(self)) return nullptr;
  const std::string& label = as_probe(self)->label;
  return PyUnicode_DecodeUTF8(label.data(), static_cast<Py_ssize_t>(label.size()), nullptr);
}

PyObject* new_probe(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const names[] = {"label"};
  PyObject* slots[1] = {};
  if (!parse("new_probe", names, 1, 1, args, nargs, kwnames, slots)) return nullptr;
  Py_ssize_t size = 0;
  const char* label = utf8_of(slots[0], &size);
  if (label == nullptr) return nullptr;
  PyObject* object = probe_type->tp_alloc(probe_type, 0);
  if (object == nullptr) return nullptr;
  CapiProbe* probe = as_probe(object);
  new (&probe->label) std::string(label, static_cast<std::size_t>(size));
  new (&probe->state) std::shared_ptr<SharedState>(std::make_shared<SharedState>());
  probe->on_release = nullptr;
  return object;
}

int probe_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  return 0;
}

void probe_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  CapiProbe* probe = as_probe(self);
  probe->label.~basic_string();
  probe->state.~shared_ptr();
  if (probe->on_release != nullptr) {
    Py_XDECREF(PyObject_CallNoArgs(probe->on_release));
    Py_DECREF(probe->on_release);
  }
  type->tp_free(self);
  Py_DECREF(type);
}

template <auto F> PyCFunction method_pointer() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(F));
}

PyMethodDef probe_methods[] = {
    {"get_code", method_pointer<get_code>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"find_spec", method_pointer<find_spec>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef probe_attributes[] = {
    {"label", label_get, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot probe_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(probe_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(probe_traverse)},
    {Py_tp_methods, probe_methods},
    {Py_tp_getset, probe_attributes},
    {0, nullptr},
};

PyType_Spec probe_spec = {"_vivireve_capi_testing.Probe", static_cast<int>(sizeof(CapiProbe)), 0,
                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, probe_slots};

PyMethodDef module_functions[] = {
    {"new_probe", method_pointer<new_probe>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "_vivireve_capi_testing",
    "The C API floor of the binding benchmarks.",
    -1,
    module_functions,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

} // namespace

extern "C" PyObject* PyInit__vivireve_capi_testing(void) {
  PyObject* module = PyModule_Create(&module_definition);
  if (module == nullptr) return nullptr;
  PyObject* type = PyType_FromSpec(&probe_spec);
  if (type == nullptr || PyModule_AddObjectRef(module, "Probe", type) != 0) {
    Py_XDECREF(type);
    Py_DECREF(module);
    return nullptr;
  }
  // Holds the new reference; a type of an earlier interpreter died with it.
  probe_type = reinterpret_cast<PyTypeObject*>(type);
  return module;
}
