#include "importer/distribution.h"

#include "binding/calls.h"
#include "binding/conversions.h"
#include "importer/module_lookup.h"

#include <algorithm>
#include <array>

namespace vivireve::importer {
namespace {

namespace calls = py::calls;

using calls::attribute;
using calls::call;
using calls::call_method;
using py::error_of;
using py::PyResult;
using py::Ref;

// The bytes of one metadata file as a new bytes object, or nothing. A file
// beside the executable that cannot be read counts as missing, as CPython's
// path distributions read their files.
PyResult<std::optional<Ref>> read_file_bytes(const FinderState& state, std::string_view package,
                                             std::string_view name) {
  auto file = read_distribution_file(state.resources_state(), package, name);
  if (!file || !*file) return std::optional<Ref>();
  auto bytes = py::bytes_object((*file)->bytes());
  if (!bytes) return error_of(bytes);
  return std::optional<Ref>(std::move(*bytes));
}

// Whether the record keeps its metadata as files beside the executable.
bool has_file_backed_metadata(const PythonResourcesState& resources, std::string_view package) {
  const PackedResource* record = resources.find(package);
  return record != nullptr && record->relative_path_distribution_resources.has_value();
}

// A distribution name as importlib.metadata compares names: lower-cased,
// every run of "-", "_" and "." one "_".
PyResult<std::string> folded_name(PyObject* text) {
  auto lowered = call_method(text, "lower", {});
  if (!lowered) return error_of(lowered);
  // Lone surrogates pass: a query is compared, never refused.
  Ref encoded = Ref::steal(PyUnicode_AsEncodedString(lowered->get(), "utf-8", "surrogatepass"));
  if (!encoded) return py::fetch_error();
  std::string folded;
  bool in_run = false;
  for (char c : std::string_view(PyBytes_AS_STRING(encoded.get()),
                                 static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.get())))) {
    const bool separator = c == '-' || c == '_' || c == '.';
    if (!separator)
      folded += c;
    else if (!in_run)
      folded += '_';
    in_run = separator;
  }
  return folded;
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
      // A finder without the hook is skipped; any other error is the caller's.
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return py::fetch_error();
      PyErr_Clear();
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
  auto file = read_distribution_file(state->resources_state(), self.package, filename);
  // A file that cannot be read answers as a missing one, so that one broken
  // distribution never spoils a listing of all of them.
  if (!file || !*file) return Ref::borrow(Py_None);
  auto bytes = py::bytes_object((*file)->bytes());
  if (!bytes) return bytes;
  auto stream = call_method(state->io_module.get(), "BytesIO", {bytes->get()});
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

// From the record's name, as CPython's path distributions take it from
// their folder's name: it needs no metadata, so listings that remove
// duplicates by it never fail on a distribution whose metadata is broken.
PyResult<Ref> normalized_name_get(RavevavoDistribution& self) {
  auto name = py::to_python(std::string_view(self.package));
  if (!name) return name;
  auto folded = folded_name(name->get());
  if (!folded) return error_of(folded);
  return py::to_python(std::string_view(*folded));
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

// The lines of RECORD, else of SOURCES.txt each quoted as one CSV field (as
// importlib.metadata reads them), else nothing.
PyResult<std::optional<Ref>> file_list_lines(RavevavoDistribution& self) {
  auto record = read_text(self, "RECORD");
  if (!record) return error_of(record);
  if (record->get() != Py_None) {
    auto lines = call_method(record->get(), "splitlines", {});
    if (!lines) return error_of(lines);
    return std::optional<Ref>(std::move(*lines));
  }
  auto sources = read_text(self, "SOURCES.txt");
  if (!sources) return error_of(sources);
  if (sources->get() == Py_None) return std::optional<Ref>();
  auto lines = call_method(sources->get(), "splitlines", {});
  if (!lines) return error_of(lines);
  Ref quote = Ref::steal(PyUnicode_FromString("\""));
  if (!quote) return py::fetch_error();
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(lines->get()); ++i) {
    Ref opened = Ref::steal(PyUnicode_Concat(quote.get(), PyList_GET_ITEM(lines->get(), i)));
    if (!opened) return py::fetch_error();
    Ref quoted = Ref::steal(PyUnicode_Concat(opened.get(), quote.get()));
    if (!quoted || PyList_SetItem(lines->get(), i, quoted.release()) != 0) {
      return py::fetch_error();
    }
  }
  return std::optional<Ref>(std::move(*lines));
}

// One PackagePath of a file list row (name, hash, size; the last two may be
// missing or empty).
PyResult<Ref> package_path(RavevavoDistribution& self, PyObject* metadata, PyObject* row) {
  Ref fields = Ref::steal(PySequence_List(row));
  if (!fields) return py::fetch_error();
  const Py_ssize_t count = PyList_GET_SIZE(fields.get());
  if (count == 0) return py::raise(PyExc_ValueError, "empty row in the distribution's file list");
  auto path = call_method(metadata, "PackagePath", {PyList_GET_ITEM(fields.get(), 0)});
  if (!path) return path;
  auto field = [&](Py_ssize_t i) -> PyObject* {
    PyObject* value = i < count ? PyList_GET_ITEM(fields.get(), i) : nullptr;
    return value != nullptr && PyObject_IsTrue(value) == 1 ? value : nullptr;
  };
  Ref hash = Ref::borrow(Py_None);
  if (PyObject* text = field(1)) {
    auto made = call_method(metadata, "FileHash", {text});
    if (!made) return made;
    hash = std::move(*made);
  }
  Ref size = Ref::borrow(Py_None);
  if (PyObject* text = field(2)) {
    size = Ref::steal(PyNumber_Long(text));
    if (!size) return py::fetch_error();
  }
  if (PyObject_SetAttrString(path->get(), "hash", hash.get()) != 0 ||
      PyObject_SetAttrString(path->get(), "size", size.get()) != 0 ||
      PyObject_SetAttrString(path->get(), "dist", calls::object_of(self)) != 0) {
    return py::fetch_error();
  }
  return path;
}

PyResult<Ref> files_get(RavevavoDistribution& self) {
  auto lines = file_list_lines(self);
  if (!lines) return error_of(lines);
  if (!*lines) return Ref::borrow(Py_None);
  auto metadata = calls::import("importlib.metadata");
  if (!metadata) return metadata;
  auto csv = calls::import("csv");
  if (!csv) return csv;
  auto rows = call_method(csv->get(), "reader", {(*lines)->get()});
  if (!rows) return rows;
  Ref iterator = Ref::steal(PyObject_GetIter(rows->get()));
  Ref paths = Ref::steal(PyList_New(0));
  if (!iterator || !paths) return py::fetch_error();
  while (Ref row = Ref::steal(PyIter_Next(iterator.get()))) {
    auto path = package_path(self, metadata->get(), row.get());
    if (!path) return path;
    if (PyList_Append(paths.get(), path->get()) != 0) return py::fetch_error();
  }
  if (PyErr_Occurred() != nullptr) return py::fetch_error();
  return paths;
}

// The metadata folder of a distribution whose metadata lie beside the
// executable (the folder of its first file, up past the key's own folders),
// or nothing for one held in memory.
std::optional<Path> metadata_folder(const PythonResourcesState& resources,
                                    const PackedResource& record) {
  if (!record.relative_path_distribution_resources ||
      record.relative_path_distribution_resources->empty()) {
    return std::nullopt;
  }
  const auto& [key, relative] = *record.relative_path_distribution_resources->begin();
  Path folder = relative.joined_to(resources.origin());
  const auto levels = std::ranges::count(key.view(), '/') + 1;
  for (std::ptrdiff_t i = 0; i < levels; ++i)
    folder = folder.parent_path();
  return folder;
}

// The folder the distribution's files are listed against: the folder that
// holds its metadata folder when the metadata lie beside the executable,
// else the executable's path, under which the index serves the rest.
Path distribution_base(const PythonResourcesState& resources, std::string_view package) {
  const PackedResource* record = resources.find(package);
  std::optional<Path> folder;
  if (record != nullptr) folder = metadata_folder(resources, *record);
  return folder ? folder->parent_path() : resources.current_exe();
}

PyResult<Ref> locate_file(RavevavoDistribution& self, PyObject* path) {
  auto base = py::path_to_str(distribution_base(self.state->resources_state(), self.package));
  if (!base) return base;
  auto pathlib = calls::import("pathlib");
  if (!pathlib) return pathlib;
  auto folder = call_method(pathlib->get(), "Path", {base->get()});
  if (!folder) return folder;
  return py::checked(PyNumber_TrueDivide(folder->get(), path));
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
constexpr std::array<py::Param, 1> path_params = {{{"path"}}};
constexpr py::CallSignature locate_file_sig = {"RavevavoDistribution", "locate_file", path_params};

PyMethodDef methods[] = {
    {"from_name", py::as_method_pointer<py::classmethod_fastcall<from_name, &from_name_sig>>(),
     METH_FASTCALL | METH_KEYWORDS | METH_CLASS, ""},
    {"discover", py::as_method_pointer<py::classmethod_keywords<discover, &discover_sig>>(),
     METH_VARARGS | METH_KEYWORDS | METH_CLASS, ""},
    {"read_text", py::as_method_pointer<py::method_fastcall<read_text, &read_text_sig>>(),
     METH_FASTCALL | METH_KEYWORDS, "Attempt to load metadata file given by the filename."},
    {"locate_file", py::as_method_pointer<py::method_fastcall<locate_file, &locate_file_sig>>(),
     METH_FASTCALL | METH_KEYWORDS,
     "Given a path to a file in this distribution, return a path to it."},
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
  // A single-module distribution's files lie on its module's record, which
  // is no package.
  return record.in_memory_distribution_resources.has_value() ||
         record.relative_path_distribution_resources.has_value();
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
  return *query == *record;
}

namespace {

// Whether `entry` is `base` or a folder below it.
bool is_at_or_below(std::string_view entry, const Path& base) {
  const std::string& text = base.native();
  if (text.empty() || !entry.starts_with(text)) return false;
  return entry.size() == text.size() || entry[text.size()] == '/';
}

// A folder as the path finder reaches it: absolute (a relative one from the
// working folder), "." parts and a trailing separator dropped.
Path comparable_folder(const Path& folder) {
  std::error_code failed;
  Path absolute = std::filesystem::absolute(folder, failed);
  Path normal = (failed ? folder : absolute).lexically_normal();
  if (normal.has_relative_path() && !normal.has_filename()) return normal.parent_path();
  return normal;
}

// The text entries of a search path as comparable folders; entries no file
// name can have are left out.
PyResult<std::vector<Path>> search_path_folders(PyObject* entries) {
  std::vector<Path> folders;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(entries); ++i) {
    PyObject* entry = PyList_GET_ITEM(entries, i);
    if (!PyUnicode_Check(entry)) continue;
    Ref encoded = Ref::steal(PyUnicode_EncodeFSDefault(entry));
    if (!encoded) {
      if (!PyErr_ExceptionMatches(PyExc_UnicodeError)) return py::fetch_error();
      PyErr_Clear();
      continue;
    }
    folders.push_back(comparable_folder(
        Path(std::string(PyBytes_AS_STRING(encoded.get()),
                         static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.get()))))));
  }
  return folders;
}

