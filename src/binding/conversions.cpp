#include "binding/conversions.h"

#include "binding/calls.h"
#include "binding/class_frame.h"

#include <cstring>
#include <string_view>

namespace vivireve::py {
namespace {

PyResult<Ref> call_module_function(const char* module, const char* function, PyObject* argument) {
  auto callable = calls::module_attribute(module, function);
  if (!callable) return callable;
  return calls::call(callable->get(), {argument});
}

// Releases a buffer view; the caller holds the GIL.
struct BufferView {
  Py_buffer view{};
  bool held = false;
  ~BufferView() {
    if (held && !thread_ending()) PyBuffer_Release(&view);
  }
};

PyResult<std::string> key_text(PyObject* key) {
  auto text = ArgConverter<std::string_view>::convert(key);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::string(*text);
}

// Walks a dict, converting each value. Holds strong references to the current
// key and value: converting a value can run Python code (__fspath__, a buffer
// provider) that removes them from the dict. A dict that such code changes
// ends the walk with the RuntimeError a Python loop over it would raise.
template <class V, class Convert>
PyResult<std::optional<std::unordered_map<std::string, V>>> map_from_dict(PyObject* value,
                                                                          Convert convert) {
  using Map = std::unordered_map<std::string, V>;
  if (value == Py_None) return std::optional<Map>();
  if (!PyDict_Check(value)) return std::unexpected(conversion_error(value, "PyDict"));
  Ref dict = Ref::borrow(value);
  const Py_ssize_t initial = PyDict_Size(value);
  Map map;
  map.reserve(static_cast<std::size_t>(initial));
  Py_ssize_t position = 0;
  Py_ssize_t seen = 0;
  for (;;) {
    if (PyDict_Size(value) != initial) {
      return raise(PyExc_RuntimeError, "dictionary changed size during iteration");
    }
    PyObject* borrowed_key = nullptr;
    PyObject* borrowed_value = nullptr;
    if (!PyDict_Next(value, &position, &borrowed_key, &borrowed_value)) break;
    if (++seen > initial) {
      return raise(PyExc_RuntimeError, "dictionary keys changed during iteration");
    }
    Ref key = Ref::borrow(borrowed_key);
    Ref item = Ref::borrow(borrowed_value);
    auto name = key_text(key.get());
    if (!name) return std::unexpected(std::move(name.error()));
    auto converted = convert(item.get());
    if (!converted) return std::unexpected(std::move(converted.error()));
    map.insert_or_assign(std::move(*name), std::move(*converted));
  }
  return std::optional<Map>(std::move(map));
}

} // namespace

PyResult<Ref> to_pathlib_path(const NativePath& path) {
  const std::string& native = path.native();
  auto size = static_cast<Py_ssize_t>(native.size());
  PyObject* text = PyUnicode_DecodeUTF8(native.data(), size, nullptr);
  if (text == nullptr) {
    PyErr_Clear();
    text = PyUnicode_DecodeFSDefaultAndSize(native.data(), size);
  }
  auto str = checked(text);
  if (!str) return str;
  return call_module_function("pathlib", "Path", str->get());
}

PyResult<NativePath> path_from_python(PyObject* value) {
  auto encoded = call_module_function("os", "fsencode", value);
  if (!encoded) return std::unexpected(std::move(encoded.error()));
  auto decoded = call_module_function("os", "fsdecode", encoded->get());
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  if (!PyUnicode_Check(decoded->get())) {
    return std::unexpected(conversion_error(decoded->get(), "PyString"));
  }
  // Back to the file name's bytes through the filesystem encoding, which
  // restores bytes that were not valid text.
  auto bytes = checked(PyUnicode_EncodeFSDefault(decoded->get()));
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  std::string native(PyBytes_AS_STRING(bytes->get()),
                     static_cast<std::size_t>(PyBytes_GET_SIZE(bytes->get())));
  // Every system call would see only the part before a NUL, and name
  // another file: refused here, as CPython refuses it for open().
  if (native.find('\0') != std::string::npos) return raise(PyExc_ValueError, "embedded null byte");
  return NativePath(std::move(native));
}

bool holds_single_unsigned_bytes(const Py_buffer& view) {
  if (view.itemsize != 1) return false;
  if (view.format == nullptr) return true; // no format means unsigned bytes
  std::string_view text(view.format);
  if (!text.empty() && (text.front() == '@' || text.front() == '=' || text.front() == '>')) {
    text.remove_prefix(1);
  }
  return text == "B" || text == "c";
}

PyResult<ByteString> bytes_from_buffer(PyObject* value) {
  BufferView buffer;
  if (PyObject_GetBuffer(value, &buffer.view, PyBUF_FULL_RO) != 0) return fetch_error();
  buffer.held = true;
  Py_buffer& view = buffer.view;
  if (view.shape == nullptr) return raise(PyExc_BufferError, "shape is null");
  if (view.strides == nullptr) return raise(PyExc_BufferError, "strides is null");
  if (!holds_single_unsigned_bytes(view)) {
    return raise(PyExc_BufferError, "buffer contents are not compatible with u8");
  }
  ByteString bytes(static_cast<std::size_t>(view.len));
  if (bytes.empty()) return bytes;
  if (PyBuffer_IsContiguous(&view, 'C')) {
    std::memcpy(bytes.data(), view.buf, bytes.size());
  } else if (PyBuffer_ToContiguous(bytes.data(), &view, view.len, 'C') != 0) {
    // A strided or indirect view: copied item by item in logical order.
    return fetch_error();
  }
  return bytes;
}

PyResult<std::optional<BytesMap>> bytes_map_from_dict(PyObject* value) {
  return map_from_dict<ByteString>(value, bytes_from_buffer);
}

PyResult<std::optional<PathMap>> path_map_from_dict(PyObject* value) {
  return map_from_dict<NativePath>(value, path_from_python);
}

PyResult<std::vector<std::string>> text_list_from_python(PyObject* value) {
  if (PyUnicode_Check(value)) {
    return raise(PyExc_ValueError, "a str cannot be converted to a list of str");
  }
  if (!PySequence_Check(value)) return std::unexpected(conversion_error(value, "Sequence"));
  std::vector<std::string> texts;
  Py_ssize_t size = PySequence_Size(value);
  if (size < 0) {
    PyErr_Clear(); // only a capacity hint
  } else {
    texts.reserve(static_cast<std::size_t>(size));
  }
  auto iterator = checked(PyObject_GetIter(value));
  if (!iterator) return std::unexpected(std::move(iterator.error()));
  while (Ref item = Ref::steal(PyIter_Next(iterator->get()))) {
    auto text = ArgConverter<std::string_view>::convert(item.get());
    if (!text) return std::unexpected(std::move(text.error()));
    texts.emplace_back(*text);
  }
  if (PyErr_Occurred() != nullptr) return fetch_error();
  return texts;
}

PyResult<std::vector<std::string>>
ArgConverter<std::vector<std::string>>::convert(PyObject* object) {
  return text_list_from_python(object);
}

PyResult<Ref> bytes_object(std::span<const std::uint8_t> bytes) {
  return checked(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                           static_cast<Py_ssize_t>(bytes.size())));
}

PyResult<Ref> path_to_str(const NativePath& path) {
  const std::string& native = path.native();
  return checked(
      PyUnicode_DecodeFSDefaultAndSize(native.data(), static_cast<Py_ssize_t>(native.size())));
}

} // namespace vivireve::py
