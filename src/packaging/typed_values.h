// The five typed Python values that hold one packaging record each:
// PythonModuleSource, PythonModuleBytecode, PythonPackageResource,
// PythonPackageDistributionResource and PythonExtensionModule.
//
// find_resources_in_path creates them; the collector reads their records.
// None of them can be called from Python. Content read through a getter is
// resolved on every call, so a path-backed value reads its file each time.
#pragma once

#include "binding/class_frame.h"
#include "packaging/borrow_cell.h"
#include "packaging/model.h"

#include <optional>

namespace vivireve::packaging {

// The native value of a typed class: its record, in a cell of its own.
template <class R> struct TypedValue {
  using Item = R;
  BorrowCell<Item> item;
};

struct PythonModuleSource : TypedValue<ModuleSourceItem> {
  static py::ClassSpec& class_spec();
};
struct PythonModuleBytecode : TypedValue<ModuleBytecodeItem> {
  static py::ClassSpec& class_spec();
};
struct PythonPackageResource : TypedValue<PackageDataItem> {
  static py::ClassSpec& class_spec();
};
struct PythonPackageDistributionResource : TypedValue<DistributionFileItem> {
  static py::ClassSpec& class_spec();
};
struct PythonExtensionModule : TypedValue<ExtensionModuleItem> {
  static py::ClassSpec& class_spec();
};

// A new object of the class that holds this kind of record. Egg and pth
// files have no typed value and give nothing.
py::PyResult<std::optional<py::Ref>> new_typed_value(PackagingResource resource);

// A copy of the record held by one of the five typed values, read under the
// object's shared hold; nothing when `object` is of another class.
std::optional<PackagingResource> typed_value_record(PyObject* object);

} // namespace vivireve::packaging
