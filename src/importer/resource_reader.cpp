#include "importer/resource_reader.h"

#include "importer/module_lookup.h"

#include <array>

namespace vivireve::importer {
namespace {

using py::PyResult;
using py::Ref;

std::unexpected<py::PyError> resource_not_found() {
  return py::raise(PyExc_FileNotFoundError, "resource not found");
}

PyResult<Ref> open_resource(RavevavoResourceReader& self, std::string_view resource) {
  // The reader's share keeps the state alive while io runs Python code.
  std::shared_ptr<FinderState> state = self.state;
  auto stream = open_package_resource(state->resources_state(), self.package, resource);
  if (!stream) return std::unexpected(std::move(stream.error()));
  if (!*stream) return resource_not_found();
  return std::move(**stream);
}

PyResult<Ref> resource_path(RavevavoResourceReader&, PyObject* /*resource*/) {
  return py::raise(PyExc_FileNotFoundError, "in-memory resources do not have filesystem paths");
}

PyResult<bool> is_resource(RavevavoResourceReader& self, std::string_view name) {
  if (!has_package_resource(self.state->resources_state(), self.package, name)) {
    return resource_not_found();
  }
  return true;
}

std::vector<std::string> contents(RavevavoResourceReader& self) {
  return package_resource_names(self.state->resources_state(), self.package);
}

constexpr std::array<py::Param, 1> resource_params = {{{"resource"}}};
constexpr std::array<py::Param, 1> name_params = {{{"name"}}};
constexpr py::CallSignature open_resource_sig = {"RavevavoResourceReader", "open_resource",
                                                 resource_params};
constexpr py::CallSignature resource_path_sig = {"RavevavoResourceReader", "resource_path",
                                                 resource_params};
constexpr py::CallSignature is_resource_sig = {"RavevavoResourceReader", "is_resource",
                                               name_params};
constexpr py::CallSignature contents_sig = {"RavevavoResourceReader", "contents", {}};
constexpr int kFastcall = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef methods[] = {
    {"open_resource",
     py::as_method_pointer<py::method_fastcall<open_resource, &open_resource_sig>>(), kFastcall,
     "Returns an opened, file-like object for binary reading of the resource.\n\n"
     "If the resource cannot be found, FileNotFoundError is raised."},
    {"resource_path",
     py::as_method_pointer<py::method_fastcall<resource_path, &resource_path_sig>>(), kFastcall,
     "Returns the file system path to the resource.\n\n"
     "If the resource does not concretely exist on the file system, raise\n"
     "FileNotFoundError."},
    {"is_resource", py::as_method_pointer<py::method_fastcall<is_resource, &is_resource_sig>>(),
     kFastcall,
     "Returns True if the named name is considered a resource. FileNotFoundError\n"
     "is raised if name does not exist."},
    {"contents", py::as_method_pointer<py::method_fastcall<contents, &contents_sig>>(), kFastcall,
     "Returns an iterable of strings over the contents of the package.\n\n"
     "Do note that it is not required that all names returned by the iterator be actual "
     "resources,\n"
     "e.g. it is acceptable to return names for which is_resource() would be false.\n\n"
     "Allowing non-resource names to be returned is to allow for situations where how a "
     "package\n"
     "and its resources are stored are known a priori and the non-resource names would be "
     "useful.\n"
     "For instance, returning subdirectory names is allowed so that when it is known that the\n"
     "package and resources are stored on the file system then those subdirectory names can "
     "be\n"
     "used directly."},
    {nullptr, nullptr, 0, nullptr},
};

} // namespace

py::ClassSpec& RavevavoResourceReader::class_spec() {
  static py::ClassSpec spec = py::make_class_spec<RavevavoResourceReader>(
      "RavevavoResourceReader", "vivireve_deredizi.RavevavoResourceReader",
      "Implements in-memory reading of resource data.\n\n"
      "Implements importlib.abc.ResourceReader.",
      methods, nullptr);
  return spec;
}

} // namespace vivireve::importer
