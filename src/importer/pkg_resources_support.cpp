#include "importer/pkg_resources_support.h"

#include "binding/calls.h"
#include "importer/distribution.h"
#include "importer/module_lookup.h"
#include "importer/path_entry_finder.h"
#include "support/utf8.h"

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

// UTF-8 of a str, each unpaired surrogate written as U+FFFD.
std::string lossy_utf8(PyObject* text) {
  std::string out;
  const Py_ssize_t length = PyUnicode_GetLength(text);
  for (Py_ssize_t i = 0; i < length; ++i) {
    Py_UCS4 c = PyUnicode_ReadChar(text, i);
    if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
    append_utf8(out, c);
  }
  return out;
}

PyResult<Ref> raise_none(PyObject* type) {
  PyErr_SetNone(type);
  return py::fetch_error();
}

// ---------------------------------------------------------------- provider

PyResult<RavevavoPkgResourcesProvider> provider_new(PyObject* module) {
  auto loader = attribute(module, "__loader__");
  if (!loader) return error_of(loader);
  auto package = attribute(module, "__package__");
  if (!package) return error_of(package);
  if (Py_TYPE(loader->get()) != py::type_of<RavevavoFinder>()) {
    return py::raise(PyExc_TypeError, "__loader__ is not an RavevavoFinder");
  }
  std::shared_ptr<FinderState> state = py::check_borrow<RavevavoFinder>(loader->get())->state;
  Ref text = Ref::steal(PyObject_Str(package->get()));
  if (!text) return py::fetch_error(); // what __str__ raised, as it raised it
  return RavevavoPkgResourcesProvider{std::move(state), lossy_utf8(text.get())};
}

bool has_metadata(RavevavoPkgResourcesProvider& self, std::string_view name) {
  auto file = read_distribution_file(self.state->resources_state(), self.package, name);
  return file && file->has_value(); // an unreadable file counts as absent
}

PyResult<Ref> get_metadata(RavevavoPkgResourcesProvider& self, std::string_view name) {
  auto file = read_distribution_file(self.state->resources_state(), self.package, name);
  if (!file) return py::raise(PyExc_OSError, "error obtaining metadata: " + file.error().message());
  if (!*file) return py::raise(PyExc_OSError, "metadata does not exist");
  packed::ByteView bytes = (*file)->bytes();
  const char* data = reinterpret_cast<const char*>(bytes.data());
  const auto size = static_cast<Py_ssize_t>(bytes.size());
  Ref text = Ref::steal(PyUnicode_DecodeUTF8(data, size, "strict"));
  if (text) return text;
  if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) return py::fetch_error();
  py::PyError decode_error = py::PyError::fetch();
  Py_ssize_t start = 0;
  Py_ssize_t end = size;
  PyUnicodeDecodeError_GetStart(decode_error.value(), &start);
  PyUnicodeDecodeError_GetEnd(decode_error.value(), &end);
  PyErr_Clear();
  Ref error = Ref::steal(
      PyUnicodeDecodeError_Create("utf-8", data, size, start, end, "metadata is not UTF-8"));
  if (!error) return py::fetch_error();
  PyErr_SetObject(PyExc_UnicodeDecodeError, error.get());
  return py::fetch_error();
}

PyResult<Ref> get_metadata_lines(RavevavoPkgResourcesProvider& self, std::string_view name) {
  auto text = get_metadata(self, name);
  if (!text) return text;
  auto pkg_resources = calls::import("pkg_resources");
  if (!pkg_resources) return pkg_resources;
  return call_method(pkg_resources->get(), "yield_lines", {text->get()});
}

bool metadata_isdir(RavevavoPkgResourcesProvider& self, std::string_view name) {
  return distribution_resource_is_dir(self.state->resources_state(), self.package, name);
}

std::vector<std::string> metadata_listdir(RavevavoPkgResourcesProvider& self,
                                          std::string_view name) {
  return list_distribution_resource_dir(self.state->resources_state(), self.package, name);
}

