#include "importer/distribution.h"

#include "importer/calls.h"
#include "importer/module_lookup.h"

#include <array>

namespace vivireve::importer {
namespace {

using calls::attribute;
using calls::call;
using calls::call_method;
using py::error_of;
using py::PyResult;
using py::Ref;

PyResult<Ref> bytes_copy(packed::ByteView bytes) {
  return py::checked(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                               static_cast<Py_ssize_t>(bytes.size())));
}

// The bytes of one metadata file as a new bytes object, or nothing.
PyResult<std::optional<Ref>> read_file_bytes(const FinderState& state, std::string_view package,
                                             std::string_view name) {
  auto file = read_distribution_file(state.resources_state(), package, name);
  if (!file) {
    return py::raise(PyExc_OSError, "error when resolving resource: " + file.error().message());
  }
  if (!*file) return std::optional<Ref>();
  auto bytes = bytes_copy((*file)->bytes());
  if (!bytes) return error_of(bytes);
  return std::optional<Ref>(std::move(*bytes));
}

// The query as text, lower-cased with "-" turned into "_".
PyResult<Ref> folded_name(PyObject* text) {
  auto lowered = call_method(text, "lower", {});
  if (!lowered) return lowered;
  Ref dash = Ref::steal(PyUnicode_FromString("-"));
  Ref underscore = Ref::steal(PyUnicode_FromString("_"));
  if (!dash || !underscore) return py::fetch_error();
  return py::checked(PyUnicode_Replace(lowered->get(), dash.get(), underscore.get(), -1));
}

PyResult<Ref> context_class() {
  auto metadata = calls::import("importlib.metadata");
  if (!metadata) return metadata;
  auto finder = attribute(metadata->get(), "DistributionFinder");
  if (!finder) return finder;
  return attribute(finder->get(), "Context");
}

// The find_distributions methods of the sys.meta_path finders, in order.
PyResult<Ref> collect_distributions() {
  auto sys = calls::import("sys");
  if (!sys) return sys;
  auto meta_path = attribute(sys->get(), "meta_path");
  if (!meta_path) return meta_path;
  if (!PyList_Check(meta_path->get())) {
    return std::unexpected(py::conversion_error(meta_path->get(), "PyList"));
  }
  Ref finders = Ref::steal(PySequence_List(meta_path->get()));
  Ref methods = Ref::steal(PyList_New(0));
  if (!finders || !methods) return py::fetch_error();
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(finders.get()); ++i) {
    Ref method =
        Ref::steal(PyObject_GetAttrString(PyList_GET_ITEM(finders.get(), i), "find_distributions"));
    if (!method) {
      PyErr_Clear(); // a finder without the hook is skipped
      continue;
    }
    if (method.get() == Py_None) continue;
    if (PyList_Append(methods.get(), method.get()) != 0) return py::fetch_error();
  }
  return methods;
}

// ---------------------------------------------------------------- class methods

PyResult<Ref> from_name(PyTypeObject*, PyObject* name) {
  if (!PyUnicode_Check(name)) {
    return std::unexpected(py::argument_error("name", py::conversion_error(name, "PyString")));
  }
  auto context_type = context_class();
  if (!context_type) return context_type;
  auto finders = collect_distributions();
  if (!finders) return finders;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(finders->get()); ++i) {
    Ref keywords = Ref::steal(PyDict_New());
    if (!keywords || PyDict_SetItemString(keywords.get(), "name", name) != 0) {
      return py::fetch_error();
    }
    auto context = call(context_type->get(), {}, keywords.get());
    if (!context) return context;
    auto found = call(PyList_GET_ITEM(finders->get(), i), {context->get()});
    if (!found) return found;
    Ref iterator = Ref::steal(PyObject_GetIter(found->get()));
    if (!iterator) return py::fetch_error();
    Ref first = Ref::steal(PyIter_Next(iterator.get()));
    if (first) return first;
    if (PyErr_Occurred() != nullptr) return py::fetch_error();
  }
  auto metadata = calls::import("importlib.metadata");
  if (!metadata) return metadata;
  auto not_found = attribute(metadata->get(), "PackageNotFoundError");
  if (!not_found) return not_found;
  PyErr_SetObject(not_found->get(), name);
  return py::fetch_error();
}

