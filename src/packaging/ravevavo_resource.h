// RavevavoResource: one PackedResource shown to Python with a readable and
// writable attribute for 24 of its 28 fields.
//
// The object owns its record: records come in as deep copies or start empty,
// every setter stores a copy of what it is given, and nothing borrows from a
// blob, a map or a Python object. The two further flags, the embedded file
// data and the file-data path have no attribute and survive every access.
#pragma once

#include "binding/class_frame.h"
#include "packaging/borrow_cell.h"
#include "packed_resources/resource.h"

namespace vivireve::packaging {

struct RavevavoResource {
  BorrowCell<packed::PackedResource> record;

  static py::ClassSpec& class_spec();
};

// A new object that takes over `record`, which must own all its values (a
// deep_copy_resource result).
py::PyResult<py::Ref> new_ravevavo_resource_object(packed::PackedResource record);

// An owning copy of the object's record; the object is unchanged.
packed::PackedResource copy_resource_record(const RavevavoResource& resource);

} // namespace vivireve::packaging
