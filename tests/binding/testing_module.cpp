// A test-only module exercising the class frame with classes of its own, so
// that vivireve_deredizi's public names stay exactly the product's.
#include "testing_module.h"

#include "binding/class_frame.h"
#include "binding/conversions.h"

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace vivireve::py::testing {
namespace {

template <auto F> PyCFunction fastcall_cast() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(F));
}

// References held by a state that several probes share, as finder objects
// share one finder state.
struct SharedRefs {
  std::vector<Ref> held;
};

// Calls back into Python when released and leaves any error it raises
// pending, as a careless native release would.
struct ReleaseCallback {
  Ref callable;
  ReleaseCallback() = default;
  ReleaseCallback(ReleaseCallback&&) noexcept = default;
  ReleaseCallback& operator=(ReleaseCallback&&) noexcept = default;
  ~ReleaseCallback() {
    if (callable) Py_XDECREF(PyObject_CallNoArgs(callable.get()));
  }
};

struct Probe {
  std::string label;
  std::shared_ptr<SharedRefs> state;
  ReleaseCallback on_release;

  static ClassSpec& class_spec();

  // Shared references are visited only by the sole holder: a state reached
  // from several objects would otherwise be counted once per object.
  int traverse(visitproc visit, void* arg) const {
    if (state.use_count() != 1) return 0;
    for (const Ref& ref : state->held)
      Py_VISIT(ref.get());
    return 0;
  }
};

// ---- operations

PyResult<Probe> probe_new(std::string_view label, std::optional<Shared<Probe>> share_with) {
  auto state = share_with ? (*share_with)->state : std::make_shared<SharedRefs>();
  return Probe{std::string(label), std::move(state), {}};
}

PyResult<Ref> find_spec(Probe&, std::string_view fullname, PyObject* path,
                        std::optional<PyObject*> target) {
  return checked(Py_BuildValue("(s#OO)", fullname.data(), static_cast<Py_ssize_t>(fullname.size()),
                               path, target.value_or(Py_None)));
}
// Gives the argument's own text back: no copy, as the C-API twin decodes its
// result straight from the argument's UTF-8.
std::string_view get_code(Probe&, std::string_view fullname) {
  return fullname;
}
void invalidate_caches(Probe&) {}
std::vector<std::string> contents(Probe&) {
  return {};
}
std::string triple(Probe&, std::string_view a, std::string_view b, std::string_view c) {
  return std::string(a) + std::string(b) + std::string(c);
}
bool takes_flag(Probe&, bool flag) {
  return !flag;
}
PyResult<Ref> takes_module(Probe&, ModuleArg module) {
  return checked(PyModule_GetNameObject(module.object));
}
std::vector<std::string> takes_names(Probe&, std::vector<std::string> names) {
  return names;
}
std::string takes_probe(Probe&, Shared<Probe> other) {
  return other->label;
}
void fail(Probe&, std::optional<std::string_view> message) {
  internal_failure(message ? std::string(*message) : std::string());
}
// Calls back into Python; a pending internal failure is raised again here.
PyResult<Ref> call(Probe&, PyObject* callable) {
  PyObject* result = PyObject_CallNoArgs(callable);
  if (result == nullptr) return std::unexpected(PyError::fetch());
  return Ref::steal(result);
}
void hold(Probe& probe, PyObject* object) {
  probe.state->held.push_back(Ref::borrow(object));
}
void call_on_release(Probe& probe, PyObject* callable) {
  probe.on_release.callable = Ref::borrow(callable);
}

PyResult<Ref> from_name(PyTypeObject*, std::string_view name) {
  return to_python(name);
}
Ref discover(PyTypeObject*, Ref keywords) {
  return keywords;
}

std::string_view label_get(Probe& probe) {
  return probe.label;
}
PyResult<void> label_set(Probe& probe, PyObject* value) {
  auto text = ArgConverter<std::string_view>::convert(value);
  if (!text) return std::unexpected(std::move(text.error()));
  probe.label = std::string(*text);
  return {};
}
PyResult<Ref> shares_get(Probe& probe) {
  return checked(PyLong_FromLong(probe.state.use_count()));
}
std::string probe_repr(Probe& probe) {
  return "<Probe " + probe.label + ">";
}

// ---- tables

