#include "packaging/ravevavo_resource.h"

#include "binding/conversions.h"
#include "packed_resources/merge.h"

#include <string>
#include <utility>
#include <vector>

namespace vivireve::packaging {
namespace {

using packed::PackedResource;
using py::error_of;
using py::PyResult;
using py::Ref;

// ------------------------------------------------------------ to Python

using py::bytes_object;

// pathlib.Path of the path's text. The str is made from the UTF-16 units, so
// an unpaired surrogate stays in it.
PyResult<Ref> pathlib_path(const packed::RelativePath& path) {
  std::vector<std::uint8_t> utf16le;
  path.append_utf16le(utf16le);
  int little_endian = -1;
  auto text = py::checked(PyUnicode_DecodeUTF16(reinterpret_cast<const char*>(utf16le.data()),
                                                static_cast<Py_ssize_t>(utf16le.size()),
                                                "surrogatepass", &little_endian));
  if (!text) return text;
  auto pathlib = py::checked(PyImport_ImportModule("pathlib"));
  if (!pathlib) return pathlib;
  auto path_type = py::checked(PyObject_GetAttrString(pathlib->get(), "Path"));
  if (!path_type) return path_type;
  return py::checked(PyObject_CallOneArg(path_type->get(), text->get()));
}

template <class Value, class Convert>
PyResult<Ref> dict_object(const packed::ResourceMap<Value>& map, Convert convert) {
  auto dict = py::checked(PyDict_New());
  if (!dict) return dict;
  for (const auto& [key, value] : map) {
    auto key_object = py::to_python(key.view());
    if (!key_object) return key_object;
    auto value_object = convert(value);
    if (!value_object) return value_object;
    if (PyDict_SetItem(dict->get(), key_object->get(), value_object->get()) != 0) {
      return py::fetch_error();
    }
  }
  return dict;
}

PyResult<Ref> bytes_value_object(const packed::Bytes& bytes) {
  return bytes_object(bytes.view());
}

// ------------------------------------------------------------ from Python

// The record keeps a path as UTF-8 text. A file name that is not valid text
// (CPython hands its bytes over as lone surrogates) raises the interpreter's
// own UnicodeEncodeError, as encoding that str would.
PyResult<packed::RelativePath> relative_path_from_native(const py::NativePath& path) {
  const std::string& native = path.native();
  const auto size = static_cast<Py_ssize_t>(native.size());
  Ref strict = Ref::steal(PyUnicode_DecodeUTF8(native.data(), size, nullptr));
  if (!strict) {
    PyErr_Clear();
    auto escaped = py::checked(PyUnicode_DecodeFSDefaultAndSize(native.data(), size));
    if (!escaped) return error_of(escaped);
    auto encoded = py::checked(PyUnicode_AsUTF8String(escaped->get()));
    if (!encoded) return error_of(encoded);
  }
  return packed::RelativePath::from_utf8(native);
}

PyResult<packed::RelativePath> relative_path_from_python(PyObject* value) {
  auto path = py::path_from_python(value);
  if (!path) return error_of(path);
  return relative_path_from_native(*path);
}

template <class Value, class NativeMap, class Convert>
PyResult<packed::ResourceMap<Value>> resource_map(NativeMap native, Convert convert) {
  std::vector<typename packed::ResourceMap<Value>::Item> items;
  items.reserve(native.size());
  for (auto& [key, value] : native) {
    auto converted = convert(std::move(value));
    if (!converted) return error_of(converted);
    items.emplace_back(packed::Text(key), std::move(*converted));
  }
  return packed::ResourceMap<Value>::from_items(std::move(items));
}

PyResult<std::optional<packed::PathMap>> path_map_from_python(PyObject* value) {
  auto native = py::path_map_from_dict(value);
  if (!native) return error_of(native);
  if (!*native) return std::nullopt;
  auto map = resource_map<packed::RelativePath>(std::move(**native), relative_path_from_native);
  if (!map) return error_of(map);
  return std::optional<packed::PathMap>(std::move(*map));
}

// ------------------------------------------------------------ attributes

template <bool PackedResource::*Field> PyResult<Ref> get_flag(RavevavoResource& self) {
  auto record = self.record.read();
  return py::to_python((*record).*Field);
}
template <bool PackedResource::*Field>
PyResult<void> set_flag(RavevavoResource& self, PyObject* value) {
  auto flag = py::ArgConverter<bool>::convert(value);
  if (!flag) return error_of(flag);
  (*self.record.write()).*Field = *flag;
  return {};
}

PyResult<Ref> get_name(RavevavoResource& self) {
  auto record = self.record.read();
  return py::to_python(record->name.view());
}
PyResult<void> set_name(RavevavoResource& self, PyObject* value) {
  auto text = py::ArgConverter<std::string_view>::convert(value);
  if (!text) return error_of(text);
  packed::Text name{std::string(*text)};
  self.record.write()->name = std::move(name);
  return {};
}

// Every optional field: None when absent, else `to_object` of the value.
template <class Value, std::optional<Value> PackedResource::*Field, auto ToObject>
PyResult<Ref> get_optional(RavevavoResource& self) {
  auto record = self.record.read();
  const std::optional<Value>& field = (*record).*Field;
  if (!field) return Ref::borrow(Py_None);
  return ToObject(*field);
}

// Every optional field: None makes it absent, else `from_object` converts
// before the record is touched, and the whole value is replaced.
template <class Value, std::optional<Value> PackedResource::*Field, auto FromObject>
PyResult<void> set_optional(RavevavoResource& self, PyObject* value) {
  std::optional<Value> converted;
  if (value != Py_None) {
    auto result = FromObject(value);
    if (!result) return error_of(result);
    converted = std::move(*result);
  }
  (*self.record.write()).*Field = std::move(converted);
  return {};
}

PyResult<packed::Bytes> bytes_from_python(PyObject* value) {
  auto bytes = py::bytes_from_buffer(value);
  if (!bytes) return error_of(bytes);
  return packed::Bytes(std::move(*bytes));
}

PyResult<Ref> bytes_map_object(const packed::BytesMap& map) {
  return dict_object(map, bytes_value_object);
}
PyResult<packed::BytesMap> bytes_map_from_python(PyObject* value) {
  auto native = py::bytes_map_from_dict(value);
  if (!native) return error_of(native);
  return resource_map<packed::Bytes>(std::move(**native),
                                     [](py::ByteString bytes) -> PyResult<packed::Bytes> {
                                       return packed::Bytes(std::move(bytes));
                                     });
}

PyResult<Ref> name_list_object(const std::vector<packed::Text>& names) {
  auto list = py::checked(PyList_New(static_cast<Py_ssize_t>(names.size())));
  if (!list) return list;
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto item = py::to_python(names[i].view());
    if (!item) return item;
    PyList_SET_ITEM(list->get(), static_cast<Py_ssize_t>(i), item->release());
  }
  return list;
}
PyResult<std::vector<packed::Text>> name_list_from_python(PyObject* value) {
  auto texts = py::text_list_from_python(value);
  if (!texts) return error_of(texts);
  return std::vector<packed::Text>(std::make_move_iterator(texts->begin()),
                                   std::make_move_iterator(texts->end()));
}

PyResult<Ref> path_map_object(const packed::PathMap& map) {
  return dict_object(map, pathlib_path);
}
PyResult<packed::PathMap> path_map_from_object(PyObject* value) {
  auto map = path_map_from_python(value);
  if (!map) return error_of(map);
  return std::move(**map);
}

template <std::optional<packed::Bytes> PackedResource::*Field>
PyGetSetDef bytes_attribute(const char* name) {
  return {name, py::getter<get_optional<packed::Bytes, Field, bytes_value_object>>,
          py::setter<set_optional<packed::Bytes, Field, bytes_from_python>>, nullptr, nullptr};
}
template <std::optional<packed::BytesMap> PackedResource::*Field>
PyGetSetDef bytes_map_attribute(const char* name) {
  return {name, py::getter<get_optional<packed::BytesMap, Field, bytes_map_object>>,
          py::setter<set_optional<packed::BytesMap, Field, bytes_map_from_python>>, nullptr,
          nullptr};
}
template <std::optional<packed::RelativePath> PackedResource::*Field>
PyGetSetDef path_attribute(const char* name) {
  return {name, py::getter<get_optional<packed::RelativePath, Field, pathlib_path>>,
          py::setter<set_optional<packed::RelativePath, Field, relative_path_from_python>>, nullptr,
          nullptr};
}
template <std::optional<packed::PathMap> PackedResource::*Field>
PyGetSetDef path_map_attribute(const char* name) {
  return {name, py::getter<get_optional<packed::PathMap, Field, path_map_object>>,
          py::setter<set_optional<packed::PathMap, Field, path_map_from_object>>, nullptr, nullptr};
}
template <bool PackedResource::*Field> PyGetSetDef flag_attribute(const char* name) {
  return {name, py::getter<get_flag<Field>>, py::setter<set_flag<Field>>, nullptr, nullptr};
}

using R = PackedResource;

// The five kind flags first, then the fields in field-code order.
PyGetSetDef attributes[] = {
    flag_attribute<&R::is_module>("is_module"),
    flag_attribute<&R::is_builtin_extension_module>("is_builtin_extension_module"),
    flag_attribute<&R::is_frozen_module>("is_frozen_module"),
    flag_attribute<&R::is_extension_module>("is_extension_module"),
    flag_attribute<&R::is_shared_library>("is_shared_library"),
    {"name", py::getter<get_name>, py::setter<set_name>, nullptr, nullptr},
    flag_attribute<&R::is_package>("is_package"),
    flag_attribute<&R::is_namespace_package>("is_namespace_package"),
    bytes_attribute<&R::in_memory_source>("in_memory_source"),
    bytes_attribute<&R::in_memory_bytecode>("in_memory_bytecode"),
    bytes_attribute<&R::in_memory_bytecode_opt1>("in_memory_bytecode_opt1"),
    bytes_attribute<&R::in_memory_bytecode_opt2>("in_memory_bytecode_opt2"),
    bytes_attribute<&R::in_memory_extension_module_shared_library>(
        "in_memory_extension_module_shared_library"),
    bytes_map_attribute<&R::in_memory_package_resources>("in_memory_package_resources"),
    bytes_map_attribute<&R::in_memory_distribution_resources>("in_memory_distribution_resources"),
    bytes_attribute<&R::in_memory_shared_library>("in_memory_shared_library"),
    {"shared_library_dependency_names",
     py::getter<get_optional<std::vector<packed::Text>, &R::shared_library_dependency_names,
                             name_list_object>>,
     py::setter<set_optional<std::vector<packed::Text>, &R::shared_library_dependency_names,
                             name_list_from_python>>,
     nullptr, nullptr},
    path_attribute<&R::relative_path_module_source>("relative_path_module_source"),
    path_attribute<&R::relative_path_module_bytecode>("relative_path_module_bytecode"),
    path_attribute<&R::relative_path_module_bytecode_opt1>("relative_path_module_bytecode_opt1"),
    path_attribute<&R::relative_path_module_bytecode_opt2>("relative_path_module_bytecode_opt2"),
    path_attribute<&R::relative_path_extension_module_shared_library>(
        "relative_path_extension_module_shared_library"),
    path_map_attribute<&R::relative_path_package_resources>("relative_path_package_resources"),
    path_map_attribute<&R::relative_path_distribution_resources>(
        "relative_path_distribution_resources"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyResult<RavevavoResource> new_empty() {
  return RavevavoResource{BorrowCell<PackedResource>(PackedResource{})};
}

PyResult<Ref> representation(RavevavoResource& self) {
  auto record = self.record.read();
  std::string text = "<RavevavoResource name=\"";
  text += record->name.view();
  text += "\">";
  return py::to_python(text);
}

} // namespace

py::ClassSpec& RavevavoResource::class_spec() {
  static py::ClassSpec spec = py::make_class_spec<RavevavoResource>(
      "RavevavoResource", "vivireve_deredizi.RavevavoResource", "", nullptr, attributes,
      py::constructor<RavevavoResource, new_empty, nullptr>, py::representation<representation>);
  return spec;
}

PyResult<Ref> new_ravevavo_resource_object(PackedResource record) {
  return py::new_object(RavevavoResource{BorrowCell<PackedResource>(std::move(record))});
}

PackedResource copy_resource_record(const RavevavoResource& resource) {
  auto record = resource.record.read();
  return packed::deep_copy_resource(*record);
}

} // namespace vivireve::packaging
