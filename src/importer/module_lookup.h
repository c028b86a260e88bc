// Looking modules up in the resources state, building their specs and
// delivering their code, and the package-data questions loaders answer.
//
// Every function requires the GIL. A `ModuleEntryRef` is a view into the
// state: it must not be used after any call back into Python, which may
// change the index; the functions here copy what they need first.
#pragma once

#include "binding/error.h"
#include "binding/ref.h"
#include "importer/python_resources.h"

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vivireve::importer {

enum class EntryKind : std::uint8_t { Builtin = 0, Frozen = 1, Extension = 2, PythonModule = 3 };

struct ModuleEntryRef {
  const PackedResource* resource;
  const Path* current_exe;
  const Path* origin;
  EntryKind kind;
  bool is_package;
};

// Whether a module record can produce code at optimisation level `level`.
bool has_code_for_level(const PackedResource& record, std::uint8_t level);

// The importable entry for a dotted name; "<pkg>.__init__" finds "<pkg>".
std::optional<ModuleEntryRef> lookup_module_entry(const PythonResourcesState& state,
                                                  std::string_view name, std::uint8_t level);

// The file a module comes from: its source (python module) or its library
// (extension), joined to the origin. Modules served from memory have none.
std::optional<Path> module_origin_path(const ModuleEntryRef& entry);

// A ModuleSpec for an extension or python-module entry, with `finder` as
// its loader.
py::PyResult<py::Ref> build_module_spec(const ModuleEntryRef& entry, PyObject* module_spec_type,
                                        PyObject* finder, std::uint8_t level);

// Marshalled code for the level: in-memory bytecode, else a bytecode file
// without its 16-byte header, else the source compiled (from its bytes, so
// that no Python code runs). Nothing when the record has neither bytecode
// nor source.
py::PyResult<std::optional<py::Ref>> load_module_bytecode(const ModuleEntryRef& entry,
                                                          std::uint8_t level);

// The source decoded to text by `decode_source`, or nothing without source.
py::PyResult<std::optional<py::Ref>> load_source_text(const ModuleEntryRef& entry,
                                                      PyObject* decode_source, PyObject* io_module);

// get_data: package data named by a path under the executable (in memory)
// or under the origin (files). `path` is the object passed, for errors.
py::PyResult<py::Ref> read_data_by_path(const PythonResourcesState& state, std::string_view text,
                                        PyObject* path);

// A readable binary file object for one package resource, or nothing.
py::PyResult<std::optional<py::Ref>> open_package_resource(const PythonResourcesState& state,
                                                           std::string_view package,
                                                           std::string_view resource);
bool has_package_resource(const PythonResourcesState& state, std::string_view package,
                          std::string_view resource);
// Names of a package's data resources, in memory and on file, sorted.
std::vector<std::string> package_resource_names(const PythonResourcesState& state,
                                                std::string_view package);
bool package_resource_is_dir(const PythonResourcesState& state, std::string_view package,
                             std::string_view name);
// The data resources and folders directly inside one folder of a package,
// sorted, as a folder's listing.
std::vector<std::string> list_package_resource_dir(const PythonResourcesState& state,
                                                   std::string_view package, std::string_view name);

// One file of a distribution's metadata: a view into the index (valid until
// Python code runs) or the bytes read from its file.
struct DistributionFile {
  ByteView in_index;
  std::vector<std::uint8_t> read;
  ByteView bytes() const { return read.empty() ? in_index : ByteView(read); }
};

// A file of the distribution record `package`: nothing when the record or
// the file is unknown, the platform's error when a file cannot be read.
Result<std::optional<DistributionFile>> read_distribution_file(const PythonResourcesState& state,
                                                               std::string_view package,
                                                               std::string_view name);
bool distribution_resource_is_dir(const PythonResourcesState& state, std::string_view package,
                                  std::string_view name);
// The distribution files and folders directly inside one folder, sorted.
std::vector<std::string> list_distribution_resource_dir(const PythonResourcesState& state,
                                                        std::string_view package,
                                                        std::string_view name);

bool is_direct_child(std::string_view name, std::optional<std::string_view> package);

// (name, is_package) tuples of the importable modules directly below
// `package` (top level without one), each name after `prefix`.
py::PyResult<py::Ref> list_module_infos(const PythonResourcesState& state, std::uint8_t level,
                                        std::optional<std::string_view> package,
                                        std::optional<std::string_view> prefix);

// ImportError(message, name): the loader's form for a named module. The
// message may carry bytes that are not UTF-8 (a path, a library name in the
// system's text): they become lone surrogates, as CPython's own loader
// decodes the system's text, and the failure stays an ImportError.
py::PyError import_error(const std::string& message, std::string_view name);

// An exception of `type` built from `args` (a tuple), as the error value.
py::PyError error_with_args(PyObject* type, py::Ref args);

} // namespace vivireve::importer