constexpr std::array<Param, 2> probe_new_params = {{{"label"}, {"share_with", false}}};
constexpr CallSignature probe_new_sig = {"Probe", "__new__", probe_new_params};
constexpr std::array<Param, 3> find_spec_params = {{{"fullname"}, {"path"}, {"target", false}}};
constexpr CallSignature find_spec_sig = {"Probe", "find_spec", find_spec_params};
constexpr std::array<Param, 1> fullname_params = {{{"fullname"}}};
constexpr CallSignature get_code_sig = {"Probe", "get_code", fullname_params};
constexpr CallSignature contents_sig = {"Probe", "contents", {}};
constexpr std::array<Param, 3> triple_params = {{{"a"}, {"b"}, {"c"}}};
constexpr CallSignature triple_sig = {"Probe", "triple", triple_params};
constexpr std::array<Param, 1> flag_params = {{{"flag"}}};
constexpr CallSignature takes_flag_sig = {"Probe", "takes_flag", flag_params};
constexpr std::array<Param, 1> module_params = {{{"module"}}};
constexpr CallSignature takes_module_sig = {"Probe", "takes_module", module_params};
constexpr std::array<Param, 1> names_params = {{{"names"}}};
constexpr CallSignature takes_names_sig = {"Probe", "takes_names", names_params};
constexpr std::array<Param, 1> other_params = {{{"other"}}};
constexpr CallSignature takes_probe_sig = {"Probe", "takes_probe", other_params};
constexpr std::array<Param, 1> message_params = {{{"message", false}}};
constexpr CallSignature fail_sig = {"Probe", "fail", message_params};
constexpr std::array<Param, 1> callable_params = {{{"callable"}}};
constexpr CallSignature call_sig = {"Probe", "call", callable_params};
constexpr std::array<Param, 1> object_params = {{{"object"}}};
constexpr CallSignature hold_sig = {"Probe", "hold", object_params};
constexpr CallSignature call_on_release_sig = {"Probe", "call_on_release", callable_params};
constexpr std::array<Param, 1> name_params = {{{"name"}}};
constexpr CallSignature from_name_sig = {"Probe", "from_name", name_params};
constexpr CallSignature discover_sig = {"Probe", "discover", {}};

constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef probe_methods[] = {
    {"find_spec", fastcall_cast<method_fastcall<find_spec, &find_spec_sig>>(), kFast, ""},
    {"get_code", fastcall_cast<method_fastcall<get_code, &get_code_sig>>(), kFast, ""},
    {"invalidate_caches", method_noargs<invalidate_caches>, METH_NOARGS, ""},
    {"contents", fastcall_cast<method_fastcall<contents, &contents_sig>>(), kFast, ""},
    {"triple", fastcall_cast<method_fastcall<triple, &triple_sig>>(), kFast, ""},
    {"takes_flag", fastcall_cast<method_fastcall<takes_flag, &takes_flag_sig>>(), kFast, ""},
    {"takes_module", fastcall_cast<method_fastcall<takes_module, &takes_module_sig>>(), kFast, ""},
    {"takes_names", fastcall_cast<method_fastcall<takes_names, &takes_names_sig>>(), kFast, ""},
    {"takes_probe", fastcall_cast<method_fastcall<takes_probe, &takes_probe_sig>>(), kFast, ""},
    {"fail", fastcall_cast<method_fastcall<fail, &fail_sig>>(), kFast, ""},
    {"call", fastcall_cast<method_fastcall<call, &call_sig>>(), kFast, ""},
    {"hold", fastcall_cast<method_fastcall<hold, &hold_sig>>(), kFast, ""},
    {"call_on_release", fastcall_cast<method_fastcall<call_on_release, &call_on_release_sig>>(),
     kFast, ""},
    {"from_name", fastcall_cast<classmethod_fastcall<from_name, &from_name_sig>>(),
     kFast | METH_CLASS, ""},
    {"discover", fastcall_cast<classmethod_keywords<discover, &discover_sig>>(),
     METH_VARARGS | METH_KEYWORDS | METH_CLASS, ""},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef probe_attributes[] = {
    {"label", getter<label_get>, setter<label_set>, "", nullptr},
    {"shares", getter<shares_get>, nullptr, "", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

ClassSpec& Probe::class_spec() {
  static ClassSpec spec = make_class_spec<Probe>(
      "Probe", "vivireve_deredizi.Probe", "A test probe.", probe_methods, probe_attributes,
      constructor<Probe, probe_new, &probe_new_sig>, representation<probe_repr>);
  return spec;
}

// A class without a constructor, and one whose constructor ignores arguments.
struct Sealed {
  static ClassSpec& class_spec() {
    static ClassSpec spec =
        make_class_spec<Sealed>("Sealed", "vivireve_deredizi.Sealed", "", nullptr, nullptr);
    return spec;
  }
};

struct Blank {
  static ClassSpec& class_spec();
};
PyResult<Blank> blank_new() {
  return Blank{};
}
ClassSpec& Blank::class_spec() {
  static ClassSpec spec = make_class_spec<Blank>("Blank", "vivireve_deredizi.Blank", "", nullptr,
                                                 nullptr, constructor<Blank, blank_new, nullptr>);
  return spec;
}

// ---- module functions: the named conversions, and objects made natively

PyResult<Ref> path_text(NativePath path) {
  return checked(PyUnicode_DecodeFSDefaultAndSize(path.native().data(),
                                                  static_cast<Py_ssize_t>(path.native().size())));
}
PyResult<Ref> bytes_of(const ByteString& bytes) {
  return checked(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                           static_cast<Py_ssize_t>(bytes.size())));
}

PyResult<Ref> fn_path_from_python(PyObject* value) {
  auto path = path_from_python(value);
  if (!path) return std::unexpected(std::move(path.error()));
  return path_text(std::move(*path));
}
PyResult<Ref> fn_to_pathlib_path(PyObject* native_bytes) {
  if (!PyBytes_Check(native_bytes))
    return std::unexpected(conversion_error(native_bytes, "PyBytes"));
  return to_pathlib_path(NativePath(std::string(
      PyBytes_AsString(native_bytes), static_cast<std::size_t>(PyBytes_Size(native_bytes)))));
}
PyResult<Ref> fn_bytes_from_buffer(PyObject* value) {
  auto bytes = bytes_from_buffer(value);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return bytes_of(*bytes);
}
template <class Map, class Convert, class Value>
PyResult<Ref> map_to_dict(PyResult<std::optional<Map>> map, Convert convert_value) {
  if (!map) return std::unexpected(std::move(map.error()));
  if (!*map) return Ref::borrow(Py_None);
  auto dict = checked(PyDict_New());
  if (!dict) return dict;
  for (const auto& [key, value] : **map) {
    PyResult<Ref> item = convert_value(Value(value));
    if (!item) return item;
    if (PyDict_SetItemString(dict->get(), key.c_str(), item->get()) != 0) return fetch_error();
  }
  return dict;
}
PyResult<Ref> fn_bytes_map_from_dict(PyObject* value) {
  return map_to_dict<BytesMap, decltype(&bytes_of), ByteString>(bytes_map_from_dict(value),
                                                                &bytes_of);
}
PyResult<Ref> fn_path_map_from_dict(PyObject* value) {
  return map_to_dict<PathMap, decltype(&path_text), NativePath>(path_map_from_dict(value),
                                                                &path_text);
}
PyResult<Ref> fn_new_probe(std::string_view label) {
  return new_object(Probe{std::string(label), std::make_shared<SharedRefs>(), {}});
}
Ref fn_failure_type() {
  return Ref::borrow(internal_failure_type());
}
// The running interpreter's id.
PyResult<Ref> fn_interpreter_id() {
  return checked(PyLong_FromLongLong(PyInterpreterState_GetID(PyInterpreterState_Get())));
}
// Drops a reference to `object` while this thread lets the GIL go.
void fn_drop_without_gil(PyObject* object) {
  Ref dropped = Ref::borrow(object);
  without_gil([&] { dropped.reset(); });
}
// Makes an object by calling `factory` and drops it within the call, as an
// operation drops what it made; kept, the entry drops it at its end.
PyResult<void> fn_drop_made(PyObject* factory, bool kept) {
  Ref made = Ref::steal(PyObject_CallNoArgs(factory));
  if (!made) return fetch_error();
  if (kept) {
    EntryScope::keep_until_exit(std::move(made));
  } else {
    made.reset();
  }
  return {};
}

// Calls `callable` on a native thread of its own, which takes the GIL
// through our scopes, and waits for that thread to end (by returning, or
// ended on the way).
void fn_call_on_native_thread(PyObject* callable) {
  std::thread thread([callable] {
    GilScope gil;
    Ref result = Ref::steal(PyObject_CallNoArgs(callable));
    if (!result) PyErr_WriteUnraisable(callable);
  });
  without_gil([&] { thread.join(); });
}

constexpr std::array<Param, 1> value_params = {{{"value"}}};
constexpr CallSignature path_from_python_sig = {nullptr, "path_from_python", value_params};
constexpr CallSignature to_pathlib_path_sig = {nullptr, "to_pathlib_path", value_params};
constexpr CallSignature bytes_from_buffer_sig = {nullptr, "bytes_from_buffer", value_params};
constexpr CallSignature bytes_map_sig = {nullptr, "bytes_map_from_dict", value_params};
constexpr CallSignature path_map_sig = {nullptr, "path_map_from_dict", value_params};
constexpr std::array<Param, 1> label_params = {{{"label"}}};
constexpr CallSignature new_probe_sig = {nullptr, "new_probe", label_params};
constexpr CallSignature failure_type_sig = {nullptr, "failure_type", {}};
constexpr std::array<Param, 1> object_param = {{{"object"}}};
constexpr CallSignature drop_without_gil_sig = {nullptr, "drop_without_gil", object_param};
constexpr CallSignature interpreter_id_sig = {nullptr, "interpreter_id", {}};
constexpr std::array<Param, 2> drop_made_params = {{{"factory"}, {"kept"}}};
constexpr CallSignature drop_made_sig = {nullptr, "drop_made", drop_made_params};
constexpr std::array<Param, 1> callable_param = {{{"callable"}}};
constexpr CallSignature call_on_native_thread_sig = {nullptr, "call_on_native_thread",
                                                     callable_param};

PyMethodDef module_functions[] = {
    {"path_from_python",
     fastcall_cast<function_fastcall<fn_path_from_python, &path_from_python_sig>>(), kFast, ""},
    {"to_pathlib_path",
     fastcall_cast<function_fastcall<fn_to_pathlib_path, &to_pathlib_path_sig>>(), kFast, ""},
    {"bytes_from_buffer",
     fastcall_cast<function_fastcall<fn_bytes_from_buffer, &bytes_from_buffer_sig>>(), kFast, ""},
    {"bytes_map_from_dict",
     fastcall_cast<function_fastcall<fn_bytes_map_from_dict, &bytes_map_sig>>(), kFast, ""},
    {"path_map_from_dict", fastcall_cast<function_fastcall<fn_path_map_from_dict, &path_map_sig>>(),
     kFast, ""},
    {"new_probe", fastcall_cast<function_fastcall<fn_new_probe, &new_probe_sig>>(), kFast, ""},
    {"failure_type", fastcall_cast<function_fastcall<fn_failure_type, &failure_type_sig>>(), kFast,
     ""},
    {"drop_without_gil",
     fastcall_cast<function_fastcall<fn_drop_without_gil, &drop_without_gil_sig>>(), kFast, ""},
    {"interpreter_id", fastcall_cast<function_fastcall<fn_interpreter_id, &interpreter_id_sig>>(),
     kFast, ""},
    {"drop_made", fastcall_cast<function_fastcall<fn_drop_made, &drop_made_sig>>(), kFast, ""},
    {"call_on_native_thread",
     fastcall_cast<function_fastcall<fn_call_on_native_thread, &call_on_native_thread_sig>>(),
     kFast, ""},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "_vivireve_binding_testing",
    "Test-only classes of the class frame.",
    -1,
    module_functions,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

PyResult<void> add_type(PyObject* module, const char* name, PyTypeObject* type) {
  if (PyModule_AddObjectRef(module, name, reinterpret_cast<PyObject*>(type)) != 0) {
    return fetch_error();
  }
  return {};
}

} // namespace
} // namespace vivireve::py::testing

extern "C" PyObject* PyInit__vivireve_binding_testing(void) {
  using namespace vivireve::py;
  using namespace vivireve::py::testing;
  return detail::enter<PyObject*>(nullptr, [&]() -> PyResult<PyObject*> {
    auto module = checked(PyModule_Create(&module_definition));
    if (!module) return std::unexpected(std::move(module.error()));
    for (auto [name, type] :
         {std::pair{"Probe", type_of<Probe>()}, std::pair{"Sealed", type_of<Sealed>()},
          std::pair{"Blank", type_of<Blank>()}}) {
      if (auto added = add_type(module->get(), name, type); !added) {
        return std::unexpected(std::move(added.error()));
      }
    }
    return module->release();
  });
}
