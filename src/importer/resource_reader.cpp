#include "importer/resource_reader.h"

#include "binding/calls.h"
#include "importer/module_lookup.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>
#include <set>
#include <vector>

namespace vivireve::importer {
namespace {

namespace calls = py::calls;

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

// A missing name answers false, as CPython's readers answer: the functions
// of importlib.resources take that for "no such resource".
bool is_resource(RavevavoResourceReader& self, std::string_view name) {
  return has_package_resource(self.state->resources_state(), self.package, name);
}

PyResult<Ref> files(RavevavoResourceReader& self) {
  return py::new_object(RavevavoTraversable{self.state, self.package, {}});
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
constexpr py::CallSignature files_sig = {"RavevavoResourceReader", "files", {}};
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
    {"files", py::as_method_pointer<py::method_fastcall<files, &files_sig>>(), kFastcall,
     "Returns a Traversable object for the package's data."},
    {nullptr, nullptr, 0, nullptr},
};

// ---------------------------------------------------------------- traversable

std::string joined(std::string_view folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  return std::string(folder) + "/" + std::string(name);
}

// Adds a part to a path in place: a path built of many parts costs its
// length, not its length once for each part.
void append_part(std::string& path, std::string_view part) {
  if (!path.empty()) path += '/';
  path += part;
}

// The data key a traversable's path names: a ".." part takes back the
// folder before it, as the file system does where that folder exists; one
// above the package stays and names nothing.
std::string resolved(std::string_view path) {
  std::vector<std::string_view> kept;
  std::size_t start = 0;
  while (start < path.size()) {
    std::size_t end = std::min(path.find('/', start), path.size());
    std::string_view part = path.substr(start, end - start);
    if (part == ".." && !kept.empty() && kept.back() != "..") {
      kept.pop_back();
    } else {
      kept.push_back(part);
    }
    start = end + 1;
  }
  std::string key;
  key.reserve(path.size());
  for (std::string_view part : kept)
    append_part(key, part);
  return key;
}

bool is_dir(RavevavoTraversable& self) {
  const std::string key = resolved(self.path);
  if (key.empty()) return true;
  return package_resource_is_dir(self.state->resources_state(), self.package, key);
}

bool is_file(RavevavoTraversable& self) {
  const std::string key = resolved(self.path);
  return !key.empty() && has_package_resource(self.state->resources_state(), self.package, key);
}

PyResult<Ref> name_get(RavevavoTraversable& self) {
  std::string_view whole = self.path.empty() ? std::string_view(self.package) : self.path;
  const char separator = self.path.empty() ? '.' : '/';
  const std::size_t cut = whole.rfind(separator);
  return py::to_python(cut == std::string_view::npos ? whole : whole.substr(cut + 1));
}

// OSError(errno, strerror, the traversable's path): CPython makes the subclass
// the errno names, as pathlib's own failures are.
py::PyError path_error(RavevavoTraversable& self, int code, const char* message) {
  return error_with_args(PyExc_OSError,
                         Ref::steal(Py_BuildValue("(iss#)", code, message, self.path.data(),
                                                  static_cast<Py_ssize_t>(self.path.size()))));
}

PyResult<Ref> iterdir(RavevavoTraversable& self) {
  if (!is_dir(self)) {
    return std::unexpected(is_file(self) ? path_error(self, ENOTDIR, "Not a directory")
                                         : path_error(self, ENOENT, "No such file or directory"));
  }
  const std::string folder = resolved(self.path);
  const std::string prefix = folder.empty() ? std::string() : folder + "/";
  std::set<std::string> children;
  for (const std::string& key :
       package_resource_names(self.state->resources_state(), self.package)) {
    if (!key.starts_with(prefix) || key.size() == prefix.size()) continue;
    std::string_view rest = std::string_view(key).substr(prefix.size());
    children.emplace(rest.substr(0, rest.find('/')));
  }
  Ref items = Ref::steal(PyList_New(0));
  if (!items) return py::fetch_error();
  for (const std::string& child : children) {
    auto item =
        py::new_object(RavevavoTraversable{self.state, self.package, joined(self.path, child)});
    if (!item) return item;
    if (PyList_Append(items.get(), item->get()) != 0) return py::fetch_error();
  }
  return py::checked(PyObject_GetIter(items.get()));
}

PyResult<Ref> joinpath(RavevavoTraversable& self, PyObject* args, PyObject* kwargs) {
  if (kwargs != nullptr && PyDict_Size(kwargs) > 0) {
    return py::raise(PyExc_TypeError, "joinpath() takes no keyword arguments");
  }
  std::string path = self.path;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args); ++i) {
    Ref text = Ref::steal(PyOS_FSPath(PyTuple_GET_ITEM(args, i)));
    if (!text) return py::fetch_error();
    auto part = py::ArgConverter<std::string_view>::convert(text.get());
    if (!part) return std::unexpected(std::move(part.error()));
    // Either slash separates folders; empty and "." parts name no folder.
    std::size_t start = 0;
    while (start <= part->size()) {
      std::size_t end = part->find_first_of("/\\", start);
      if (end == std::string_view::npos) end = part->size();
      std::string_view component = part->substr(start, end - start);
      if (!component.empty() && component != ".") append_part(path, component);
      start = end + 1;
    }
  }
  return py::new_object(RavevavoTraversable{self.state, self.package, std::move(path)});
}

