#include "importer/module.h"

#include "binding/calls.h"
#include "binding/class_frame.h"
#include "binding/conversions.h"
#include "importer/distribution.h"
#include "importer/finder.h"
#include "importer/path_entry_finder.h"
#include "importer/pkg_resources_support.h"
#include "importer/resource_reader.h"
#include "packaging/ravevavo_resource.h"
#include "packaging/resource_collector.h"
#include "packaging/resource_scanning.h"
#include "packaging/typed_values.h"

#include <array>
#include <cstdio>

namespace vivireve::importer {
namespace {

using py::PyResult;
using py::Ref;
using py::calls::attribute;
using py::calls::call_method;

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "vivireve_deredizi",
    "A highly-performant importer implemented in C++",
    1, // the one-byte importer state
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// decode_source(io_module, source_bytes): importlib's decode_source, natively.
PyResult<Ref> decode_source(py::ModuleArg io_module, PyObject* source_bytes) {
  auto tokenize = py::calls::import("tokenize");
  if (!tokenize) return tokenize;
  auto bytes_io = call_method(io_module.object, "BytesIO", {source_bytes});
  if (!bytes_io) return bytes_io;
  auto readline = attribute(bytes_io->get(), "readline");
  if (!readline) return readline;
  auto detected = call_method(tokenize->get(), "detect_encoding", {readline->get()});
  if (!detected) return detected;
  auto encoding = py::checked(PySequence_GetItem(detected->get(), 0));
  if (!encoding) return encoding;
  auto decoder = py::checked(
      PyObject_CallMethod(io_module.object, "IncrementalNewlineDecoder", "OO", Py_None, Py_True));
  if (!decoder) return decoder;
  auto text = call_method(source_bytes, "decode", {encoding->get()});
  if (!text) return text;
  return call_method(decoder->get(), "decode", {text->get()});
}

constexpr std::array<py::Param, 2> decode_source_params = {{{"io_module"}, {"source_bytes"}}};
constexpr py::CallSignature decode_source_signature = {nullptr, "decode_source",
                                                       decode_source_params};

// The module functions, in the order they are added. Functions whose
// operations this build does not have yet are absent.
PyMethodDef module_functions[] = {
    pkg_resources_find_distributions_method(),
    packaging::find_resources_in_path_method(),
    {"decode_source",
     py::as_method_pointer<py::function_fastcall<decode_source, &decode_source_signature>>(),
     METH_FASTCALL | METH_KEYWORDS,
     "Decodes source bytes into a str.\n\n"
     "This is effectively importlib._bootstrap_external.decode_source(), done natively."},
    register_pkg_resources_method(),
    {nullptr, nullptr, 0, nullptr},
};

// The classes, in the order they are added: (name, type object accessor).
struct ClassEntry {
  const char* name;
  PyTypeObject* (*type_object)();
};
template <class T> PyTypeObject* type_object_of() {
  return py::type_of<T>();
}
constexpr std::array<ClassEntry, 12> module_classes = {{
    {"RavevavoDistribution", type_object_of<RavevavoDistribution>},
    {"RavevavoFinder", type_object_of<RavevavoFinder>},
    {"RavevavoResource", type_object_of<packaging::RavevavoResource>},
    {"RavevavoResourceCollector", type_object_of<packaging::RavevavoResourceCollector>},
    {"RavevavoResourceReader", type_object_of<RavevavoResourceReader>},
    {"RavevavoPathEntryFinder", type_object_of<RavevavoPathEntryFinder>},
    {"RavevavoPkgResourcesProvider", type_object_of<RavevavoPkgResourcesProvider>},
    {"PythonModuleSource", type_object_of<packaging::PythonModuleSource>},
    {"PythonModuleBytecode", type_object_of<packaging::PythonModuleBytecode>},
    {"PythonPackageResource", type_object_of<packaging::PythonPackageResource>},
    {"PythonPackageDistributionResource",
     type_object_of<packaging::PythonPackageDistributionResource>},
    {"PythonExtensionModule", type_object_of<packaging::PythonExtensionModule>},
}};

// Appends `name` to `all`, the module's __all__, then sets the attribute.
PyResult<void> add_public(PyObject* module, PyObject* all, const char* name, Ref value) {
  auto text = py::checked(PyUnicode_FromString(name));
  if (!text) return std::unexpected(std::move(text.error()));
  if (PyList_Append(all, text->get()) != 0) fatal("could not append __name__ to __all__");
  if (PyObject_SetAttrString(module, name, value.get()) != 0) return py::fetch_error();
  return {};
}

PyResult<void> check_python_version() {
  int major = 0;
  int minor = 0;
  if (std::sscanf(Py_GetVersion(), "%d.%d", &major, &minor) != 2 || major < 3 ||
      (major == 3 && minor < 8)) {
    return py::raise(PyExc_ImportError, "module requires Python 3.8+");
  }
  return {};
}

PyResult<void> populate(PyObject* module) {
  if (auto version = check_python_version(); !version) return version;
  auto state = importer_module_state(module);
  if (!state) return std::unexpected(std::move(state.error()));
  **state = 0;
  Ref name = Ref::steal(PyModule_GetNameObject(module));
  if (!name) return py::fetch_error();
  // Made once and filled as the names are added, not looked up for each.
  auto all = py::checked(PyList_New(0));
  if (!all) return std::unexpected(std::move(all.error()));
  if (PyObject_SetAttrString(module, "__all__", all->get()) != 0) return py::fetch_error();
  for (PyMethodDef* def = module_functions; def->ml_name != nullptr; ++def) {
    auto function = py::checked(PyCMethod_New(def, module, name.get(), nullptr));
    if (!function) return std::unexpected(std::move(function.error()));
    if (auto added = add_public(module, all->get(), def->ml_name, std::move(*function)); !added)
      return added;
  }
  for (const ClassEntry& entry : module_classes) {
    Ref type = Ref::borrow(reinterpret_cast<PyObject*>(entry.type_object()));
    if (auto added = add_public(module, all->get(), entry.name, std::move(type)); !added)
      return added;
  }
  return {};
}

} // namespace

PyResult<std::uint8_t*> importer_module_state(PyObject* module) {
  void* state = PyModule_GetState(module);
  if (state == nullptr) {
    PyErr_Clear();
    return py::raise(PyExc_ValueError, "unable to retrieve module state");
  }
  return static_cast<std::uint8_t*>(state);
}

} // namespace vivireve::importer

extern "C" PyObject* PyInit_vivireve_deredizi(void) {
  using namespace vivireve;
  PyObject* created = PyModule_Create2(&importer::module_definition, 1013);
  if (created == nullptr) return nullptr;
  return py::detail::enter<PyObject*>(nullptr, [&]() -> py::PyResult<PyObject*> {
    py::Ref module = py::Ref::steal(created);
    if (auto populated = importer::populate(module.get()); !populated) {
      return std::unexpected(std::move(populated.error()));
    }
    return module.release();
  });
}
