// RavevavoDistribution: an importlib.metadata distribution whose metadata
// files the index holds, in memory or as files beside the executable.
#pragma once

#include "binding/class_frame.h"
#include "importer/finder.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vivireve::importer {

struct RavevavoDistribution {
  std::shared_ptr<FinderState> state;
  std::string package; // the name of the distribution record

  static py::ClassSpec& class_spec();
};

// Whether a record holds a distribution: a package with either map of
// distribution files (an empty map counts).
bool is_distribution_record(const PackedResource& record);

// New distributions for every distribution record whose name matches
// `name` (every record without one), as a list in the index's order; their
// class derives from RavevavoDistribution and importlib.metadata's
// Distribution, under the first one's name. With a
// search path (importlib.metadata's context path) there are none unless the
// path reaches the index: it is sys.path itself, or an entry names the
// executable, the origin folder or a folder below either. A distribution
// whose metadata are all files in a folder of that path is left to
// CPython's path finder when that is on sys.meta_path: it lists them there.
py::PyResult<py::Ref> finder_distributions(const std::shared_ptr<FinderState>& state,
                                           std::optional<PyObject*> name,
                                           std::optional<PyObject*> search_path = std::nullopt);

// Record names match a query when both, lower-cased with every run of "-",
// "_" and "." turned into one "_", are equal.
py::PyResult<bool> distribution_name_matches(std::string_view record_name, PyObject* name);

// The parsed METADATA (else PKG-INFO) of the distribution record `package`;
// an empty message when neither can be read and the record keeps its
// metadata as files beside the executable, as a metadata folder without
// them parses.
py::PyResult<py::Ref> distribution_metadata(const FinderState& state, std::string_view package);

} // namespace vivireve::importer