PyObject* true_divide(PyObject* left, PyObject* right) {
  if (!PyObject_TypeCheck(left, py::type_of<RavevavoTraversable>())) Py_RETURN_NOTIMPLEMENTED;
  return PyObject_CallMethod(left, "joinpath", "O", right);
}

// A binary stream over the file, or FileNotFoundError as pathlib raises it.
PyResult<Ref> open_binary(RavevavoTraversable& self) {
  std::shared_ptr<FinderState> state = self.state;
  const std::string key = resolved(self.path);
  auto stream = key.empty() ? PyResult<std::optional<Ref>>(std::optional<Ref>())
                            : open_package_resource(state->resources_state(), self.package, key);
  if (!stream) return std::unexpected(std::move(stream.error()));
  if (!*stream) {
    return std::unexpected(is_dir(self) ? path_error(self, EISDIR, "Is a directory")
                                        : path_error(self, ENOENT, "No such file or directory"));
  }
  return std::move(**stream);
}

// open(mode="r", *args, **kwargs): "rb" gives the binary stream, "r" a text
// stream over it made with the other arguments (encoding, errors, ...).
PyResult<Ref> open(RavevavoTraversable& self, PyObject* args, PyObject* kwargs) {
  Ref keywords = Ref::steal(kwargs != nullptr ? PyDict_Copy(kwargs) : PyDict_New());
  if (!keywords) return py::fetch_error();
  Ref mode;
  Py_ssize_t first = 0;
  if (PyTuple_GET_SIZE(args) > 0) {
    mode = Ref::borrow(PyTuple_GET_ITEM(args, 0));
    first = 1;
  } else if (PyObject* given = PyDict_GetItemString(keywords.get(), "mode")) {
    mode = Ref::borrow(given);
    if (PyDict_DelItemString(keywords.get(), "mode") != 0) return py::fetch_error();
  } else {
    mode = Ref::steal(PyUnicode_FromString("r"));
    if (!mode) return py::fetch_error();
  }
  auto mode_text = py::ArgConverter<std::string_view>::convert(mode.get());
  if (!mode_text) return std::unexpected(std::move(mode_text.error()));
  if (*mode_text != "r" && *mode_text != "rb") {
    return py::raise(PyExc_ValueError, "Invalid mode value '" + std::string(*mode_text) +
                                           "', only 'r' and 'rb' are supported");
  }
  const bool binary = *mode_text == "rb";
  auto stream = open_binary(self);
  if (!stream || binary) return stream;
  Ref rest = Ref::steal(PyTuple_GetSlice(args, first, PyTuple_GET_SIZE(args)));
  if (!rest) return py::fetch_error();
  Ref arguments = Ref::steal(PyTuple_New(PyTuple_GET_SIZE(rest.get()) + 1));
  if (!arguments) return py::fetch_error();
  PyTuple_SET_ITEM(arguments.get(), 0, stream->release());
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(rest.get()); ++i) {
    PyTuple_SET_ITEM(arguments.get(), i + 1,
                     Ref::borrow(PyTuple_GET_ITEM(rest.get(), i)).release());
  }
  auto wrapper = calls::attribute(self.state->io_module.get(), "TextIOWrapper");
  if (!wrapper) return wrapper;
  return py::checked(PyObject_Call(wrapper->get(), arguments.get(), keywords.get()));
}

PyResult<Ref> read_bytes(RavevavoTraversable& self) {
  auto stream = open_binary(self);
  if (!stream) return stream;
  return calls::read_and_close(std::move(*stream));
}

