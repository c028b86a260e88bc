#include "packaging/resource_collector.h"

#include "binding/conversions.h"
#include "packaging/ravevavize.h"
#include "packaging/ravevavo_resource.h"
#include "packaging/typed_values.h"

#include <array>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vivireve::packaging {
namespace {

using py::error_of;
using py::PyResult;
using py::Ref;

std::unexpected<py::PyError> value_error(const Error& error, std::string_view prefix = {}) {
  return py::raise(PyExc_ValueError, std::string(prefix) + error.full_report());
}

using py::bytes_object;

// ------------------------------------------------------------ construction

PyResult<RavevavoResourceCollector> collector_new(std::vector<std::string> allowed_locations) {
  ResourceCollectionState state;
  for (const std::string& text : allowed_locations) {
    auto location = parse_location(text);
    if (!location) return py::raise(PyExc_ValueError, location.error().message());
    state.allowed_locations.push_back(*location);
  }
  return RavevavoResourceCollector{BorrowCell<ResourceCollectionState>(std::move(state))};
}

std::vector<std::string> allowed_locations_get(RavevavoResourceCollector& self) {
  auto state = self.state.read();
  std::vector<std::string> texts;
  for (const StorageLocation location : state->allowed_locations)
    texts.emplace_back(location_text(location));
  return texts;
}

std::string_view representation(RavevavoResourceCollector& /*self*/) {
  return "<RavevavoResourceCollector>";
}

// ------------------------------------------------------------ adding

// Collects the record of typed value T held by `resource`.
template <class T, auto Collect>
PyResult<Status> collect_typed(ResourceCollectionState& state, PyObject* resource,
                               const ResourcePlacement& placement) {
  auto held = py::class_argument<T>(resource);
  if (!held) return error_of(held);
  auto item = (*held)->item.read();
  return Collect(state, *item, placement);
}

PyResult<Status> collect_extension(ResourceCollectionState& state, PyObject* resource,
                                   const ResourcePlacement& placement) {
  auto held = py::class_argument<PythonExtensionModule>(resource);
  if (!held) return error_of(held);
  auto item = (*held)->item.read();
  if (placement.location() == StorageLocation::InMemory && !item->shared_library) {
    return py::raise(PyExc_ValueError, "PythonExtensionModule lacks a shared library");
  }
  return collect_extension_module(state, *item, placement);
}

using Collector = PyResult<Status> (*)(ResourceCollectionState&, PyObject*,
                                       const ResourcePlacement&);

struct TypedCollector {
  std::string_view qualified_name;
  Collector collect;
};

constexpr std::array<TypedCollector, 5> typed_collectors = {{
    {"PythonModuleSource", collect_typed<PythonModuleSource, collect_module_source>},
    {"PythonModuleBytecode", collect_typed<PythonModuleBytecode, collect_module_bytecode>},
    {"PythonPackageResource", collect_typed<PythonPackageResource, collect_package_data>},
    {"PythonPackageDistributionResource",
     collect_typed<PythonPackageDistributionResource, collect_distribution_file>},
    {"PythonExtensionModule", collect_extension},
}};

PyResult<std::string> text_of(PyObject* object) {
  auto text = py::ArgConverter<std::string_view>::convert(object);
  if (!text) return error_of(text);
  return std::string(*text);
}

PyResult<void> add(RavevavoResourceCollector& self, PyObject* resource,
                   const ResourcePlacement& placement) {
  auto state = self.state.write();
  auto repr = py::checked(PyObject_Repr(resource));
  if (!repr) return error_of(repr);
  auto repr_text = text_of(repr->get());
  if (!repr_text) return error_of(repr_text);
  auto qualname = py::checked(
      PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(resource)), "__qualname__"));
  if (!qualname) return error_of(qualname);
  auto type_name = text_of(qualname->get());
  if (!type_name) return error_of(type_name);

  const auto* chosen =
      std::ranges::find(typed_collectors, *type_name, &TypedCollector::qualified_name);
  if (chosen == typed_collectors.end()) {
    return py::raise(PyExc_TypeError, "cannot operate on " + *type_name + " values");
  }
  auto collected = chosen->collect(*state, resource, placement);
  if (!collected) return error_of(collected);
  if (!*collected)
    return value_error(std::move(collected->error()).context("adding " + *repr_text));
  return {};
}