// What a context's search path lets this finder answer.
struct SearchScope {
  bool reaches_index = true;
  // Folders CPython's path finder lists distributions of.
  std::vector<Path> path_finder_folders;
};

PyResult<SearchScope> search_scope(const PythonResourcesState& resources, PyObject* path) {
  auto sys = calls::import("sys");
  if (!sys) return error_of(sys);
  auto sys_path = attribute(sys->get(), "path");
  if (!sys_path) return error_of(sys_path);
  auto meta_path = attribute(sys->get(), "meta_path");
  if (!meta_path) return error_of(meta_path);
  auto machinery = calls::import("importlib.machinery");
  if (!machinery) return error_of(machinery);
  auto path_finder = attribute(machinery->get(), "PathFinder");
  if (!path_finder) return error_of(path_finder);
  Ref entries = Ref::steal(PySequence_List(path));
  if (!entries) return py::fetch_error();
  auto folders = search_path_folders(entries.get());
  if (!folders) return error_of(folders);

  SearchScope scope;
  int path_finder_used = PySequence_Contains(meta_path->get(), path_finder->get());
  if (path_finder_used < 0) return py::fetch_error();
  if (path_finder_used == 1) scope.path_finder_folders = *folders;
  if (path == sys_path->get()) return scope;
  int same = PyObject_RichCompareBool(entries.get(), sys_path->get(), Py_EQ);
  if (same < 0) return py::fetch_error();
  if (same == 1) return scope;
  scope.reaches_index = std::ranges::any_of(*folders, [&](const Path& folder) {
    return is_at_or_below(folder.native(), resources.current_exe()) ||
           is_at_or_below(folder.native(), resources.origin());
  });
  return scope;
}