PyResult<Ref> discover(PyTypeObject*, Ref keywords) {
  auto context_type = context_class();
  if (!context_type) return context_type;
  Ref context;
  PyObject* given = PyDict_GetItemString(keywords.get(), "context"); // borrowed
  Ref given_context = Ref::borrow(given != nullptr ? given : Py_None);
  if (given != nullptr && PyDict_DelItemString(keywords.get(), "context") != 0) {
    return py::fetch_error();
  }
  if (given_context.get() != Py_None) {
    if (PyDict_Size(keywords.get()) > 0) {
      return py::raise(PyExc_ValueError, "cannot accept context and kwargs");
    }
    context = std::move(given_context);
  } else {
    auto made = call(context_type->get(), {}, keywords.get());
    if (!made) return made;
    context = std::move(*made);
  }
  auto finders = collect_distributions();
  if (!finders) return finders;
  Ref found = Ref::steal(PyList_New(0));
  if (!found) return py::fetch_error();
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(finders->get()); ++i) {
    auto items = call(PyList_GET_ITEM(finders->get(), i), {context.get()});
    if (!items) return items;
    Ref iterator = Ref::steal(PyObject_GetIter(items->get()));
    if (!iterator) return py::fetch_error();
    while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
      if (PyList_Append(found.get(), item.get()) != 0) return py::fetch_error();
    }
    if (PyErr_Occurred() != nullptr) return py::fetch_error();
  }
  return py::checked(PyObject_GetIter(found.get()));
}

// ---------------------------------------------------------------- methods

PyResult<Ref> read_text(RavevavoDistribution& self, std::string_view filename) {
  std::shared_ptr<FinderState> state = self.state;
  auto bytes = read_file_bytes(*state, self.package, filename);
  if (!bytes) return error_of(bytes);
  if (!*bytes) return Ref::borrow(Py_None);
  auto stream = call_method(state->io_module.get(), "BytesIO", {(*bytes)->get()});
  if (!stream) return stream;
  Ref keywords = Ref::steal(Py_BuildValue("{s:s}", "encoding", "utf-8"));
  if (!keywords) return py::fetch_error();
  auto text = call_method(state->io_module.get(), "TextIOWrapper", {stream->get()}, keywords.get());
  if (!text) return text;
  return call_method(text->get(), "read", {});
}

PyResult<Ref> metadata_get(RavevavoDistribution& self) {
  std::shared_ptr<FinderState> state = self.state;
  return distribution_metadata(*state, self.package);
}

PyResult<Ref> metadata_item(RavevavoDistribution& self, const char* key) {
  auto metadata = metadata_get(self);
  if (!metadata) return metadata;
  return py::checked(PyMapping_GetItemString(metadata->get(), key));
}

PyResult<Ref> name_get(RavevavoDistribution& self) {
  return metadata_item(self, "Name");
}

PyResult<Ref> version_get(RavevavoDistribution& self) {
  return metadata_item(self, "Version");
}

PyResult<Ref> normalized_name_get(RavevavoDistribution& self) {
  auto re = calls::import("re");
  if (!re) return re;
  auto name = metadata_item(self, "Name");
  if (!name) return name;
  Ref pattern = Ref::steal(PyUnicode_FromString("[-_.]+"));
  Ref dash = Ref::steal(PyUnicode_FromString("-"));
  Ref underscore = Ref::steal(PyUnicode_FromString("_"));
  if (!pattern || !dash || !underscore) return py::fetch_error();
  auto joined = call_method(re->get(), "sub", {pattern.get(), dash.get(), name->get()});
  if (!joined) return joined;
  auto lowered = call_method(joined->get(), "lower", {});
  if (!lowered) return lowered;
  return call_method(lowered->get(), "replace", {dash.get(), underscore.get()});
}

PyResult<Ref> entry_points_get(RavevavoDistribution& self) {
  auto metadata = calls::import("importlib.metadata");
  if (!metadata) return metadata;
  auto text = read_text(self, "entry_points.txt");
  if (!text) return text;
  Ref collection = Ref::steal(PyObject_GetAttrString(metadata->get(), "EntryPoints"));
  if (collection) {
    return call_method(collection.get(), "_from_text_for", {text->get(), calls::object_of(self)});
  }
  PyErr_Clear(); // older importlib.metadata: plain entry points
  auto entry_point = attribute(metadata->get(), "EntryPoint");
  if (!entry_point) return entry_point;
  return call_method(entry_point->get(), "_from_text", {text->get()});
}

PyResult<Ref> files_get(RavevavoDistribution&) {
  PyErr_SetNone(PyExc_NotImplementedError);
  return py::fetch_error();
}

PyResult<Ref> requires_get(RavevavoDistribution& self) {
  auto metadata = metadata_get(self);
  if (!metadata) return metadata;
  Ref header = Ref::steal(PyUnicode_FromString("Requires-Dist"));
  if (!header) return py::fetch_error();
  auto requirements = call_method(metadata->get(), "get_all", {header.get()});
  if (!requirements) return requirements;
  Ref found = std::move(*requirements);
  if (found.get() == Py_None) {
    auto text = read_text(self, "requires.txt");
    if (!text) return text;
    if (text->get() == Py_None) return Ref::borrow(Py_None);
    auto module = calls::import("importlib.metadata");
    if (!module) return module;
    auto distribution = attribute(module->get(), "Distribution");
    if (!distribution) return distribution;
    auto parsed = call_method(distribution->get(), "_deps_from_requires_text", {text->get()});
    if (!parsed) return parsed;
    found = std::move(*parsed);
  }
  if (found.get() == Py_None) return Ref::borrow(Py_None);
  return py::checked(PySequence_List(found.get()));
}

