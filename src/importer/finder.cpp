#include "importer/finder.h"

#include "binding/calls.h"
#include "binding/conversions.h"
#include "importer/distribution.h"
#include "importer/memory_extension.h"
#include "importer/module.h"
#include "importer/module_lookup.h"
#include "importer/path_entry_finder.h"
#include "importer/pkg_resources_support.h"
#include "importer/resource_reader.h"
#include "packaging/ravevavo_resource.h"

#include <algorithm>
#include <array>
#include <cstddef>

namespace vivireve::importer {
namespace {

namespace calls = py::calls;

using calls::attribute;
using calls::call;
using calls::call_method;
using calls::import;
using calls::object_of;
using py::error_of;
using py::PyError;
using py::PyResult;
using py::Ref;

PyResult<Ref> module_attribute(PyObject* object, const char* name) {
  auto value = attribute(object, name);
  if (value && !PyModule_Check(value->get())) {
    return std::unexpected(py::conversion_error(value->get(), "PyModule"));
  }
  return value;
}

// The UTF-8 text of a `str`, such as spec.name or module.__name__: a view
// valid while the caller holds the object.
PyResult<std::string_view> text_of(PyObject* text) {
  return py::ArgConverter<std::string_view>::convert(text);
}

bool is_extension(const FinderState& state, std::string_view name) {
  auto entry = lookup_module_entry(state.resources_state(), name, state.optimize_level);
  return entry && entry->kind == EntryKind::Extension;
}

// The blob's own code for a name it also flags as frozen, as a python module
// entry; nothing when the record has no code for the level.
std::optional<ModuleEntryRef> own_copy_of_frozen(const FinderState& state, std::string_view name) {
  auto entry = lookup_module_entry(state.resources_state(), name, state.optimize_level);
  if (!entry || entry->kind != EntryKind::Frozen) return std::nullopt;
  const PackedResource& record = *entry->resource;
  if (!record.is_module || !has_code_for_level(record, state.optimize_level)) return std::nullopt;
  entry->kind = EntryKind::PythonModule;
  return entry;
}

// ---------------------------------------------------------------- operations

PyResult<Ref> find_spec(RavevavoFinder& self, std::string_view fullname, PyObject* path,
                        std::optional<PyObject*> target) {
  FinderState& state = *self.state;
  auto entry = lookup_module_entry(state.resources_state(), fullname, state.optimize_level);
  if (!entry) return Ref::borrow(Py_None);
  if (entry->kind != EntryKind::Builtin && entry->kind != EntryKind::Frozen) {
    return build_module_spec(*entry, state.module_spec_type.get(), object_of(self),
                             state.optimize_level);
  }
  auto name = py::to_python(fullname);
  if (!name) return name;
  if (entry->kind == EntryKind::Builtin) {
    return call_method(state.builtin_importer.get(), "find_spec", {name->get()});
  }
  auto frozen = call_method(state.frozen_importer.get(), "find_spec",
                            {name->get(), path, target.value_or(Py_None)});
  if (!frozen || frozen->get() != Py_None) return frozen;
  // CPython's frozen importer declines the modules it holds while frozen
  // modules are switched off (3.11's -X frozen_modules=off, the test helpers
  // that import a fresh copy); the blob's own copy then serves. Looked up
  // again: the importer ran Python code.
  auto own = own_copy_of_frozen(state, fullname);
  if (!own) return frozen;
  return build_module_spec(*own, state.module_spec_type.get(), object_of(self),
                           state.optimize_level);
}

PyResult<Ref> find_module(RavevavoFinder& self, PyObject* fullname, PyObject* path) {
  auto spec = call_method(object_of(self), "find_spec", {fullname, path});
  if (!spec || spec->get() == Py_None) return spec;
  return attribute(spec->get(), "loader");
}

void invalidate_caches(RavevavoFinder&) {}

PyResult<Ref> create_module(RavevavoFinder& self, PyObject* spec) {
  FinderState& state = *self.state;
  auto name_object = attribute(spec, "name");
  if (!name_object) return name_object;
  auto name = text_of(name_object->get());
  if (!name) return error_of(name);
  // Python modules are left to the import system, which makes them without
  // sys.modules; an extension's entry is looked up again once it is fetched,
  // as that may run Python code.
  if (!is_extension(state, *name)) return Ref::borrow(Py_None);
  auto modules = attribute(state.sys_module.get(), "modules");
  if (!modules) return modules;
  auto entry = lookup_module_entry(state.resources_state(), *name, state.optimize_level);
  if (!entry || entry->kind != EntryKind::Extension) return Ref::borrow(Py_None);
  if (const auto& library = entry->resource->in_memory_extension_module_shared_library) {
    return load_extension_from_memory(state.resources_state(), modules->get(), spec,
                                      name_object->get(), *name, library->view());
  }
  // CPython's dynamic loader loads the library the spec's origin names.
  auto create_dynamic = attribute(state.imp_module.get(), "create_dynamic");
  if (!create_dynamic) return create_dynamic;
  return call(state.call_with_frames_removed.get(), {create_dynamic->get(), spec});
}

PyResult<void> force_start_method(PyObject* module, const std::string& method) {
  auto set_start_method = attribute(module, "set_start_method");
  if (!set_start_method) return error_of(set_start_method);
  auto name = py::to_python(method);
  if (!name) return error_of(name);
  Ref keywords = Ref::steal(PyDict_New());
  if (!keywords || PyDict_SetItemString(keywords.get(), "force", Py_True) != 0) {
    return py::fetch_error();
  }
  auto done = call(set_start_method->get(), {name->get()}, keywords.get());
  if (!done) return error_of(done);
  return {};
}

// The code of a module served from a file beside the executable names that
// file, as CPython's file loaders make it (`_imp._fix_co_filename`), so that
// tracebacks and inspect show the path __file__ holds.
PyResult<Ref> code_from_bytecode(FinderState& state, PyObject* bytecode,
                                 const std::optional<Path>& source_path) {
  auto code = call(state.marshal_loads.get(), {bytecode});
  if (!code) return code;
  // The code object holds what it needs from the bytes: a view of a blob's
  // bytecode counts towards giving the blob's pages back.
  if (PyMemoryView_Check(bytecode)) {
    const Py_buffer* view = PyMemoryView_GET_BUFFER(bytecode);
    state.resources_state().count_file_bytes_read(
        {static_cast<const std::uint8_t*>(view->buf), static_cast<std::size_t>(view->len)});
  }
  if (!source_path) return code;
  auto path = py::path_to_str(*source_path);
  if (!path) return path;
  auto fixed = call_method(state.imp_module.get(), "_fix_co_filename", {code->get(), path->get()});
  if (!fixed) return fixed;
  return code;
}

// module.__dict__; a plain module's without looking the attribute up.
PyResult<Ref> module_dict(PyObject* module) {
  if (PyModule_CheckExact(module)) return Ref::borrow(PyModule_GetDict(module));
  return attribute(module, "__dict__");
}

PyResult<void> exec_module(RavevavoFinder& self, PyObject* module) {
  // The state stays alive even if the module's code drops every finder.
  std::shared_ptr<FinderState> shared = self.state;
  FinderState& state = *shared;
  auto name_object = attribute(module, "__name__");
  if (!name_object) return error_of(name_object);
  // Held by name_object, whatever the module's code does to __name__.
  auto name = text_of(name_object->get());
  if (!name) return error_of(name);
  auto entry = lookup_module_entry(state.resources_state(), *name, state.optimize_level);
  if (!entry) return {};
  // The entry is not used past this point: decoding or compiling source runs
  // Python code, which may replace the record.
  const EntryKind kind = entry->kind;
  const std::optional<Path> source_path =
      kind == EntryKind::PythonModule ? module_origin_path(*entry) : std::nullopt;
  auto bytecode = load_module_bytecode(*entry, state.optimize_level);
  if (!bytecode) return error_of(bytecode);
  PyResult<Ref> executed = Ref();
  if (*bytecode) {
    auto code = code_from_bytecode(state, (*bytecode)->get(), source_path);
    if (!code) return error_of(code);
    bytecode->reset();
    auto dict = module_dict(module);
    if (!dict) return error_of(dict);
    executed = call(state.call_with_frames_removed.get(),
                    {state.exec_function.get(), code->get(), dict->get()});
  } else if (kind == EntryKind::Extension) {
    auto exec_dynamic = attribute(state.imp_module.get(), "exec_dynamic");
    if (!exec_dynamic) return error_of(exec_dynamic);
    executed = call(state.call_with_frames_removed.get(), {exec_dynamic->get(), module});
  } else if (kind == EntryKind::Frozen) {
    executed = call_method(state.frozen_importer.get(), "exec_module", {module});
  } else if (kind == EntryKind::Builtin) {
    executed = call_method(state.builtin_importer.get(), "exec_module", {module});
  }
  if (!executed) return error_of(executed);
  if (*name == "pkg_resources" && state.pkg_resources_import_auto_register) {
    if (auto registered = register_with_pkg_resources(module); !registered) return registered;
  }
  if (*name == "multiprocessing" && state.multiprocessing_start_method) {
    return force_start_method(module, *state.multiprocessing_start_method);
  }
  return {};
}

PyResult<Ref> get_data(RavevavoFinder& self, std::string_view path) {
  auto path_object = py::to_python(path);
  if (!path_object) return path_object;
  return read_data_by_path(self.state->resources_state(), path, path_object->get());
}

PyResult<Ref> get_code(RavevavoFinder& self, std::string_view fullname) {
  std::shared_ptr<FinderState> shared = self.state;
  FinderState& state = *shared;
  auto entry = lookup_module_entry(state.resources_state(), fullname, state.optimize_level);
  if (!entry) return Ref::borrow(Py_None);
  const EntryKind kind = entry->kind;
  const std::optional<Path> source_path =
      kind == EntryKind::PythonModule ? module_origin_path(*entry) : std::nullopt;
  auto bytecode = load_module_bytecode(*entry, state.optimize_level);
  if (!bytecode) return error_of(bytecode);
  if (*bytecode) return code_from_bytecode(state, (*bytecode)->get(), source_path);
  if (kind != EntryKind::Frozen) return Ref::borrow(Py_None);
  auto name = py::to_python(fullname);
  if (!name) return name;
  return call_method(state.imp_module.get(), "get_frozen_object", {name->get()});
}

// `object.name`, or null (no error pending) when `object` has no such
// attribute or it is `missing`.
PyResult<Ref> present_attribute(PyObject* object, const char* name, PyObject* missing) {
  Ref value = Ref::steal(PyObject_GetAttrString(object, name));
  if (!value) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return py::fetch_error();
    PyErr_Clear();
  }
  if (value.get() == missing) return Ref();
  return value;
}

// The name of the module the main module was loaded as, when this finder
// loaded it; null otherwise. runpy runs it under the name "__main__", which
// is what linecache (3.10, 3.11) hands the loader to get the source of a
// frame of it; the module's spec keeps the name it was found under.
PyResult<Ref> main_module_spec_name(RavevavoFinder& self) {
  auto modules = attribute(self.state->sys_module.get(), "modules");
  if (!modules) return modules;
  Ref main = Ref::steal(PyMapping_GetItemString(modules->get(), "__main__"));
  if (!main) {
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) return py::fetch_error();
    PyErr_Clear();
    return Ref();
  }
  auto spec = present_attribute(main.get(), "__spec__", Py_None);
  if (!spec || !*spec) return spec;
  auto loader = present_attribute(spec->get(), "loader", nullptr);
  if (!loader) return loader;
  if (loader->get() != object_of(self)) return Ref();
  auto name = present_attribute(spec->get(), "name", nullptr);
  if (!name || !*name || PyUnicode_Check(name->get())) return name;
  return Ref();
}