// Whether the path finder lists this record's distribution itself: all its
// metadata are files, in a metadata folder (*.dist-info, *.egg-info) inside
// one of the path finder's folders.
bool listed_by_path_finder(const PythonResourcesState& resources, const PackedResource& record,
                           const SearchScope& scope) {
  if (record.in_memory_distribution_resources) return false;
  std::optional<Path> folder = metadata_folder(resources, record);
  if (!folder) return false;
  const std::string name = folder->filename().native();
  if (!name.ends_with(".dist-info") && !name.ends_with(".egg-info")) return false;
  const Path base = comparable_folder(folder->parent_path());
  return std::ranges::find(scope.path_finder_folders, base) != scope.path_finder_folders.end();
}

constexpr const char* kDistributionDoc =
    "A importlib.metadata.Distribution allowing access to package distribution data.";

// The class of the distributions handed out: RavevavoDistribution first,
// then importlib.metadata.Distribution, under the first one's name, so that
// callers' isinstance checks against either hold. Made once per finder
// state, when importlib.metadata is in use anyway.
PyResult<PyTypeObject*> distribution_class(FinderState& state) {
  if (!state.distribution_class) {
    auto metadata = calls::import("importlib.metadata");
    if (!metadata) return error_of(metadata);
    auto base = attribute(metadata->get(), "Distribution");
    if (!base) return error_of(base);
    auto* native = reinterpret_cast<PyObject*>(py::type_of<RavevavoDistribution>());
    Ref name = Ref::steal(PyUnicode_FromString("RavevavoDistribution"));
    Ref bases = Ref::steal(PyTuple_Pack(2, native, base->get()));
    Ref members = Ref::steal(
        Py_BuildValue("{s:s,s:s}", "__module__", "vivireve_deredizi", "__doc__", kDistributionDoc));
    if (!name || !bases || !members) return py::fetch_error();
    auto made =
        call(reinterpret_cast<PyObject*>(&PyType_Type), {name.get(), bases.get(), members.get()});
    if (!made) return error_of(made);
    state.distribution_class = std::move(*made);
  }
  return reinterpret_cast<PyTypeObject*>(state.distribution_class.get());
}

} // namespace