PyResult<Ref> run_script(RavevavoPkgResourcesProvider&, PyObject*, PyObject*) {
  return raise_none(PyExc_NotImplementedError);
}

PyResult<Ref> get_resource_filename(RavevavoPkgResourcesProvider&, PyObject*, PyObject*) {
  return raise_none(PyExc_NotImplementedError);
}

PyResult<Ref> get_resource_stream(RavevavoPkgResourcesProvider& self, PyObject*,
                                  std::string_view resource_name) {
  std::shared_ptr<FinderState> state = self.state;
  auto stream = open_package_resource(state->resources_state(), self.package, resource_name);
  if (!stream) return error_of(stream);
  if (!*stream) return py::raise(PyExc_OSError, "resource does not exist");
  return std::move(**stream);
}

PyResult<Ref> get_resource_string(RavevavoPkgResourcesProvider& self, PyObject* manager,
                                  std::string_view resource_name) {
  auto stream = get_resource_stream(self, manager, resource_name);
  if (!stream) return stream;
  return calls::read_and_close(std::move(*stream));
}

// A folder of the package's data exists as a file does: pkg_resources asks
// this for both (resource_exists).
bool has_resource(RavevavoPkgResourcesProvider& self, std::string_view resource_name) {
  std::shared_ptr<FinderState> state = self.state;
  if (package_resource_is_dir(state->resources_state(), self.package, resource_name)) return true;
  auto stream = open_package_resource(state->resources_state(), self.package, resource_name);
  if (!stream || !*stream) return false; // an error is an answer of "no"
  if (!call_method((*stream)->get(), "close", {})) PyErr_Clear();
  return true;
}

bool resource_isdir(RavevavoPkgResourcesProvider& self, std::string_view resource_name) {
  return package_resource_is_dir(self.state->resources_state(), self.package, resource_name);
}

std::vector<std::string> resource_listdir(RavevavoPkgResourcesProvider& self,
                                          std::string_view resource_name) {
  return list_package_resource_dir(self.state->resources_state(), self.package, resource_name);
}

// ---------------------------------------------------------------- distributions

// The distribution of package `package` as pkg_resources describes one
// found on a search path entry: located at the entry (`path_item`), with a
// dist-info's dependencies read from its METADATA (DistInfoDistribution)
// and an egg-info's from requires.txt (Distribution).
PyResult<Ref> build_distribution(const std::shared_ptr<FinderState>& state, PyObject* pkg_resources,
                                 PyObject* path_item, const std::string& package) {
  auto metadata = distribution_metadata(*state, package);
  if (!metadata) return metadata;
  auto name = py::checked(PyMapping_GetItemString(metadata->get(), "Name"));
  if (!name) return name;
  // An empty message (its METADATA file beside the executable is gone)
  // names no project to add: unreadable metadata, which the caller skips.
  if (name->get() == Py_None) return py::raise(PyExc_OSError, "package metadata not found");
  auto version = py::checked(PyMapping_GetItemString(metadata->get(), "Version"));
  if (!version) return version;
  auto dist_info = read_distribution_file(state->resources_state(), package, "METADATA");
  const bool is_dist_info = dist_info && dist_info->has_value();
  auto distribution_type =
      attribute(pkg_resources, is_dist_info ? "DistInfoDistribution" : "Distribution");
  if (!distribution_type) return distribution_type;
  auto precedence = attribute(pkg_resources, "DEVELOP_DIST");
  if (!precedence) return precedence;
  auto provider = py::new_object(RavevavoPkgResourcesProvider{state, package});
  if (!provider) return provider;
  Ref keywords = Ref::steal(PyDict_New());
  if (!keywords) return py::fetch_error();
  const std::array<std::pair<const char*, PyObject*>, 5> items = {{
      {"location", path_item},
      {"metadata", provider->get()},
      {"project_name", name->get()},
      {"version", version->get()},
      {"precedence", precedence->get()},
  }};
  for (const auto& [key, value] : items) {
    if (PyDict_SetItemString(keywords.get(), key, value) != 0) return py::fetch_error();
  }
  return call(distribution_type->get(), {}, keywords.get());
}

