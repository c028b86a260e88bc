#include "packaging/resource_scanning.h"

#include "binding/calls.h"
#include "binding/class_frame.h"
#include "binding/conversions.h"
#include "packaging/filesystem_scanning.h"
#include "packaging/typed_values.h"

#include <array>
#include <sys/stat.h>

namespace vivireve::packaging {
namespace {

using py::error_of;
using py::PyResult;
using py::Ref;

// Follows links, as the caller expects of a folder given by a link. A path
// with a NUL byte names nothing the system could open: stat would see only
// the part before the NUL, and scan a folder the caller never named.
bool names_a_folder(const NativePath& path) {
  struct stat info {};
  if (path.native().find('\0') != std::string::npos) return false;
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

PyResult<Ref> not_a_directory(const NativePath& path) {
  auto text = py::path_to_str(path);
  if (!text) return text;
  PyErr_Format(PyExc_ValueError, "path is not a directory: %U", text->get());
  return py::fetch_error();
}

PyResult<std::string> running_cache_tag() {
  auto implementation = py::calls::module_attribute("sys", "implementation");
  if (!implementation) return error_of(implementation);
  auto tag = py::checked(PyObject_GetAttrString(implementation->get(), "cache_tag"));
  if (!tag) return error_of(tag);
  auto text = py::ArgConverter<std::string_view>::convert(tag->get());
  if (!text) return error_of(text);
  return std::string(*text);
}

// The interpreter's own suffix lists, so that extension modules are found by
// whatever suffixes this interpreter loads (".cpython-311-x86_64-linux-gnu.so",
// ".abi3.so", ".so" on Linux).
PyResult<ModuleSuffixes> running_suffixes() {
  ModuleSuffixes suffixes;
  const std::array<std::pair<const char*, std::vector<std::string>*>, 5> lists = {{
      {"SOURCE_SUFFIXES", &suffixes.source},
      {"BYTECODE_SUFFIXES", &suffixes.bytecode},
      {"DEBUG_BYTECODE_SUFFIXES", &suffixes.debug_bytecode},
      {"OPTIMIZED_BYTECODE_SUFFIXES", &suffixes.optimized_bytecode},
      {"EXTENSION_SUFFIXES", &suffixes.extension},
  }};
  for (const auto& [name, list] : lists) {
    auto value = py::calls::module_attribute("importlib.machinery", name);
    if (!value) return error_of(value);
    auto texts = py::text_list_from_python(value->get());
    if (!texts) return error_of(texts);
    *list = std::move(*texts);
  }
  return suffixes;
}

PyResult<Ref> find_resources_in_path(PyObject* path_argument) {
  auto path = py::path_from_python(path_argument);
  if (!path) return error_of(path);
  if (!names_a_folder(*path)) return not_a_directory(*path);
  auto cache_tag = running_cache_tag();
  if (!cache_tag) return error_of(cache_tag);
  auto suffixes = running_suffixes();
  if (!suffixes) return error_of(suffixes);

  auto scanner =
      PathResourceScanner::create(std::move(*path), std::move(*cache_tag), std::move(*suffixes));
  if (!scanner) {
    // "resolving directory entry", then the path and the system's error.
    std::string message = "error scanning filesystem: " + scanner.error().message();
    for (const std::string& cause : scanner.error().causes())
      message += ": " + cause;
    return py::raise(PyExc_ValueError, message);
  }
  auto result = py::checked(PyList_New(0));
  if (!result) return result;
  for (;;) {
    auto next = scanner->next_scanned_resource();
    // A file name that is not UTF-8 is bad input, not a broken invariant.
    if (!next) return py::raise(PyExc_ValueError, next.error().message());
    if (!*next) return result;
    auto object = new_typed_value(std::move(**next));
    if (!object) return error_of(object);
    if (*object && PyList_Append(result->get(), (*object)->get()) != 0) return py::fetch_error();
  }
}

constexpr std::array<py::Param, 1> find_resources_params = {{{"path"}}};
constexpr py::CallSignature find_resources_signature = {nullptr, "find_resources_in_path",
                                                        find_resources_params};

} // namespace

PyMethodDef find_resources_in_path_method() {
  return {"find_resources_in_path",
          py::as_method_pointer<
              py::function_fastcall<find_resources_in_path, &find_resources_signature>>(),
          METH_FASTCALL | METH_KEYWORDS,
          "Scans a filesystem path for Python resources and turns them into Python types."};
}

} // namespace vivireve::packaging
