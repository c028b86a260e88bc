// pkg_resources for packages served from the index: a resource provider for
// modules the finder loaded, a distribution finder for the path entries its
// path hook serves, and their registration with a pkg_resources module.
#pragma once

#include "binding/class_frame.h"
#include "importer/finder.h"

#include <memory>
#include <string>

namespace vivireve::importer {

struct RavevavoPkgResourcesProvider {
  std::shared_ptr<FinderState> state;
  std::string package; // the index entry whose data the provider serves

  static py::ClassSpec& class_spec();
};

// The module function pkg_resources_find_distributions, as a method row.
PyMethodDef pkg_resources_find_distributions_method();
// The module function register_pkg_resources, as a method row.
PyMethodDef register_pkg_resources_method();

// Registers the path entry finder's distribution finder and the provider
// with `pkg_resources` (the module object).
py::PyResult<void> register_with_pkg_resources(PyObject* pkg_resources);

} // namespace vivireve::importer
