#include "packaging/typed_values.h"

#include "binding/conversions.h"

#include <climits>
#include <string>
#include <utility>

namespace vivireve::packaging {
namespace {

using py::error_of;
using py::PyResult;
using py::Ref;

// Assigning None is refused with the attribute's own message; `del` never
// reaches these setters (the frame refuses it first).
PyResult<void> refuse_none(PyObject* value, const char* deleted) {
  if (value == Py_None) return py::raise(PyExc_TypeError, deleted);
  return {};
}

using py::bytes_object;

template <class T, std::string T::Item::*Field> PyResult<Ref> get_text(T& self) {
  auto item = self.item.read();
  return py::to_python((*item).*Field);
}
template <class T, std::string T::Item::*Field, const char* Deleted>
PyResult<void> set_text(T& self, PyObject* value) {
  if (auto refused = refuse_none(value, Deleted); !refused) return refused;
  auto text = py::ArgConverter<std::string_view>::convert(value);
  if (!text) return error_of(text);
  std::string copy(*text);
  (*self.item.write()).*Field = std::move(copy);
  return {};
}

template <class T, bool T::Item::*Field> PyResult<Ref> get_flag(T& self) {
  auto item = self.item.read();
  return py::to_python((*item).*Field);
}
template <class T, bool T::Item::*Field, const char* Deleted>
PyResult<void> set_flag(T& self, PyObject* value) {
  if (auto refused = refuse_none(value, Deleted); !refused) return refused;
  auto flag = py::ArgConverter<bool>::convert(value);
  if (!flag) return error_of(flag);
  (*self.item.write()).*Field = *flag;
  return {};
}

// Content is resolved on every read; the cause of a failure is not shown.
template <class T, FileContent T::Item::*Field, const char* Failed>
PyResult<Ref> get_content(T& self) {
  auto item = self.item.read();
  auto bytes = resolve_file_content((*item).*Field);
  if (!bytes) return py::raise(PyExc_ValueError, Failed);
  return bytes_object(*bytes);
}
template <class T, FileContent T::Item::*Field, const char* Deleted>
PyResult<void> set_content(T& self, PyObject* value) {
  if (auto refused = refuse_none(value, Deleted); !refused) return refused;
  auto bytes = py::bytes_from_buffer(value);
  if (!bytes) return error_of(bytes);
  (*self.item.write()).*Field = FileContent::in_memory(std::move(*bytes));
  return {};
}

template <class T, std::string T::Item::*Field> PyGetSetDef read_only_text(const char* name) {
  return {name, py::getter<get_text<T, Field>>, nullptr, nullptr, nullptr};
}
template <class T, std::string T::Item::*Field, const char* Deleted>
PyGetSetDef text_attribute(const char* name) {
  return {name, py::getter<get_text<T, Field>>, py::setter<set_text<T, Field, Deleted>>, nullptr,
          nullptr};
}
template <class T, bool T::Item::*Field, const char* Deleted>
PyGetSetDef flag_attribute(const char* name) {
  return {name, py::getter<get_flag<T, Field>>, py::setter<set_flag<T, Field, Deleted>>, nullptr,
          nullptr};
}
template <class T, FileContent T::Item::*Field, const char* Failed, const char* Deleted>
PyGetSetDef content_attribute(const char* name) {
  return {name, py::getter<get_content<T, Field, Failed>>,
          py::setter<set_content<T, Field, Deleted>>, nullptr, nullptr};
}

constexpr char kDeleteModule[] = "cannot delete module";
constexpr char kDeleteSource[] = "cannot delete source";
constexpr char kDeleteIsPackage[] = "cannot delete is_package";
constexpr char kDeleteBytecode[] = "cannot delete bytecode";
constexpr char kDeleteOptimizeLevel[] = "cannot delete optimize_level";
// The bytecode and distribution classes have always spelled these two so.
constexpr char kDeleteIsPackageBytecode[] = "cannote delete is_package";
constexpr char kDeleteVersion[] = "cannote delete version";
constexpr char kDeletePackage[] = "cannot delete package";
constexpr char kDeleteName[] = "cannot delete name";
constexpr char kDeleteData[] = "cannot delete data";
constexpr char kSourceFailed[] = "error resolving source code";
constexpr char kDataFailed[] = "error resolving data";

// ------------------------------------------------------------ PythonModuleSource

using Source = PythonModuleSource;
using SourceItem = ModuleSourceItem;

PyGetSetDef source_attributes[] = {
    text_attribute<Source, &SourceItem::name, kDeleteModule>("module"),
    content_attribute<Source, &SourceItem::source, kSourceFailed, kDeleteSource>("source"),
    flag_attribute<Source, &SourceItem::is_package, kDeleteIsPackage>("is_package"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyResult<Ref> source_repr(Source& self) {
  auto item = self.item.read();
  return py::to_python("<PythonModuleSource module=\"" + item->name + "\">");
}

// ------------------------------------------------------------ PythonModuleBytecode

using Bytecode = PythonModuleBytecode;
using BytecodeItem = ModuleBytecodeItem;

PyResult<Ref> get_bytecode(Bytecode& self) {
  auto item = self.item.read();
  auto bytes = resolve_bytecode_payload(*item);
  if (!bytes) return py::raise(PyExc_ValueError, "error resolving bytecode");
  return bytes_object(*bytes);
}

PyResult<Ref> get_optimize_level(Bytecode& self) {
  auto item = self.item.read();
  return py::checked(PyLong_FromLong(to_int(item->optimize_level)));
}

// Any integer (an object with __index__) within the signed 32-bit range.
PyResult<int> int32_from_python(PyObject* value) {
  auto index = py::checked(PyNumber_Index(value));
  if (!index) return error_of(index);
  const long number = PyLong_AsLong(index->get());
  if (number == -1 && PyErr_Occurred() != nullptr) return py::fetch_error();
  if (number < INT_MIN || number > INT_MAX) {
    return py::raise(PyExc_OverflowError, "Python int too large to convert to C int");
  }
  return static_cast<int>(number);
}

PyResult<void> set_optimize_level(Bytecode& self, PyObject* value) {
  if (auto refused = refuse_none(value, kDeleteOptimizeLevel); !refused) return refused;
  auto number = int32_from_python(value);
  if (!number) return error_of(number);
  auto level = bytecode_opt_level_from_int(*number);
  if (!level) return py::raise(PyExc_ValueError, "invalid bytecode optimization level");
  self.item.write()->optimize_level = *level;
  return {};
}

PyGetSetDef bytecode_attributes[] = {
    text_attribute<Bytecode, &BytecodeItem::name, kDeleteModule>("module"),
    {"bytecode", py::getter<get_bytecode>,
     py::setter<set_content<Bytecode, &BytecodeItem::bytecode, kDeleteBytecode>>, nullptr, nullptr},
    {"optimize_level", py::getter<get_optimize_level>, py::setter<set_optimize_level>, nullptr,
     nullptr},
    flag_attribute<Bytecode, &BytecodeItem::is_package, kDeleteIsPackageBytecode>("is_package"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyResult<Ref> bytecode_repr(Bytecode& self) {
  auto item = self.item.read();
  return py::to_python("<PythonModuleBytecode module=\"" + item->name + "\">");
}

// ------------------------------------------------------------ PythonPackageResource

using Data = PythonPackageResource;
using DataItem = PackageDataItem;

PyGetSetDef data_attributes[] = {
    text_attribute<Data, &DataItem::package, kDeletePackage>("package"),
    text_attribute<Data, &DataItem::name, kDeleteName>("name"),
    content_attribute<Data, &DataItem::data, kDataFailed, kDeleteData>("data"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyResult<Ref> data_repr(Data& self) {
  auto item = self.item.read();
  return py::to_python("<PythonPackageResource package=\"" + item->package + "\", path=\"" +
                       item->name + "\">");
}

// ------------------------------------------------------------ PythonPackageDistributionResource

using Distribution = PythonPackageDistributionResource;
using DistributionItem = DistributionFileItem;

PyGetSetDef distribution_attributes[] = {
    text_attribute<Distribution, &DistributionItem::package, kDeletePackage>("package"),
    text_attribute<Distribution, &DistributionItem::version, kDeleteVersion>("version"),
    text_attribute<Distribution, &DistributionItem::name, kDeleteName>("name"),
    content_attribute<Distribution, &DistributionItem::data, kDataFailed, kDeleteData>("data"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyResult<Ref> distribution_repr(Distribution& self) {
  auto item = self.item.read();
  return py::to_python("<PythonPackageDistributionResource package=\"" + item->package +
                       "\", path=\"" + item->name + "\">");
}

// ------------------------------------------------------------ PythonExtensionModule

using Extension = PythonExtensionModule;

PyGetSetDef extension_attributes[] = {
    read_only_text<Extension, &ExtensionModuleItem::name>("name"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyResult<Ref> extension_repr(Extension& self) {
  auto item = self.item.read();
  return py::to_python("<PythonExtensionModule module=\"" + item->name + "\">");
}

template <class T, auto Repr>
py::ClassSpec class_spec_of(const char* name, const char* type_name, PyGetSetDef* attributes) {
  return py::make_class_spec<T>(name, type_name, "", nullptr, attributes, nullptr,
                                py::representation<Repr>);
}

template <class T> PyResult<std::optional<Ref>> new_holding(typename T::Item item) {
  auto object = py::new_object(T{{BorrowCell<typename T::Item>(std::move(item))}});
  if (!object) return error_of(object);
  return std::optional<Ref>(std::move(*object));
}

template <class T> std::optional<PackagingResource> record_if(PyObject* object) {
  if (Py_TYPE(object) != py::type_of<T>()) return std::nullopt;
  py::Shared<T> held = py::check_borrow<T>(object);
  auto item = held->item.read();
  return PackagingResource(*item);
}

} // namespace

py::ClassSpec& PythonModuleSource::class_spec() {
  static py::ClassSpec spec = class_spec_of<Source, source_repr>(
      "PythonModuleSource", "vivireve_deredizi.PythonModuleSource", source_attributes);
  return spec;
}

py::ClassSpec& PythonModuleBytecode::class_spec() {
  static py::ClassSpec spec = class_spec_of<Bytecode, bytecode_repr>(
      "PythonModuleBytecode", "vivireve_deredizi.PythonModuleBytecode", bytecode_attributes);
  return spec;
}

py::ClassSpec& PythonPackageResource::class_spec() {
  static py::ClassSpec spec = class_spec_of<Data, data_repr>(
      "PythonPackageResource", "vivireve_deredizi.PythonPackageResource", data_attributes);
  return spec;
}

py::ClassSpec& PythonPackageDistributionResource::class_spec() {
  static py::ClassSpec spec = class_spec_of<Distribution, distribution_repr>(
      "PythonPackageDistributionResource", "vivireve_deredizi.PythonPackageDistributionResource",
      distribution_attributes);
  return spec;
}

py::ClassSpec& PythonExtensionModule::class_spec() {
  static py::ClassSpec spec = class_spec_of<Extension, extension_repr>(
      "PythonExtensionModule", "vivireve_deredizi.PythonExtensionModule", extension_attributes);
  return spec;
}

PyResult<std::optional<Ref>> new_typed_value(PackagingResource resource) {
  struct Maker {
    PyResult<std::optional<Ref>> operator()(ModuleSourceItem item) {
      return new_holding<Source>(std::move(item));
    }
    PyResult<std::optional<Ref>> operator()(ModuleBytecodeItem item) {
      return new_holding<Bytecode>(std::move(item));
    }
    PyResult<std::optional<Ref>> operator()(PackageDataItem item) {
      return new_holding<Data>(std::move(item));
    }
    PyResult<std::optional<Ref>> operator()(DistributionFileItem item) {
      return new_holding<Distribution>(std::move(item));
    }
    PyResult<std::optional<Ref>> operator()(ExtensionModuleItem item) {
      return new_holding<Extension>(std::move(item));
    }
    PyResult<std::optional<Ref>> operator()(EggFileItem) { return std::nullopt; }
    PyResult<std::optional<Ref>> operator()(PthFileItem) { return std::nullopt; }
  };
  return std::visit(Maker{}, std::move(resource));
}

std::optional<PackagingResource> typed_value_record(PyObject* object) {
  if (auto record = record_if<Source>(object)) return record;
  if (auto record = record_if<Bytecode>(object)) return record;
  if (auto record = record_if<Data>(object)) return record;
  if (auto record = record_if<Distribution>(object)) return record;
  return record_if<Extension>(object);
}

} // namespace vivireve::packaging