// The package whose search location lists the distribution record `name`:
// the longest dotted prefix of it that names a package with code, or nothing
// for a distribution of the top level. A distribution's own name may hold
// dots ("zz.dotted") that separate no packages; the collector's parent
// records of such a name ("zz") hold no code.
std::optional<std::string_view> containing_package(const FinderState& state,
                                                   std::string_view name) {
  for (std::size_t dot = name.rfind('.'); dot != std::string_view::npos && dot > 0;
       dot = name.rfind('.', dot - 1)) {
    const std::string_view prefix = name.substr(0, dot);
    const PackedResource* record = state.resources_state().find(prefix);
    if (record != nullptr && record->is_module && record->is_package &&
        has_code_for_level(*record, state.optimize_level)) {
      return prefix;
    }
  }
  return std::nullopt;
}

bool is_candidate(const FinderState& state, std::string_view name,
                  const std::optional<std::string>& package, bool only) {
  const std::optional<std::string_view> container = containing_package(state, name);
  if (!package) return !only || !container;
  if (!container) return false;
  if (only) return *container == *package;
  return container->starts_with(*package) &&
         (container->size() == package->size() || (*container)[package->size()] == '.');
}

PyResult<Ref> pkg_resources_find_distributions(PyObject* importer, PyObject* path_item,
                                               std::optional<bool> only) {
  if (!PyUnicode_Check(path_item)) {
    return std::unexpected(
        py::argument_error("path_item", py::conversion_error(path_item, "PyString")));
  }
  if (Py_TYPE(importer) != py::type_of<RavevavoPathEntryFinder>()) {
    return py::checked(PyList_New(0));
  }
  auto entry_finder = py::check_borrow<RavevavoPathEntryFinder>(importer);
  int same = PyObject_RichCompareBool(path_item, entry_finder->source_path.get(), Py_EQ);
  if (same < 0) return py::fetch_error();
  if (same == 0) return py::checked(PyList_New(0));
  std::shared_ptr<FinderState> state =
      py::check_borrow<RavevavoFinder>(entry_finder->finder.get())->state;
  const std::optional<std::string> package = entry_finder->target_package;
  auto location = py::to_python(lossy_utf8(path_item));
  if (!location) return location;

  auto pkg_resources = calls::import("pkg_resources");
  if (!pkg_resources) return pkg_resources;

  // Names first: the filter looks records up, which must not run while the
  // index is being walked.
  std::vector<std::string> candidates;
  for (const auto& [name, record] : state->resources_state().resources()) {
    if (is_distribution_record(record)) candidates.emplace_back(name);
  }
  std::erase_if(candidates, [&](const std::string& name) {
    return !is_candidate(*state, name, package, only.value_or(false));
  });
  std::sort(candidates.begin(), candidates.end());
  Ref found = Ref::steal(PyList_New(0));
  if (!found) return py::fetch_error();
  for (const std::string& candidate : candidates) {
    auto distribution = build_distribution(state, pkg_resources->get(), location->get(), candidate);
    if (!distribution) {
      // A package whose metadata cannot be read is left out, as pkg_resources
      // leaves out a folder it cannot list; every other error is the caller's.
      if (!distribution.error().matches(PyExc_OSError)) return distribution;
      continue;
    }
    if (PyList_Append(found.get(), distribution->get()) != 0) return py::fetch_error();
  }
  return call_method(found.get(), "__iter__", {});
}