PyResult<Ref> get_source(RavevavoFinder& self, std::string_view fullname) {
  FinderState& state = *self.state;
  auto entry = lookup_module_entry(state.resources_state(), fullname, state.optimize_level);
  Ref main_name;
  if (!entry && fullname == "__main__") {
    auto spec_name = main_module_spec_name(self);
    if (!spec_name) return spec_name;
    main_name = std::move(*spec_name);
    if (!main_name) return Ref::borrow(Py_None);
    auto name = text_of(main_name.get());
    if (!name) return error_of(name);
    entry = lookup_module_entry(state.resources_state(), *name, state.optimize_level);
  }
  if (!entry) return Ref::borrow(Py_None);
  auto source = load_source_text(*entry, state.decode_source.get(), state.io_module.get());
  if (!source) return error_of(source);
  return *source ? std::move(**source) : Ref::borrow(Py_None);
}

PyResult<Ref> get_filename(RavevavoFinder& self, std::string_view fullname) {
  FinderState& state = *self.state;
  auto entry = lookup_module_entry(state.resources_state(), fullname, state.optimize_level);
  if (!entry) return std::unexpected(import_error("unknown module", fullname));
  auto origin = module_origin_path(*entry);
  if (!origin) return std::unexpected(import_error("no origin", fullname));
  return py::path_to_str(*origin);
}