PyResult<Ref> read_text(RavevavoTraversable& self, std::optional<PyObject*> encoding,
                        std::optional<PyObject*> errors) {
  Ref args = Ref::steal(Py_BuildValue("(s)", "r"));
  Ref keywords = Ref::steal(PyDict_New());
  if (!args || !keywords) return py::fetch_error();
  if ((encoding && PyDict_SetItemString(keywords.get(), "encoding", *encoding) != 0) ||
      (errors && PyDict_SetItemString(keywords.get(), "errors", *errors) != 0)) {
    return py::fetch_error();
  }
  auto stream = open(self, args.get(), keywords.get());
  if (!stream) return stream;
  return calls::read_and_close(std::move(*stream));
}

// Two traversables are equal when they name one path of one package's data
// of one finder, as pathlib compares paths: spelled alike, ".." parts kept.
PyObject* traversable_compare(PyObject* left, PyObject* right, int op) {
  if ((op != Py_EQ && op != Py_NE) || !py::can_take_shared<RavevavoTraversable>(left) ||
      !py::can_take_shared<RavevavoTraversable>(right)) {
    Py_RETURN_NOTIMPLEMENTED;
  }
  const RavevavoTraversable& a = py::Object<RavevavoTraversable>::of(left)->value();
  const RavevavoTraversable& b = py::Object<RavevavoTraversable>::of(right)->value();
  const bool equal = a.state == b.state && a.package == b.package && a.path == b.path;
  return PyBool_FromLong(equal == (op == Py_EQ));
}

Py_hash_t traversable_hash(PyObject* self) {
  if (!py::can_take_shared<RavevavoTraversable>(self)) return PyObject_HashNotImplemented(self);
  const RavevavoTraversable& value = py::Object<RavevavoTraversable>::of(self)->value();
  const std::size_t mixed =
      std::hash<std::string>{}(value.package) * 31 + std::hash<std::string>{}(value.path);
  const auto hash = static_cast<Py_hash_t>(mixed);
  return hash == -1 ? -2 : hash;
}

PyResult<Ref> traversable_repr(RavevavoTraversable& self) {
  return py::to_python("<RavevavoTraversable " + self.package + ":" + self.path + ">");
}

constexpr const char* kTraversable = "RavevavoTraversable";
constexpr py::CallSignature iterdir_sig = {kTraversable, "iterdir", {}};
constexpr py::CallSignature is_dir_sig = {kTraversable, "is_dir", {}};
constexpr py::CallSignature is_file_sig = {kTraversable, "is_file", {}};
constexpr py::CallSignature read_bytes_sig = {kTraversable, "read_bytes", {}};
constexpr std::array<py::Param, 2> read_text_params = {{{"encoding", false}, {"errors", false}}};
constexpr py::CallSignature read_text_sig = {kTraversable, "read_text", read_text_params};

PyMethodDef traversable_methods[] = {
    {"iterdir", py::as_method_pointer<py::method_fastcall<iterdir, &iterdir_sig>>(), kFastcall,
     "Yield Traversable objects in self."},
    {"is_dir", py::as_method_pointer<py::method_fastcall<is_dir, &is_dir_sig>>(), kFastcall,
     "Return True if self is a directory."},
    {"is_file", py::as_method_pointer<py::method_fastcall<is_file, &is_file_sig>>(), kFastcall,
     "Return True if self is a file."},
    {"joinpath", py::as_method_pointer<py::method_varargs<joinpath>>(),
     METH_VARARGS | METH_KEYWORDS, "Return Traversable resolved with any descendants applied."},
    {"open", py::as_method_pointer<py::method_varargs<open>>(), METH_VARARGS | METH_KEYWORDS,
     "mode may be 'r' or 'rb' to open as text or binary. Return a handle\n"
     "suitable for reading (same as pathlib.Path.open)."},
    {"read_bytes", py::as_method_pointer<py::method_fastcall<read_bytes, &read_bytes_sig>>(),
     kFastcall, "Read contents of self as bytes."},
    {"read_text", py::as_method_pointer<py::method_fastcall<read_text, &read_text_sig>>(),
     kFastcall, "Read contents of self as text."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef traversable_attributes[] = {
    {"name", py::getter<name_get>, nullptr,
     "The base name of this object without any parent references.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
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

py::ClassSpec& RavevavoTraversable::class_spec() {
  static py::ClassSpec spec = [] {
    py::ClassSpec made = py::make_class_spec<RavevavoTraversable>(
        kTraversable, "vivireve_deredizi.RavevavoTraversable",
        "A folder or file of a package's data held by the in-memory importer.\n\n"
        "Implements importlib.abc.Traversable.",
        traversable_methods, traversable_attributes, nullptr, py::representation<traversable_repr>);
    made.true_divide = true_divide;
    made.richcompare = traversable_compare;
    made.hash = traversable_hash;
    return made;
  }();
  return spec;
}

} // namespace vivireve::importer
