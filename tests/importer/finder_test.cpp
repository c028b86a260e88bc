#include "fixtures.h"

#include "importer/finder.h"
#include "importer/module.h"
#include "importer/module_lookup.h"

#include <gtest/gtest.h>

namespace vivireve::importer {
namespace {

using namespace testing;
using py::Ref;

Ref imported(const char* name) {
  return Ref::steal(PyImport_ImportModule(name));
}

std::unique_ptr<FinderState> new_state(std::unique_ptr<PythonResourcesState> resources) {
  Ref importer = Ref::steal(PyInit_vivireve_deredizi());
  Ref frozen_importlib = imported("_frozen_importlib");
  auto state = finder_state_new(importer.get(), frozen_importlib.get(), std::move(resources));
  EXPECT_TRUE(state);
  return state ? std::move(*state) : nullptr;
}

TEST(FinderState, InterpreterImportersAreTakenByNameNotPosition) {
  // After start-up sys.meta_path begins with other finders; a finder built
  // then must still hand built-in modules to CPython's own importer.
  Ref sys = imported("sys");
  Ref meta_path = Ref::steal(PyObject_GetAttrString(sys.get(), "meta_path"));
  Ref saved = Ref::steal(PySequence_List(meta_path.get()));
  Ref foreign = Ref::steal(PyList_New(0));
  ASSERT_EQ(PyObject_SetAttrString(sys.get(), "meta_path", foreign.get()), 0);

  auto resources = std::make_unique<PythonResourcesState>();
  ASSERT_TRUE(resources->index_builtins_and_frozen());
  auto state = new_state(std::move(resources));
  ASSERT_EQ(PyObject_SetAttrString(sys.get(), "meta_path", saved.get()), 0);
  ASSERT_TRUE(state);
  Ref frozen_importlib = imported("_frozen_importlib");
  Ref builtin_importer =
      Ref::steal(PyObject_GetAttrString(frozen_importlib.get(), "BuiltinImporter"));
  EXPECT_EQ(state->builtin_importer.get(), builtin_importer.get());

  auto finder = new_finder_object(std::shared_ptr<FinderState>(std::move(state)));
  ASSERT_TRUE(finder);
  Ref spec = Ref::steal(PyObject_CallMethod(finder->get(), "find_spec", "sO", "sys", Py_None));
  ASSERT_TRUE(spec);
  Ref loader = Ref::steal(PyObject_GetAttrString(spec.get(), "loader"));
  EXPECT_EQ(loader.get(), builtin_importer.get());
}

// A decode_source that replaces the module's record while it runs, as Python
// code reachable from it could.
PythonResourcesState* replaced_state = nullptr;

PyObject* replacing_decode(PyObject*, PyObject* const* args, Py_ssize_t) {
  for (int i = 0; i < 50; ++i)
    EXPECT_TRUE(replaced_state->insert_resource(module_record("victim", std::string(1000, 'x'))));
  return PyObject_CallMethod(args[1], "decode", "s", "utf-8");
}

PyMethodDef replacing_decode_def = {
    "replacing_decode",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(replacing_decode)), METH_FASTCALL,
    nullptr};

TEST(FinderState, RecordsReplacedDuringDecodingAreNotReadAfterwards) {
  PythonResourcesState state;
  EXPECT_TRUE(state.insert_resource(module_record("victim", "value = 42\n")));
  replaced_state = &state;
  Ref decode = Ref::steal(PyCFunction_New(&replacing_decode_def, nullptr));
  Ref io = imported("_io");
  auto entry = lookup_module_entry(state, "victim", 0);
  ASSERT_TRUE(entry);
  auto source = load_source_text(*entry, decode.get(), io.get());
  replaced_state = nullptr;
  ASSERT_TRUE(source && *source);
  EXPECT_STREQ(PyUnicode_AsUTF8((*source)->get()), "value = 42\n");
}

} // namespace
} // namespace vivireve::importer