PyResult<Ref> get_resource_reader(RavevavoFinder& self, std::string_view fullname) {
  FinderState& state = *self.state;
  auto entry = lookup_module_entry(state.resources_state(), fullname, state.optimize_level);
  if (!entry || !entry->is_package) return Ref::borrow(Py_None);
  return py::new_object(RavevavoResourceReader{self.state, std::string(fullname)});
}

PyResult<Ref> find_distributions(RavevavoFinder& self, std::optional<PyObject*> context) {
  std::optional<PyObject*> name;
  std::optional<PyObject*> search_path;
  Ref name_value;
  Ref path_value;
  if (context && *context != Py_None) {
    auto path = attribute(*context, "path");
    if (!path) return path;
    path_value = std::move(*path);
    search_path = path_value.get();
    auto value = attribute(*context, "name");
    if (!value) return value;
    name_value = std::move(*value);
    if (name_value.get() != Py_None) name = name_value.get();
  }
  auto found = finder_distributions(self.state, name, search_path);
  if (!found) return found;
  return py::checked(PyObject_GetIter(found->get()));
}

PyResult<Ref> iter_modules(RavevavoFinder& self, std::optional<std::string_view> prefix) {
  FinderState& state = *self.state;
  return list_module_infos(state.resources_state(), state.optimize_level, std::nullopt, prefix);
}

// ---------------------------------------------------------------- path_hook

