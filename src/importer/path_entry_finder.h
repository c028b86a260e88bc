// RavevavoPathEntryFinder: the path entry finder that RavevavoFinder.path_hook
// returns for the executable's own path and the virtual folders below it.
#pragma once

#include "binding/class_frame.h"
#include "binding/ref.h"

#include <optional>
#include <string>

namespace vivireve::importer {

struct RavevavoPathEntryFinder {
  py::Ref finder;      // a RavevavoFinder sharing the creating finder's state
  py::Ref source_path; // the path object given to path_hook
  std::optional<std::string> target_package;

  static py::ClassSpec& class_spec();
  int traverse(visitproc visit, void* arg) const {
    Py_VISIT(finder.get());
    return 0;
  }
};

} // namespace vivireve::importer