// Adds the top-level distributions of every installed finder to the
// working set `working_set` under the executable's path, as the set would
// have found them on a search path entry had the finder been registered
// before it was built. Its callbacks are held back meanwhile: the master
// set's would put the executable on sys.path, which the finder needs not.
PyResult<void> add_finder_distributions(PyObject* working_set) {
  auto sys = calls::import("sys");
  if (!sys) return error_of(sys);
  auto meta_path = attribute(sys->get(), "meta_path");
  if (!meta_path) return error_of(meta_path);
  Ref finders = Ref::steal(PySequence_List(meta_path->get()));
  if (!finders) return py::fetch_error();
  auto callbacks = attribute(working_set, "callbacks");
  if (!callbacks) return error_of(callbacks);
  Ref none_yet = Ref::steal(PyList_New(0));
  if (!none_yet || PyObject_SetAttrString(working_set, "callbacks", none_yet.get()) != 0) {
    return py::fetch_error();
  }
  PyResult<void> added = {};
  for (Py_ssize_t i = 0; added && i < PyList_GET_SIZE(finders.get()); ++i) {
    PyObject* finder = PyList_GET_ITEM(finders.get(), i);
    if (!is_finder_object(finder)) continue;
    added = [&]() -> PyResult<void> {
      auto base = attribute(finder, "path_hook_base_str");
      if (!base) return error_of(base);
      auto entry_finder = call_method(finder, "path_hook", {base->get()});
      if (!entry_finder) return error_of(entry_finder);
      auto found = pkg_resources_find_distributions(entry_finder->get(), base->get(), true);
      if (!found) return error_of(found);
      while (Ref distribution = Ref::steal(PyIter_Next(found->get()))) {
        auto done = call_method(working_set, "add", {distribution.get(), base->get()});
        if (!done) return error_of(done);
      }
      if (PyErr_Occurred() != nullptr) return py::fetch_error();
      return {};
    }();
  }
  const bool restored = PyObject_SetAttrString(working_set, "callbacks", callbacks->get()) == 0;
  if (!added) {
    if (!restored) PyErr_Clear(); // the failure of the adding is the one reported
    return added;
  }
  if (!restored) return py::fetch_error();
  return {};
}

PyResult<void> register_pkg_resources() {
  auto pkg_resources = calls::import("pkg_resources");
  if (!pkg_resources) return error_of(pkg_resources);
  return register_with_pkg_resources(pkg_resources->get());
}

// ---------------------------------------------------------------- tables

constexpr std::array<py::Param, 1> provider_new_params = {{{"module"}}};
constexpr py::CallSignature provider_new_sig = {"RavevavoPkgResourcesProvider", "__new__",
                                                provider_new_params};
constexpr const char* kProvider = "RavevavoPkgResourcesProvider";
constexpr std::array<py::Param, 1> name_params = {{{"name"}}};
constexpr std::array<py::Param, 1> resource_params = {{{"resource_name"}}};
constexpr std::array<py::Param, 2> script_params = {{{"script_name"}, {"namespace"}}};
constexpr std::array<py::Param, 2> manager_params = {{{"manager"}, {"resource_name"}}};
constexpr py::CallSignature has_metadata_sig = {kProvider, "has_metadata", name_params};
constexpr py::CallSignature get_metadata_sig = {kProvider, "get_metadata", name_params};
constexpr py::CallSignature get_metadata_lines_sig = {kProvider, "get_metadata_lines", name_params};
constexpr py::CallSignature metadata_isdir_sig = {kProvider, "metadata_isdir", name_params};
constexpr py::CallSignature metadata_listdir_sig = {kProvider, "metadata_listdir", name_params};
constexpr py::CallSignature run_script_sig = {kProvider, "run_script", script_params};
constexpr py::CallSignature get_resource_filename_sig = {kProvider, "get_resource_filename",
                                                         manager_params};
constexpr py::CallSignature get_resource_stream_sig = {kProvider, "get_resource_stream",
                                                       manager_params};
constexpr py::CallSignature get_resource_string_sig = {kProvider, "get_resource_string",
                                                       manager_params};
constexpr py::CallSignature has_resource_sig = {kProvider, "has_resource", resource_params};
constexpr py::CallSignature resource_isdir_sig = {kProvider, "resource_isdir", resource_params};
constexpr py::CallSignature resource_listdir_sig = {kProvider, "resource_listdir", resource_params};
constexpr int kFastcall = METH_FASTCALL | METH_KEYWORDS;