// The package a path below the executable stands for: none for the
// executable itself (with or without one separator).
PyResult<std::optional<std::string>> package_of_path(FinderState& state, PyObject* path) {
  if (!PyUnicode_Check(path)) return std::unexpected(py::conversion_error(path, "PyString"));
  auto base = py::path_to_str(state.resources_state().current_exe());
  if (!base) return error_of(base);
  int equal = PyObject_RichCompareBool(path, base->get(), Py_EQ);
  if (equal < 0) return py::fetch_error();
  if (equal == 1) return std::optional<std::string>();

  auto slash = py::to_python("/");
  auto backslash = py::to_python("\\");
  if (!slash) return error_of(slash);
  if (!backslash) return error_of(backslash);
  Ref with_slash = Ref::steal(PyUnicode_Concat(base->get(), slash->get()));
  Ref with_backslash = Ref::steal(PyUnicode_Concat(base->get(), backslash->get()));
  if (!with_slash || !with_backslash) return py::fetch_error();
  Ref prefixes = Ref::steal(PyTuple_Pack(2, with_slash.get(), with_backslash.get()));
  if (!prefixes) return py::fetch_error();
  auto starts = call_method(path, "startswith", {prefixes.get()});
  if (!starts) return error_of(starts);
  if (starts->get() != Py_True) {
    auto path_text = py::ArgConverter<std::string_view>::convert(path);
    auto base_text = py::ArgConverter<std::string_view>::convert(base->get());
    if (!path_text) return error_of(path_text);
    if (!base_text) return error_of(base_text);
    return py::raise(PyExc_ValueError,
                     std::string(*path_text) + " is not prefixed by " + std::string(*base_text));
  }

  Ref base_bytes = Ref::steal(PyUnicode_AsEncodedString(base->get(), "utf-8", "replace"));
  Ref path_bytes = Ref::steal(PyUnicode_AsEncodedString(path, "utf-8", "replace"));
  if (!base_bytes || !path_bytes) return py::fetch_error();
  std::string_view encoded(PyBytes_AS_STRING(path_bytes.get()),
                           static_cast<std::size_t>(PyBytes_GET_SIZE(path_bytes.get())));
  auto skip = static_cast<std::size_t>(PyBytes_GET_SIZE(base_bytes.get())) + 1;
  std::string suffix(encoded.substr(std::min(skip, encoded.size())));
  Ref decoded = Ref::steal(
      PyUnicode_DecodeUTF8(suffix.data(), static_cast<Py_ssize_t>(suffix.size()), "strict"));
  if (!decoded) {
    PyError error = PyError::fetch();
    return py::raise(PyExc_ValueError, "error coercing package suffix to str: " + error.message());
  }

  std::string normalized = suffix;
  std::replace(normalized.begin(), normalized.end(), '\\', '/');
  const std::string reject = "rejecting virtual sub-directory because ";
  if (!normalized.empty() && (normalized.front() == '/' || normalized.back() == '/')) {
    return py::raise(
        PyExc_ValueError,
        reject + "package part contains leading or trailing directory separator: " + suffix);
  }
  if (normalized.find("//") != std::string::npos) {
    return py::raise(PyExc_ValueError,
                     reject + "it has consecutive directory separators: " + suffix);
  }
  std::size_t start = 0;
  while (start <= normalized.size()) {
    std::size_t end = normalized.find('/', start);
    if (end == std::string::npos) end = normalized.size();
    std::string_view part = std::string_view(normalized).substr(start, end - start);
    if (!part.empty() &&
        (part.front() == '.' || part.back() == '.' || part.find("..") != std::string_view::npos)) {
      return py::raise(PyExc_ValueError,
                       reject + "package part contains illegal dot characters: " + suffix);
    }
    start = end + 1;
  }
  if (normalized.empty()) return std::optional<std::string>();
  std::replace(normalized.begin(), normalized.end(), '/', '.');
  return std::optional<std::string>(std::move(normalized));
}

PyResult<Ref> path_hook_steps(RavevavoFinder& self, PyObject* path) {
  auto package = package_of_path(*self.state, path);
  if (!package) return error_of(package);
  auto finder = new_finder_object(self.state);
  if (!finder) return finder;
  return py::new_object(
      RavevavoPathEntryFinder{std::move(*finder), Ref::borrow(path), std::move(*package)});
}

PyResult<Ref> path_hook(RavevavoFinder& self, PyObject* path) {
  auto result = path_hook_steps(self, path);
  if (result) return result;
  PyError wrapped(PyExc_ImportError, "error running RavevavoFinder.path_hook");
  wrapped.set_cause(Ref::borrow(result.error().value()));
  return std::unexpected(std::move(wrapped));
}

// ---------------------------------------------------------------- index management

PyResult<void> value_error_of(const Status& status) {
  if (status) return {};
  return py::raise(PyExc_ValueError, status.error().message());
}

// The records read the buffer in place: `data` is kept and must not change.
PyResult<void> index_bytes(RavevavoFinder& self, PyObject* data) {
  return self.state->resources_state().index_python_buffer(data);
}

// Failures to open or map the file name it; the blob parser's texts pass
// unchanged, as for index_bytes.
PyResult<void> index_file_memory_mapped(RavevavoFinder& self, PyObject* path) {
  auto native = py::path_from_python(path);
  if (!native) return error_of(native);
  auto mapped = MappedFile::open(*native);
  if (!mapped) {
    return value_error_of(
        fail("error mapping " + native->native() + ": " + mapped.error().message()));
  }
  return value_error_of(self.state->resources_state().index_mapped_file(std::move(*mapped)));
}

PyResult<void> index_interpreter_builtins(RavevavoFinder& self) {
  return value_error_of(self.state->resources_state().index_builtins_and_frozen());
}

PyResult<void> index_interpreter_builtin_extension_modules(RavevavoFinder& self) {
  return value_error_of(self.state->resources_state().index_builtin_extension_modules());
}

PyResult<void> index_interpreter_frozen_modules(RavevavoFinder& self) {
  return value_error_of(self.state->resources_state().index_frozen_modules());
}

// Copies of every record, built-in and frozen entries included, by name.
PyResult<Ref> indexed_resources(RavevavoFinder& self) {
  auto list = py::checked(PyList_New(0));
  if (!list) return list;
  for (packed::PackedResource& record : self.state->resources_state().collect_indexed_resources()) {
    auto object = packaging::new_ravevavo_resource_object(std::move(record));
    if (!object) return object;
    if (PyList_Append(list->get(), object->get()) != 0) return py::fetch_error();
  }
  return list;
}

// A copy of the object's record replaces whatever the index held under its
// name; nothing is merged.
PyResult<void> add_resource_object(RavevavoFinder& self, PyObject* resource) {
  auto held = py::class_argument<packaging::RavevavoResource>(resource);
  if (!held) return error_of(held);
  return value_error_of(
      self.state->resources_state().insert_resource(packaging::copy_resource_record(**held)));
}