// ---------------------------------------------------------------- tables

constexpr std::array<py::Param, 1> name_params = {{{"name"}}};
constexpr py::CallSignature from_name_sig = {"RavevavoDistribution", "from_name", name_params};
constexpr py::CallSignature discover_sig = {"RavevavoDistribution", "discover", {}};
constexpr std::array<py::Param, 1> filename_params = {{{"filename"}}};
constexpr py::CallSignature read_text_sig = {"RavevavoDistribution", "read_text", filename_params};

PyMethodDef methods[] = {
    {"from_name", py::as_method_pointer<py::classmethod_fastcall<from_name, &from_name_sig>>(),
     METH_FASTCALL | METH_KEYWORDS | METH_CLASS, ""},
    {"discover", py::as_method_pointer<py::classmethod_keywords<discover, &discover_sig>>(),
     METH_VARARGS | METH_KEYWORDS | METH_CLASS, ""},
    {"read_text", py::as_method_pointer<py::method_fastcall<read_text, &read_text_sig>>(),
     METH_FASTCALL | METH_KEYWORDS, "Attempt to load metadata file given by the filename."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef attributes[] = {
    {"metadata", py::getter<metadata_get>, nullptr,
     "Return the parsed metadata for this Distribution.\n\n"
     "The returned object will have keys that name the various bits of\n"
     "metadata.",
     nullptr},
    {"name", py::getter<name_get>, nullptr,
     "Return the `Name` metadata for the distribution package.", nullptr},
    {"_normalized_name", py::getter<normalized_name_get>, nullptr,
     "Return a normalized version of the name.", nullptr},
    {"version", py::getter<version_get>, nullptr, nullptr, nullptr},
    {"entry_points", py::getter<entry_points_get>, nullptr, nullptr, nullptr},
    {"files", py::getter<files_get>, nullptr, nullptr, nullptr},
    {"requires", py::getter<requires_get>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

} // namespace

bool is_distribution_record(const PackedResource& record) {
  return record.is_package && (record.in_memory_distribution_resources.has_value() ||
                               record.relative_path_distribution_resources.has_value());
}

PyResult<bool> distribution_name_matches(std::string_view record_name, PyObject* name) {
  Ref query_text = Ref::steal(PyObject_Str(name));
  if (!query_text) return py::fetch_error();
  auto query = folded_name(query_text.get());
  if (!query) return error_of(query);
  Ref record_text = Ref::steal(PyUnicode_DecodeUTF8(
      record_name.data(), static_cast<Py_ssize_t>(record_name.size()), "replace"));
  if (!record_text) return py::fetch_error();
  auto record = folded_name(record_text.get());
  if (!record) return error_of(record);
  int equal = PyUnicode_Compare(query->get(), record->get());
  if (equal == -1 && PyErr_Occurred() != nullptr) return py::fetch_error();
  return equal == 0;
}

PyResult<Ref> finder_distributions(const std::shared_ptr<FinderState>& state,
                                   std::optional<PyObject*> name) {
  // Names first: matching calls str methods, which must not run while the
  // index is being walked.
  std::vector<std::string> names;
  for (const auto& [key, record] : state->resources_state().resources()) {
    if (is_distribution_record(record)) names.emplace_back(key);
  }
  Ref found = Ref::steal(PyList_New(0));
  if (!found) return py::fetch_error();
  for (std::string& package : names) {
    if (name) {
      auto matches = distribution_name_matches(package, *name);
      if (!matches) return error_of(matches);
      if (!*matches) continue;
    }
    auto distribution = py::new_object(RavevavoDistribution{state, std::move(package)});
    if (!distribution) return distribution;
    if (PyList_Append(found.get(), distribution->get()) != 0) return py::fetch_error();
  }
  return found;
}

PyResult<Ref> distribution_metadata(const FinderState& state, std::string_view package) {
  auto bytes = read_file_bytes(state, package, "METADATA");
  if (!bytes) return error_of(bytes);
  if (!*bytes) {
    bytes = read_file_bytes(state, package, "PKG-INFO");
    if (!bytes) return error_of(bytes);
    if (!*bytes) return py::raise(PyExc_OSError, "package metadata not found");
  }
  auto email = calls::import("email");
  if (!email) return email;
  auto message = call_method(email->get(), "message_from_bytes", {(*bytes)->get()});
  if (!message) return message;
  Ref adapters = Ref::steal(PyImport_ImportModule("importlib.metadata._adapters"));
  if (!adapters) {
    PyErr_Clear(); // without the adapter the plain message serves
    return message;
  }
  return call_method(adapters.get(), "Message", {message->get()});
}

py::ClassSpec& RavevavoDistribution::class_spec() {
  static py::ClassSpec spec = py::make_class_spec<RavevavoDistribution>(
      "RavevavoDistribution", "vivireve_deredizi.RavevavoDistribution",
      "A importlib.metadata.Distribution allowing access to package distribution data.", methods,
      attributes);
  return spec;
}

} // namespace vivireve::importer
