#include "importer/path_entry_finder.h"

#include "importer/finder.h"
#include "importer/module_lookup.h"

#include <array>

namespace vivireve::importer {
namespace {

using py::PyResult;
using py::Ref;

PyResult<Ref> find_spec(RavevavoPathEntryFinder& self, std::string_view fullname,
                        std::optional<PyObject*> target) {
  PyObject* target_object = target.value_or(Py_None);
  if (target_object != Py_None && !PyModule_Check(target_object)) {
    return std::unexpected(
        py::argument_error("target", py::conversion_error(target_object, "PyModule")));
  }
  std::optional<std::string_view> package;
  if (self.target_package) package = *self.target_package;
  if (!is_direct_child(fullname, package)) return Ref::borrow(Py_None);
  Ref name = Ref::steal(
      PyUnicode_FromStringAndSize(fullname.data(), static_cast<Py_ssize_t>(fullname.size())));
  Ref paths = Ref::steal(PyList_New(1));
  if (!name || !paths) return py::fetch_error();
  PyList_SET_ITEM(paths.get(), 0, Ref::borrow(self.source_path.get()).release());
  return py::checked(PyObject_CallMethod(self.finder.get(), "find_spec", "OOO", name.get(),
                                         paths.get(), target_object));
}

PyResult<Ref> invalidate_caches(RavevavoPathEntryFinder& self) {
  return py::checked(PyObject_CallMethod(self.finder.get(), "invalidate_caches", nullptr));
}

PyResult<Ref> iter_modules(RavevavoPathEntryFinder& self, std::optional<std::string_view> prefix) {
  auto finder = py::check_borrow<RavevavoFinder>(self.finder.get());
  FinderState& state = *finder->state;
  std::optional<std::string_view> package;
  if (self.target_package) package = *self.target_package;
  return list_module_infos(state.resources_state(), state.optimize_level, package,
                           prefix.value_or(""));
}

PyResult<Ref> package_get(RavevavoPathEntryFinder& self) {
  if (!self.target_package) return Ref::borrow(Py_None);
  return py::to_python(std::string_view(*self.target_package));
}

constexpr std::array<py::Param, 2> find_spec_params = {{{"fullname"}, {"target", false}}};
constexpr py::CallSignature find_spec_sig = {"RavevavoPathEntryFinder", "find_spec",
                                             find_spec_params};
constexpr py::CallSignature invalidate_caches_sig = {
    "RavevavoPathEntryFinder", "invalidate_caches", {}};
constexpr std::array<py::Param, 1> prefix_params = {{{"prefix", false}}};
constexpr py::CallSignature iter_modules_sig = {"RavevavoPathEntryFinder", "iter_modules",
                                                prefix_params};
constexpr int kFastcall = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef methods[] = {
    {"find_spec", py::as_method_pointer<py::method_fastcall<find_spec, &find_spec_sig>>(),
     kFastcall, ""},
    {"invalidate_caches",
     py::as_method_pointer<py::method_fastcall<invalidate_caches, &invalidate_caches_sig>>(),
     kFastcall, ""},
    {"iter_modules", py::as_method_pointer<py::method_fastcall<iter_modules, &iter_modules_sig>>(),
     kFastcall, ""},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef attributes[] = {
    {"_package", py::getter<package_get>, nullptr, "Private getter. Just for testing.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

} // namespace

py::ClassSpec& RavevavoPathEntryFinder::class_spec() {
  static py::ClassSpec spec = py::make_class_spec<RavevavoPathEntryFinder>(
      "RavevavoPathEntryFinder", "vivireve_deredizi.RavevavoPathEntryFinder",
      "A (mostly compliant) `importlib.abc.PathEntryFinder` that delegates paths\n"
      "within the current executable to the `RavevavoFinder` whose `path_hook`\n"
      "method created it.",
      methods, attributes);
  return spec;
}

} // namespace vivireve::importer