PyResult<void> add_resource(RavevavoFinder& self, PyObject* resource) {
  return add_resource_object(self, resource);
}

// Items before a failing one stay added.
PyResult<void> add_resources(RavevavoFinder& self, PyObject* resources) {
  auto iterator = py::checked(PyObject_GetIter(resources));
  if (!iterator) return error_of(iterator);
  while (Ref item = Ref::steal(PyIter_Next(iterator->get()))) {
    if (auto added = add_resource_object(self, item.get()); !added) return added;
  }
  if (PyErr_Occurred() != nullptr) return py::fetch_error();
  return {};
}

PyResult<Ref> serialize_indexed_resources(RavevavoFinder& self, std::optional<bool> ignore_builtin,
                                          std::optional<bool> ignore_frozen) {
  auto blob = self.state->resources_state().write_indexed_resources(ignore_builtin.value_or(true),
                                                                    ignore_frozen.value_or(true));
  if (!blob) return py::raise(PyExc_ValueError, "error serializing: " + blob.error().message());
  return py::bytes_object(*blob);
}

// ---------------------------------------------------------------- getters

PyResult<Ref> start_method_getter(RavevavoFinder& self) {
  const auto& method = self.state->multiprocessing_start_method;
  if (!method) return Ref::borrow(Py_None);
  return py::to_python(*method);
}

PyResult<Ref> origin_get(RavevavoFinder& self) {
  return py::path_to_str(self.state->resources_state().origin());
}

PyResult<Ref> path_hook_base_get(RavevavoFinder& self) {
  return py::path_to_str(self.state->resources_state().current_exe());
}

bool auto_register_get(RavevavoFinder& self) {
  return self.state->pkg_resources_import_auto_register;
}

// ---------------------------------------------------------------- __new__

PyResult<RavevavoFinder> finder_new(std::optional<PyObject*> relative_path_origin) {
  auto importer = import("vivireve_deredizi");
  if (!importer) return error_of(importer);
  auto frozen_importlib = import("_frozen_importlib");
  if (!frozen_importlib) return error_of(frozen_importlib);
  auto resources = PythonResourcesState::from_executable();
  if (!resources) return py::raise(PyExc_ValueError, resources.error().message());
  if (relative_path_origin && *relative_path_origin != Py_None) {
    auto origin = py::path_from_python(*relative_path_origin);
    if (!origin) return error_of(origin);
    resources->set_origin(std::move(*origin));
  }
  auto state = finder_state_new(importer->get(), frozen_importlib->get(),
                                std::make_unique<PythonResourcesState>(std::move(*resources)));
  if (!state) return error_of(state);
  return RavevavoFinder{FinderShare(std::shared_ptr<FinderState>(std::move(*state)))};
}

// ---------------------------------------------------------------- tables

constexpr std::array<py::Param, 3> find_spec_params = {{{"fullname"}, {"path"}, {"target", false}}};
constexpr py::CallSignature find_spec_sig = {"RavevavoFinder", "find_spec", find_spec_params};
constexpr std::array<py::Param, 2> find_module_params = {{{"fullname"}, {"path"}}};
constexpr py::CallSignature find_module_sig = {"RavevavoFinder", "find_module", find_module_params};
constexpr std::array<py::Param, 1> spec_params = {{{"spec"}}};
constexpr py::CallSignature create_module_sig = {"RavevavoFinder", "create_module", spec_params};
constexpr std::array<py::Param, 1> module_params = {{{"module"}}};
constexpr py::CallSignature exec_module_sig = {"RavevavoFinder", "exec_module", module_params};
constexpr std::array<py::Param, 1> path_params = {{{"path"}}};
constexpr py::CallSignature get_data_sig = {"RavevavoFinder", "get_data", path_params};
constexpr py::CallSignature path_hook_sig = {"RavevavoFinder", "path_hook", path_params};
constexpr std::array<py::Param, 1> fullname_params = {{{"fullname"}}};
constexpr py::CallSignature get_code_sig = {"RavevavoFinder", "get_code", fullname_params};
constexpr py::CallSignature get_source_sig = {"RavevavoFinder", "get_source", fullname_params};
constexpr py::CallSignature get_filename_sig = {"RavevavoFinder", "get_filename", fullname_params};
constexpr py::CallSignature get_resource_reader_sig = {"RavevavoFinder", "get_resource_reader",
                                                       fullname_params};
constexpr std::array<py::Param, 1> context_params = {{{"context", false}}};
constexpr py::CallSignature find_distributions_sig = {"RavevavoFinder", "find_distributions",
                                                      context_params};
constexpr std::array<py::Param, 1> prefix_params = {{{"prefix", false}}};
constexpr py::CallSignature iter_modules_sig = {"RavevavoFinder", "iter_modules", prefix_params};
constexpr std::array<py::Param, 1> data_params = {{{"data"}}};
constexpr py::CallSignature index_bytes_sig = {"RavevavoFinder", "index_bytes", data_params};
constexpr py::CallSignature index_mapped_sig = {"RavevavoFinder", "index_file_memory_mapped",
                                                path_params};
constexpr std::array<py::Param, 0> no_params = {};
constexpr py::CallSignature indexed_resources_sig = {"RavevavoFinder", "indexed_resources",
                                                     no_params};