PyResult<void> add_in_memory(RavevavoResourceCollector& self, PyObject* resource) {
  return add(self, resource, ResourcePlacement::in_memory());
}

PyResult<void> add_filesystem_relative(RavevavoResourceCollector& self, std::string_view prefix,
                                       PyObject* resource) {
  return add(self, resource, ResourcePlacement::filesystem_relative(std::string(prefix)));
}

// ------------------------------------------------------------ ravevavize

// A tempfile.TemporaryDirectory for one call, removed when this goes. A
// failure to remove it is reported as unraisable and changes nothing else.
class TemporaryDirectory {
public:
  static PyResult<TemporaryDirectory> make() {
    auto tempfile = py::checked(PyImport_ImportModule("tempfile"));
    if (!tempfile) return error_of(tempfile);
    auto directory =
        py::checked(PyObject_CallMethod(tempfile->get(), "TemporaryDirectory", nullptr));
    if (!directory) return error_of(directory);
    auto cleanup = py::checked(PyObject_GetAttrString(directory->get(), "cleanup"));
    if (!cleanup) return error_of(cleanup);
    TemporaryDirectory made(std::move(*cleanup));
    auto name = py::checked(PyObject_GetAttrString(directory->get(), "name"));
    if (!name) return error_of(name);
    auto path = py::path_from_python(name->get());
    if (!path) return error_of(path);
    made.path_ = std::move(*path);
    return made;
  }

  TemporaryDirectory(TemporaryDirectory&&) noexcept = default;
  TemporaryDirectory& operator=(TemporaryDirectory&&) = delete;
  ~TemporaryDirectory() {
    if (!cleanup_ || py::thread_ending()) return;
    py::ErrorScope pending; // an error on its way out stays pending as it was
    Ref done = Ref::steal(PyObject_CallNoArgs(cleanup_.get()));
    if (!done) PyErr_WriteUnraisable(cleanup_.get());
  }

  const NativePath& path() const { return path_; }

private:
  explicit TemporaryDirectory(Ref cleanup) : cleanup_(std::move(cleanup)) {}
  Ref cleanup_;
  NativePath path_;
};

// The interpreter to start: python_exe, or sys.executable.
PyResult<NativePath> compiler_program(std::optional<PyObject*> python_exe) {
  Ref given;
  if (python_exe && *python_exe != Py_None) {
    given = Ref::borrow(*python_exe);
  } else {
    auto sys = py::checked(PyImport_ImportModule("sys"));
    if (!sys) return error_of(sys);
    auto executable = py::checked(PyObject_GetAttrString(sys->get(), "executable"));
    if (!executable) return error_of(executable);
    given = std::move(*executable);
  }
  return py::path_from_python(given.get());
}

// The records own every value already (nothing borrows from a blob), so
// each moves into its object without another copy.
PyResult<Ref> resources_list(std::map<std::string, packed::PackedResource>& records) {
  auto list = py::checked(PyList_New(0));
  if (!list) return list;
  for (auto& [name, record] : records) {
    auto object = new_ravevavo_resource_object(std::move(record));
    if (!object) return object;
    if (PyList_Append(list->get(), object->get()) != 0) return py::fetch_error();
  }
  return list;
}

PyResult<Ref> file_tuple(const FileToInstall& file) {
  auto path = py::to_pathlib_path(file.relative_path);
  if (!path) return path;
  auto content = resolve_file_content(file.content);
  if (!content) return py::raise(PyExc_ValueError, content.error().message());
  auto bytes = bytes_object(*content);
  if (!bytes) return bytes;
  return py::checked(
      PyTuple_Pack(3, path->get(), bytes->get(), file.executable ? Py_True : Py_False));
}

PyResult<Ref> files_list(const std::vector<FileToInstall>& files) {
  auto list = py::checked(PyList_New(0));
  if (!list) return list;
  for (const FileToInstall& file : files) {
    auto tuple = file_tuple(file);
    if (!tuple) return tuple;
    if (PyList_Append(list->get(), tuple->get()) != 0) return py::fetch_error();
  }
  return list;
}