PyResult<Ref> finder_distributions(const std::shared_ptr<FinderState>& state,
                                   std::optional<PyObject*> name,
                                   std::optional<PyObject*> search_path) {
  SearchScope scope;
  if (search_path) {
    auto found_scope = search_scope(state->resources_state(), *search_path);
    if (!found_scope) return error_of(found_scope);
    scope = std::move(*found_scope);
  }
  Ref found = Ref::steal(PyList_New(0));
  if (!found) return py::fetch_error();
  if (!scope.reaches_index) return found;
  // Names first: matching calls str methods, which must not run while the
  // index is being walked.
  const PythonResourcesState& resources = state->resources_state();
  std::vector<std::string> names;
  for (const auto& [key, record] : resources.resources()) {
    if (is_distribution_record(record) && !listed_by_path_finder(resources, record, scope)) {
      names.emplace_back(key);
    }
  }
  for (std::string& package : names) {
    if (name) {
      auto matches = distribution_name_matches(package, *name);
      if (!matches) return error_of(matches);
      if (!*matches) continue;
    }
    auto type = distribution_class(*state);
    if (!type) return error_of(type);
    auto distribution = py::new_object_of_subtype<RavevavoDistribution>(
        *type, RavevavoDistribution{state, std::move(package)});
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
  }
  if (!*bytes) {
    // A metadata folder without its file parses as an empty message there.
    if (!has_file_backed_metadata(state.resources_state(), package)) {
      return py::raise(PyExc_OSError, "package metadata not found");
    }
    auto empty = py::checked(PyBytes_FromStringAndSize(nullptr, 0));
    if (!empty) return empty;
    bytes = std::optional<Ref>(std::move(*empty));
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
  static py::ClassSpec spec = [] {
    py::ClassSpec made = py::make_class_spec<RavevavoDistribution>(
        "RavevavoDistribution", "vivireve_deredizi.RavevavoDistribution", kDistributionDoc, methods,
        attributes);
    made.subclassable = true; // see distribution_class
    return made;
  }();
  return spec;
}

} // namespace vivireve::importer