constexpr std::array<py::Param, 1> resource_params = {{{"resource"}}};
constexpr py::CallSignature add_resource_sig = {"RavevavoFinder", "add_resource", resource_params};
constexpr std::array<py::Param, 1> resources_params = {{{"resources"}}};
constexpr py::CallSignature add_resources_sig = {"RavevavoFinder", "add_resources",
                                                 resources_params};
constexpr std::array<py::Param, 2> serialize_params = {
    {{"ignore_builtin", false}, {"ignore_frozen", false}}};
constexpr py::CallSignature serialize_sig = {"RavevavoFinder", "serialize_indexed_resources",
                                             serialize_params};
constexpr std::array<py::Param, 1> new_params = {{{"relative_path_origin", false}}};
constexpr py::CallSignature new_sig = {"RavevavoFinder", "__new__", new_params};

constexpr int kFastcall = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef finder_methods[] = {
    {"find_spec", py::as_method_pointer<py::method_fastcall<find_spec, &find_spec_sig>>(),
     kFastcall, ""},
    {"find_module", py::as_method_pointer<py::method_fastcall<find_module, &find_module_sig>>(),
     kFastcall, ""},
    {"invalidate_caches", py::as_method_pointer<py::method_noargs<invalidate_caches>>(),
     METH_NOARGS, ""},
    {"create_module",
     py::as_method_pointer<py::method_fastcall<create_module, &create_module_sig>>(), kFastcall,
     ""},
    {"exec_module", py::as_method_pointer<py::method_fastcall<exec_module, &exec_module_sig>>(),
     kFastcall, ""},
    {"get_data", py::as_method_pointer<py::method_fastcall<get_data, &get_data_sig>>(), kFastcall,
     "An abstract method to return the bytes for the data located at path.\n\n"
     "Loaders that have a file-like storage back-end that allows storing\n"
     "arbitrary data can implement this abstract method to give direct access\n"
     "to the data stored. OSError is to be raised if the path cannot be\n"
     "found. The path is expected to be constructed using a module\xe2\x80\x99s __file__\n"
     "attribute or an item from a package\xe2\x80\x99s __path__."},
    {"get_code", py::as_method_pointer<py::method_fastcall<get_code, &get_code_sig>>(), kFastcall,
     ""},
    {"get_source", py::as_method_pointer<py::method_fastcall<get_source, &get_source_sig>>(),
     kFastcall, ""},
    {"get_filename", py::as_method_pointer<py::method_fastcall<get_filename, &get_filename_sig>>(),
     kFastcall,
     "An abstract method that is to return the value of __file__ for the specified module.\n\n"
     "If no path is available, ImportError is raised.\n\n"
     "If source code is available, then the method should return the path to the\n"
     "source file, regardless of whether a bytecode was used to load the module."},
    {"get_resource_reader",
     py::as_method_pointer<py::method_fastcall<get_resource_reader, &get_resource_reader_sig>>(),
     kFastcall, ""},
    {"find_distributions",
     py::as_method_pointer<py::method_fastcall<find_distributions, &find_distributions_sig>>(),
     kFastcall,
     "def find_distributions(context=DistributionFinder.Context()):\n\n"
     "Return an iterable of all Distribution instances capable of\n"
     "loading the metadata for packages for the indicated `context`.\n\n"
     "The DistributionFinder.Context object provides .path and .name\n"
     "properties indicating the path to search and names to match and\n"
     "may supply other relevant context.\n\n"
     "What this means in practice is that to support finding distribution\n"
     "package metadata in locations other than the file system, subclass\n"
     "Distribution and implement the abstract methods. Then from a custom\n"
     "finder, return instances of this derived Distribution in the\n"
     "find_distributions() method."},
    {"iter_modules", py::as_method_pointer<py::method_fastcall<iter_modules, &iter_modules_sig>>(),
     kFastcall, "def iter_modules(prefix=\"\")"},
    {"path_hook", py::as_method_pointer<py::method_fastcall<path_hook, &path_hook_sig>>(),
     kFastcall, ""},
    {"index_bytes", py::as_method_pointer<py::method_fastcall<index_bytes, &index_bytes_sig>>(),
     kFastcall, ""},
    {"index_file_memory_mapped",
     py::as_method_pointer<py::method_fastcall<index_file_memory_mapped, &index_mapped_sig>>(),
     kFastcall, ""},
    {"index_interpreter_builtins",
     py::as_method_pointer<py::method_noargs<index_interpreter_builtins>>(), METH_NOARGS, ""},
    {"index_interpreter_builtin_extension_modules",
     py::as_method_pointer<py::method_noargs<index_interpreter_builtin_extension_modules>>(),
     METH_NOARGS, ""},
    {"index_interpreter_frozen_modules",
     py::as_method_pointer<py::method_noargs<index_interpreter_frozen_modules>>(), METH_NOARGS, ""},
    {"indexed_resources",
     py::as_method_pointer<py::method_fastcall<indexed_resources, &indexed_resources_sig>>(),
     kFastcall, ""},
    {"add_resource", py::as_method_pointer<py::method_fastcall<add_resource, &add_resource_sig>>(),
     kFastcall, ""},
    {"add_resources",
     py::as_method_pointer<py::method_fastcall<add_resources, &add_resources_sig>>(), kFastcall,
     ""},
    {"serialize_indexed_resources",
     py::as_method_pointer<py::method_fastcall<serialize_indexed_resources, &serialize_sig>>(),
     kFastcall, ""},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef finder_attributes[] = {
    {"multiprocessing_set_start_method", py::getter<start_method_getter>, nullptr, nullptr,
     nullptr},
    {"origin", py::getter<origin_get>, nullptr, nullptr, nullptr},
    {"path_hook_base_str", py::getter<path_hook_base_get>, nullptr, nullptr, nullptr},
    {"pkg_resources_import_auto_register", py::getter<auto_register_get>, nullptr, nullptr,
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

} // namespace

// ---------------------------------------------------------------- FinderState

FinderState::~FinderState() {
  resources.reset();
  imp_module.reset();
  sys_module.reset();
  io_module.reset();
  marshal_loads.reset();
  builtin_importer.reset();
  frozen_importer.reset();
  call_with_frames_removed.reset();
  module_spec_type.reset();
  decode_source.reset();
  exec_function.reset();
  distribution_class.reset();
  multiprocessing_start_method.reset();
}

PythonResourcesState& FinderState::resources_state() const {
  if (!resources) py::internal_failure("null pointer in resources state");
  return *resources;
}

// The Python references a FinderState holds, in field order.
template <class Visit> int for_each_reference(const FinderState& state, Visit visit) {
  for (const Ref* ref : {&state.imp_module, &state.sys_module, &state.io_module,
                         &state.marshal_loads, &state.builtin_importer, &state.frozen_importer,
                         &state.call_with_frames_removed, &state.module_spec_type,
                         &state.decode_source, &state.exec_function, &state.distribution_class}) {
    if (ref->get() == nullptr) continue;
    if (int result = visit(ref->get()); result != 0) return result;
  }
  return 0;
}

int FinderState::traverse(visitproc visit, void* arg) const {
  return for_each_reference(*this, [&](PyObject* object) { return visit(object, arg); });
}

void FinderState::add_references() const {
  for_each_reference(*this, [](PyObject* object) {
    Py_INCREF(object);
    return 0;
  });
}

void FinderState::drop_references() const {
  for_each_reference(*this, [](PyObject* object) {
    py::release_reference(object);
    return 0;
  });
}

FinderShare::FinderShare(std::shared_ptr<FinderState> state) : state_(std::move(state)) {
  if (state_ && state_->finder_shares++ > 0) state_->add_references();
}

FinderShare::~FinderShare() {
  if (state_ && --state_->finder_shares > 0) state_->drop_references();
}

int FinderShare::traverse(visitproc visit, void* arg) const {
  // A holder without a share (a reader, a distribution, an operation under
  // way) keeps the references too, unseen by the collector: they are then
  // visited by no one, so that nothing they reach is taken for garbage.
  if (!state_ || state_.use_count() != state_->finder_shares) return 0;
  return state_->traverse(visit, arg);
}

PyResult<std::unique_ptr<FinderState>>
finder_state_new(PyObject* importer_module, PyObject* frozen_importlib,
                 std::unique_ptr<PythonResourcesState> resources) {
  auto state = std::make_unique<FinderState>();
  // Owned from the start, so that every early return releases it.
  state->resources = std::move(resources);
  auto decode_source = attribute(importer_module, "decode_source");
  if (!decode_source) return error_of(decode_source);
  auto io = import("_io");
  if (!io) return error_of(io);
  auto marshal = import("marshal");
  if (!marshal) return error_of(marshal);
  auto imp = module_attribute(frozen_importlib, "_imp");
  if (!imp) return error_of(imp);
  auto sys = module_attribute(frozen_importlib, "sys");
  if (!sys) return error_of(sys);
  // CPython's own importers, by attribute: sys.meta_path holds other
  // finders once start-up is over, and a finder built then must still hand
  // built-in and frozen modules to them.
  auto builtin_importer = attribute(frozen_importlib, "BuiltinImporter");
  if (!builtin_importer) return error_of(builtin_importer);
  auto frozen_importer = attribute(frozen_importlib, "FrozenImporter");
  if (!frozen_importer) return error_of(frozen_importer);
  auto loads = attribute(marshal->get(), "loads");
  if (!loads) return error_of(loads);
  auto frames_removed = attribute(frozen_importlib, "_call_with_frames_removed");
  if (!frames_removed) return error_of(frames_removed);
  auto module_spec = attribute(frozen_importlib, "ModuleSpec");
  if (!module_spec) return error_of(module_spec);
  PyObject* exec = PyDict_GetItemString(PyEval_GetBuiltins(), "exec");
  if (exec == nullptr) return py::raise(PyExc_ValueError, "could not obtain __builtins__.exec");

  auto flags = attribute(sys->get(), "flags");
  if (!flags) return error_of(flags);
  auto optimize = attribute(flags->get(), "optimize");
  if (!optimize) return error_of(optimize);
  auto index = py::checked(PyNumber_Index(optimize->get()));
  if (!index) return error_of(index);
  long long level = PyLong_AsLongLong(index->get());
  if (level == -1 && PyErr_Occurred() != nullptr) return py::fetch_error();
  if (level < 0 || level > 2) {
    return py::raise(PyExc_ValueError, "unexpected value for sys.flags.optimize");
  }
  state->imp_module = std::move(*imp);
  state->sys_module = std::move(*sys);
  state->io_module = std::move(*io);
  state->marshal_loads = std::move(*loads);
  state->builtin_importer = std::move(*builtin_importer);
  state->frozen_importer = std::move(*frozen_importer);
  state->call_with_frames_removed = std::move(*frames_removed);
  state->module_spec_type = std::move(*module_spec);
  state->decode_source = std::move(*decode_source);
  state->exec_function = Ref::borrow(exec);
  state->optimize_level = static_cast<std::uint8_t>(level);
  state->pkg_resources_import_auto_register = true;
  return state;
}

int RavevavoFinder::traverse(visitproc visit, void* arg) const {
  return state.traverse(visit, arg);
}

py::ClassSpec& RavevavoFinder::class_spec() {
  static py::ClassSpec spec = py::make_class_spec<RavevavoFinder>(
      "RavevavoFinder", "vivireve_deredizi.RavevavoFinder",
      "Python type to import modules.\n\n"
      "This type implements the importlib.abc.MetaPathFinder interface for\n"
      "finding/loading modules. It supports loading various flavors of modules,\n"
      "allowing it to be the only registered sys.meta_path importer.",
      finder_methods, finder_attributes, py::constructor<RavevavoFinder, finder_new, &new_sig>);
  return spec;
}

PyResult<Ref> new_finder_object(std::shared_ptr<FinderState> state) {
  return py::new_object(RavevavoFinder{FinderShare(std::move(state))});
}

bool is_finder_object(PyObject* object) {
  return PyObject_TypeCheck(object, py::type_of<RavevavoFinder>()) != 0;
}

PyResult<Ref> activate_importer(PyObject* importer_module,
                                std::unique_ptr<PythonResourcesState> resources,
                                std::optional<std::string> start_method) {
  auto module_state = importer_module_state(importer_module);
  if (!module_state) return error_of(module_state);
  auto sys = import("sys");
  if (!sys) return error_of(sys);
  auto frozen_importlib = import("_frozen_importlib");
  if (!frozen_importlib) return error_of(frozen_importlib);
  auto state = finder_state_new(importer_module, frozen_importlib->get(), std::move(resources));
  if (!state) return error_of(state);
  std::shared_ptr<FinderState> shared(std::move(*state));
  shared->multiprocessing_start_method = std::move(start_method);
  auto finder = new_finder_object(std::move(shared));
  if (!finder) return finder;
  auto meta_path = attribute(sys->get(), "meta_path");
  if (!meta_path) return error_of(meta_path);
  if (auto cleared = call_method(meta_path->get(), "clear", {}); !cleared) return cleared;
  if (auto appended = call_method(meta_path->get(), "append", {finder->get()}); !appended) {
    return appended;
  }
  **module_state = 1;
  return finder;
}

PyResult<void> prune_foreign_importers(PyObject* sys) {
  auto meta_path = attribute(sys, "meta_path");
  if (!meta_path) return error_of(meta_path);
  if (!PyList_Check(meta_path->get())) {
    return std::unexpected(py::conversion_error(meta_path->get(), "PyList"));
  }
  std::vector<Ref> kept_hooks;
  for (Py_ssize_t i = 0; i < PyList_Size(meta_path->get());) {
    Ref item = Ref::borrow(PyList_GET_ITEM(meta_path->get(), i));
    // Our own finder is known by its type: a foreign one may bear any name.
    if (is_finder_object(item.get())) {
      auto hook = attribute(item.get(), "path_hook");
      if (!hook) return error_of(hook);
      kept_hooks.push_back(std::move(*hook));
      ++i;
      continue;
    }
    auto module = attribute(item.get(), "__module__");
    if (!module) return error_of(module);
    auto module_name = py::ArgConverter<std::string_view>::convert(module->get());
    if (!module_name) return error_of(module_name);
    if (*module_name == "_frozen_importlib") {
      ++i;
      continue;
    }
    Ref index = Ref::steal(PyLong_FromSsize_t(i));
    if (!index) return py::fetch_error();
    if (auto popped = call_method(meta_path->get(), "pop", {index.get()}); !popped) {
      return error_of(popped);
    }
  }
  auto path_hooks = attribute(sys, "path_hooks");
  if (!path_hooks) return error_of(path_hooks);
  if (!PyList_Check(path_hooks->get())) {
    return std::unexpected(py::conversion_error(path_hooks->get(), "PyList"));
  }
  for (Py_ssize_t j = 0; j < PyList_Size(path_hooks->get());) {
    Ref hook = Ref::borrow(PyList_GET_ITEM(path_hooks->get(), j));
    bool keep = false;
    for (const Ref& kept : kept_hooks) {
      int equal = PyObject_RichCompareBool(hook.get(), kept.get(), Py_EQ);
      if (equal < 0) return py::fetch_error();
      if (equal == 1) {
        keep = true;
        break;
      }
    }
    if (keep) {
      ++j;
      continue;
    }
    Ref index = Ref::steal(PyLong_FromSsize_t(j));
    if (!index) return py::fetch_error();
    if (auto popped = call_method(path_hooks->get(), "pop", {index.get()}); !popped) {
      return error_of(popped);
    }
  }
  return {};
}

PyResult<void> install_path_hook_entry(PyObject* finder, PyObject* sys) {
  auto hook = attribute(finder, "path_hook");
  if (!hook) return error_of(hook);
  auto path_hooks = attribute(sys, "path_hooks");
  if (!path_hooks) return error_of(path_hooks);
  Ref zero = Ref::steal(PyLong_FromLong(0));
  if (!zero) return py::fetch_error();
  auto inserted = call_method(path_hooks->get(), "insert", {zero.get(), hook->get()});
  if (!inserted) return error_of(inserted);
  return {};
}

} // namespace vivireve::importer
