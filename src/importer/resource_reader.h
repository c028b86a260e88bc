// RavevavoResourceReader: the importlib.resources reader of one package
// whose data the index holds, in memory or as files beside the executable.
#pragma once

#include "binding/class_frame.h"
#include "importer/finder.h"

#include <memory>
#include <string>

namespace vivireve::importer {

struct RavevavoResourceReader {
  std::shared_ptr<FinderState> state;
  std::string package; // the name get_resource_reader was given

  static py::ClassSpec& class_spec();
};

// One place in a package's data (the package itself, a folder or a file),
// as importlib.resources walks it: an importlib.abc.Traversable over both
// package-data maps, whose keys' "/"-separated folders are its folders.
struct RavevavoTraversable {
  std::shared_ptr<FinderState> state;
  std::string package;
  std::string path; // below the package, "/"-separated; empty: the package

  static py::ClassSpec& class_spec();
};

} // namespace vivireve::importer