template <auto Op, const py::CallSignature* Sig> PyMethodDef row(const char* name) {
  return {name, py::as_method_pointer<py::method_fastcall<Op, Sig>>(), kFastcall, ""};
}

PyMethodDef provider_methods[] = {
    row<has_metadata, &has_metadata_sig>("has_metadata"),
    row<get_metadata, &get_metadata_sig>("get_metadata"),
    row<get_metadata_lines, &get_metadata_lines_sig>("get_metadata_lines"),
    row<metadata_isdir, &metadata_isdir_sig>("metadata_isdir"),
    row<metadata_listdir, &metadata_listdir_sig>("metadata_listdir"),
    row<run_script, &run_script_sig>("run_script"),
    row<get_resource_filename, &get_resource_filename_sig>("get_resource_filename"),
    row<get_resource_stream, &get_resource_stream_sig>("get_resource_stream"),
    row<get_resource_string, &get_resource_string_sig>("get_resource_string"),
    row<has_resource, &has_resource_sig>("has_resource"),
    row<resource_isdir, &resource_isdir_sig>("resource_isdir"),
    row<resource_listdir, &resource_listdir_sig>("resource_listdir"),
    {nullptr, nullptr, 0, nullptr},
};

constexpr std::array<py::Param, 3> find_distributions_params = {
    {{"importer"}, {"path_item"}, {"only", false}}};
constexpr py::CallSignature find_distributions_sig = {nullptr, "pkg_resources_find_distributions",
                                                      find_distributions_params};
constexpr py::CallSignature register_sig = {nullptr, "register_pkg_resources", {}};

// The row the registered distribution finder is made from; CPython keeps a
// pointer to it in the function object.
PyMethodDef& find_distributions_row() {
  static PyMethodDef row = pkg_resources_find_distributions_method();
  return row;
}

} // namespace

PyMethodDef pkg_resources_find_distributions_method() {
  return {"pkg_resources_find_distributions",
          py::as_method_pointer<
              py::function_fastcall<pkg_resources_find_distributions, &find_distributions_sig>>(),
          kFastcall, "pkg_resources distribution finder for sys.path items."};
}

PyMethodDef register_pkg_resources_method() {
  return {"register_pkg_resources",
          py::as_method_pointer<py::function_fastcall<register_pkg_resources, &register_sig>>(),
          kFastcall, ""};
}

PyResult<void> register_with_pkg_resources(PyObject* pkg_resources) {
  auto finder_function =
      py::checked(PyCFunction_NewEx(&find_distributions_row(), nullptr, nullptr));
  if (!finder_function) return error_of(finder_function);
  auto* entry_finder_type = reinterpret_cast<PyObject*>(py::type_of<RavevavoPathEntryFinder>());
  auto registered =
      call_method(pkg_resources, "register_finder", {entry_finder_type, finder_function->get()});
  if (!registered) return error_of(registered);
  auto* finder_type = reinterpret_cast<PyObject*>(py::type_of<RavevavoFinder>());
  auto* provider_type = reinterpret_cast<PyObject*>(py::type_of<RavevavoPkgResourcesProvider>());
  auto loader_registered =
      call_method(pkg_resources, "register_loader_type", {finder_type, provider_type});
  if (!loader_registered) return error_of(loader_registered);
  // The master working set was built by the module's body, before this
  // registration; a pkg_resources without one has nothing to add to.
  Ref working_set = Ref::steal(PyObject_GetAttrString(pkg_resources, "working_set"));
  if (!working_set) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return py::fetch_error();
    PyErr_Clear();
    return {};
  }
  return add_finder_distributions(working_set.get());
}

py::ClassSpec& RavevavoPkgResourcesProvider::class_spec() {
  static py::ClassSpec spec = py::make_class_spec<RavevavoPkgResourcesProvider>(
      kProvider, "vivireve_deredizi.RavevavoPkgResourcesProvider", "", provider_methods, nullptr,
      py::constructor<RavevavoPkgResourcesProvider, provider_new, &provider_new_sig>);
  return spec;
}

} // namespace vivireve::importer
