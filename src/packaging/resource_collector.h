// RavevavoResourceCollector: the collector as a Python class.
//
// A caller names the storage locations it allows, adds typed resource values
// in memory or filesystem-relative below a prefix, and calls `ravevavize`,
// which returns the packed resource records (as RavevavoResource objects)
// and the files to install, compiling bytecode in a child interpreter.
#pragma once

#include "binding/class_frame.h"
#include "packaging/borrow_cell.h"
#include "packaging/collector.h"

namespace vivireve::packaging {

struct RavevavoResourceCollector {
  // Add operations hold it exclusively, readers shared.
  BorrowCell<ResourceCollectionState> state;

  static py::ClassSpec& class_spec();
};

} // namespace vivireve::packaging