// Runs the interpreter's signal handlers while the host waits for the child.
// An exception one raises (KeyboardInterrupt for Ctrl-C) ends the wait and is
// kept here, to be raised in place of the error the wait returns.
class SignalWatch {
public:
  platform::InterruptCheck check() {
    return [this]() -> Status {
      if (PyErr_CheckSignals() == 0) return {};
      raised_ = py::PyError::fetch();
      return fail("interrupted by a signal");
    };
  }
  std::optional<py::PyError>& raised() { return raised_; }

private:
  std::optional<py::PyError> raised_;
};

// The running interpreter's magic number, which the child's must match.
PyResult<std::uint32_t> running_magic_number() {
  const long magic = PyImport_GetMagicNumber();
  if (magic == -1 && PyErr_Occurred() != nullptr) return py::fetch_error();
  return static_cast<std::uint32_t>(magic);
}

// Compiles the collection with a child interpreter that lives for this call
// only; the GIL stays held while the child works, and signals are handled
// while the host waits for it.
PyResult<Ref> ravevavize(RavevavoResourceCollector& self, std::optional<PyObject*> python_exe) {
  auto program = compiler_program(python_exe);
  if (!program) return error_of(program);
  auto magic = running_magic_number();
  if (!magic) return error_of(magic);
  auto folder = TemporaryDirectory::make();
  if (!folder) return error_of(folder);
  auto state = self.state.read();

  SignalWatch signals;
  auto compiler = start_bytecode_compiler(*program, folder->path(), {},
                                          CompilerChecks{signals.check(), *magic});
  if (!compiler) {
    if (signals.raised()) return std::unexpected(std::move(*signals.raised()));
    return value_error(compiler.error(), "error constructing bytecode compiler: ");
  }
  auto compiled = compile_collection(*state, **compiler);
  if (!compiled) {
    if (signals.raised()) return std::unexpected(std::move(*signals.raised()));
    return value_error(std::move(compiled.error()).context("compiling resources"),
                       "error ravevavizing: ");
  }
  auto resources = resources_list(compiled->records);
  if (!resources) return resources;
  auto files = files_list(compiled->files);
  if (!files) return files;
  return py::checked(PyTuple_Pack(2, resources->get(), files->get()));
}

// ------------------------------------------------------------ tables

constexpr std::array<py::Param, 1> new_params = {{{"allowed_locations"}}};
constexpr py::CallSignature new_sig = {"RavevavoResourceCollector", "__new__", new_params};
constexpr std::array<py::Param, 1> resource_params = {{{"resource"}}};
constexpr py::CallSignature add_in_memory_sig = {"RavevavoResourceCollector", "add_in_memory",
                                                 resource_params};
constexpr std::array<py::Param, 2> relative_params = {{{"prefix"}, {"resource"}}};
constexpr py::CallSignature add_relative_sig = {"RavevavoResourceCollector",
                                                "add_filesystem_relative", relative_params};
constexpr std::array<py::Param, 1> ravevavize_params = {{{"python_exe", false}}};
constexpr py::CallSignature ravevavize_sig = {"RavevavoResourceCollector", "ravevavize",
                                              ravevavize_params};

constexpr int kFastcall = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef collector_methods[] = {
    {"add_in_memory",
     py::as_method_pointer<py::method_fastcall<add_in_memory, &add_in_memory_sig>>(), kFastcall,
     ""},
    {"add_filesystem_relative",
     py::as_method_pointer<py::method_fastcall<add_filesystem_relative, &add_relative_sig>>(),
     kFastcall, ""},
    {"ravevavize", py::as_method_pointer<py::method_fastcall<ravevavize, &ravevavize_sig>>(),
     kFastcall, ""},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef collector_attributes[] = {
    {"allowed_locations", py::getter<allowed_locations_get>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

} // namespace

py::ClassSpec& RavevavoResourceCollector::class_spec() {
  static py::ClassSpec spec = py::make_class_spec<RavevavoResourceCollector>(
      "RavevavoResourceCollector", "vivireve_deredizi.RavevavoResourceCollector", "",
      collector_methods, collector_attributes,
      py::constructor<RavevavoResourceCollector, collector_new, &new_sig>,
      py::representation<representation>);
  return spec;
}

} // namespace vivireve::packaging
