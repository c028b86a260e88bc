// Extension modules created from library bytes held in a blob, imported
// through a finder over that blob placed first on sys.meta_path.
#include "fixtures.h"

#include "importer/finder.h"
#include "importer/memory_libraries.h"
#include "importer/module.h"
#include "pe_loader/kernel_layer.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>

namespace vivireve::importer {
namespace {

using py::Ref;

// The outcome of an import: the module, or the exception's type name and args.
struct Imported {
  Ref module;
  std::string error_type;
  Ref error_args;
};

std::string text_of(PyObject* object) {
  Ref text = Ref::steal(PyObject_Str(object));
  const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
  return utf8 != nullptr ? utf8 : "<unprintable>";
}

// A finder over one blob, first on sys.meta_path while the test runs.
class BlobFinder : public ::testing::Test {
protected:
  // The finder is dropped by the main thread, which no forced unwind ends.
  ~BlobFinder() noexcept override = default;

  void install(const char* blob) {
    auto resources = std::make_unique<PythonResourcesState>();
    ASSERT_TRUE(resources->index_mapped_file(blob));
    Ref importer = Ref::steal(PyInit_vivireve_deredizi());
    Ref frozen_importlib = Ref::steal(PyImport_ImportModule("_frozen_importlib"));
    auto state = finder_state_new(importer.get(), frozen_importlib.get(), std::move(resources));
    ASSERT_TRUE(state);
    auto finder = new_finder_object(std::shared_ptr<FinderState>(std::move(*state)));
    ASSERT_TRUE(finder);
    finder_ = std::move(*finder);
    ASSERT_EQ(PyList_Insert(PySys_GetObject("meta_path"), 0, finder_.get()), 0);
  }

  void TearDown() override {
    if (!finder_) return;
    PyObject* meta_path = PySys_GetObject("meta_path");
    Py_ssize_t at = PySequence_Index(meta_path, finder_.get());
    if (at >= 0) PySequence_DelItem(meta_path, at);
    PyErr_Clear();
  }

  static Imported import(const char* name) {
    Imported result{Ref::steal(PyImport_ImportModule(name)), {}, {}};
    if (result.module) return result;
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    Ref owned_type = Ref::steal(type), owned_value = Ref::steal(value);
    Ref owned_traceback = Ref::steal(traceback);
    result.error_type = reinterpret_cast<PyTypeObject*>(type)->tp_name;
    result.error_args = Ref::steal(PyObject_GetAttrString(value, "args"));
    return result;
  }

  // Imports `name`, which must fail with `type` and these args (as text).
  static void expect_import_failure(const char* name, const char* type, const char* args) {
    Imported module = import(name);
    ASSERT_FALSE(module.module) << name;
    EXPECT_EQ(module.error_type, type);
    EXPECT_EQ(text_of(module.error_args.get()), args);
  }

  // Imports `name`, which must fail to load its library, for one of `reasons`.
  static void expect_load_failure(const char* name, std::initializer_list<const char*> reasons) {
    Imported module = import(name);
    ASSERT_FALSE(module.module) << name;
    EXPECT_EQ(module.error_type, "ImportError");
    const std::string args = text_of(module.error_args.get());
    EXPECT_TRUE(args.starts_with("('unable to load extension module library from memory: "))
        << args;
    EXPECT_TRUE(args.ends_with(", '" + std::string(name) + "')")) << args;
    EXPECT_TRUE(std::any_of(reasons.begin(), reasons.end(), [&](const char* reason) {
      return args.find(reason) != std::string::npos;
    })) << args;
  }

  static long call_answer(PyObject* module) {
    Ref answer = Ref::steal(PyObject_CallMethod(module, "answer", nullptr));
    return answer ? PyLong_AsLong(answer.get()) : -1;
  }

  Ref finder_;
};

class ElfModules : public BlobFinder {
protected:
  void SetUp() override { install(VIVIREVE_MEMORY_MODULES_BLOB); }
};

TEST_F(ElfModules, ModulesWhoseLibraryIsOnlyInTheBlobImportAndShareIt) {
  // The library is nowhere the dynamic linker looks.
  ASSERT_EQ(dlopen("libvivireve_fixture.so", RTLD_LAZY), nullptr);
  Imported first = import("_vivi_memext");
  ASSERT_TRUE(first.module) << first.error_type << text_of(first.error_args.get());
  EXPECT_EQ(call_answer(first.module.get()), 42);
  EXPECT_EQ(memory_library_count("libvivireve_fixture.so"), 1U);

  Imported second = import("_vivi_memext2");
  ASSERT_TRUE(second.module) << second.error_type << text_of(second.error_args.get());
  EXPECT_EQ(call_answer(second.module.get()), 42);
  EXPECT_EQ(memory_library_count("libvivireve_fixture.so"), 2U);
}

TEST_F(ElfModules, APackageModuleIsInitialisedUnderItsFullName) {
  const char* saved = _Py_PackageContext;
  Imported module = import("vivi_pkg.memext");
  ASSERT_TRUE(module.module) << module.error_type << text_of(module.error_args.get());
  Ref name = Ref::steal(PyObject_GetAttrString(module.module.get(), "__name__"));
  EXPECT_EQ(text_of(name.get()), "vivi_pkg.memext"); // the package context at PyInit_memext
  EXPECT_EQ(_Py_PackageContext, saved);
}

TEST_F(ElfModules, ACycleOfInMemoryLibrariesFailsTheImport) {
  // libcycle_a.so is the fixture library under another name: refused for
  // its soname once the fixture library itself is loaded, else for the cycle.
  expect_load_failure("_vivi_cyclic", {"depends on itself", "has the soname"});
  EXPECT_EQ(memory_library_count("libcycle_a.so"), std::nullopt);
  EXPECT_EQ(memory_library_count("libcycle_b.so"), std::nullopt);
}

TEST_F(ElfModules, ALibraryWithoutTheInitFunctionIsNoModule) {
  expect_import_failure(
      "_vivi_noinit", "ImportError",
      "('dynamic module does not define module export function (PyInit__vivi_noinit)', "
      "'_vivi_noinit')");
}

TEST(ElfObjects, LibraryBytesOfAFileBackedBlobAreNotKeptMappedOnceInTheirMemoryFile) {
  PythonResourcesState state;
  ASSERT_TRUE(state.index_mapped_file(VIVIREVE_MEMORY_MODULES_BLOB));
  const PackedResource* record = state.find("libvivireve_fixture.so");
  ASSERT_TRUE(record != nullptr && record->in_memory_shared_library);
  const packed::ByteView library = record->in_memory_shared_library->view();
  ASSERT_GT(library.size(), 3 * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)));
  state.release_blob_pages();
  auto object = open_elf_object(state, library, "libvivireve_fixture.so");
  ASSERT_TRUE(object) << object.error().message();
  // Only the pages the library shares with its neighbours in the blob stay.
  EXPECT_LE(testing::mapped_pages(library), 2u);
  EXPECT_NE(dlsym(object->handle, "vivireve_fixture_answer"), nullptr);
  close_elf_object(std::move(*object));
}

// ---------------------------------------------------------------- DLL modules

// "python310.dll", the library the DLL modules import CPython from, is the
// running interpreter.
void* interpreter_symbol(const char* name, void*) {
  return win::is_ordinal(name) ? nullptr : dlsym(RTLD_DEFAULT, name);
}

class PeModules : public BlobFinder {
protected:
  void SetUp() override {
    ASSERT_TRUE(win::register_system_library("python310.dll", interpreter_symbol, nullptr));
    install(VIVIREVE_PE_MODULES_BLOB);
  }
};

long attribute_value(PyObject* module, const char* name) {
  Ref value = Ref::steal(PyObject_GetAttrString(module, name));
  return value ? PyLong_AsLong(value.get()) : -1;
}

long call_value(PyObject* module) {
  Ref value = Ref::steal(PyObject_CallMethod(module, "value", nullptr));
  return value ? PyLong_AsLong(value.get()) : -1;
}

void collect_garbage() {
  Ref gc = Ref::steal(PyImport_ImportModule("gc"));
  Ref collected = Ref::steal(PyObject_CallMethod(gc.get(), "collect", nullptr));
}

TEST_F(PeModules, SingleAndMultiPhaseModulesImportFromTheBlob) {
  Imported single = import("pe_single");
  ASSERT_TRUE(single.module) << single.error_type << text_of(single.error_args.get());
  Ref answer = Ref::steal(PyObject_CallMethod(single.module.get(), "answer", nullptr));
  ASSERT_TRUE(answer);
  EXPECT_EQ(PyLong_AsLong(answer.get()), 7);

  Imported multi = import("pe_multi");
  ASSERT_TRUE(multi.module) << multi.error_type << text_of(multi.error_args.get());
  EXPECT_EQ(attribute_value(multi.module.get(), "executed"), 1); // its exec slot ran
}

struct InitResult {
  const char* module;
  const char* error_type;
  const char* error_args;
};

TEST_F(PeModules, EveryFailedInitRaisesItsErrorAndKeepsOneImageOnceItsInitRan) {
  const InitResult results[] = {
      {"pe_raises", "ValueError", "('init refused',)"},
      {"pe_silent", "SystemError",
       "('initialization of pe_silent failed without raising an exception',)"},
      {"pe_unreported", "SystemError",
       "('initialization of pe_unreported raised unreported exception',)"},
      {"pe_uninitialized", "SystemError",
       "('init function of pe_uninitialized returned uninitialized object',)"},
      {"pe_no_definition", "SystemError",
       "('initialization of pe_no_definition did not return an extension module',)"},
      {"pe_absent_init", "ImportError",
       "('dynamic module does not define module export function (PyInit_pe_absent_init)', "
       "'pe_absent_init')"},
  };
  for (const InitResult& result : results) {
    SCOPED_TRACE(result.module);
    const std::size_t regions = win::live_region_count();
    expect_import_failure(result.module, result.error_type, result.error_args);
    // The module object of pe_unreported points into the image: the image
    // stays once its init function ran, so collecting touches live memory.
    collect_garbage();
    const bool init_ran = std::string_view(result.module) != "pe_absent_init";
    if (init_ran) {
      EXPECT_GT(win::live_region_count(), regions);
    } else {
      EXPECT_EQ(win::live_region_count(), regions);
    }
    // Another attempt uses that image: nothing more is mapped or loaded.
    const std::size_t kept_regions = win::live_region_count();
    const std::size_t python_loads = win::system_library_load_count("python310.dll");
    expect_import_failure(result.module, result.error_type, result.error_args);
    collect_garbage();
    EXPECT_EQ(win::live_region_count(), kept_regions);
    EXPECT_EQ(win::system_library_load_count("python310.dll"), python_loads);
  }
}

TEST_F(PeModules, ModulesShareOneInMemoryLibraryAndAFailedOneLeavesItLoaded) {
  Imported first = import("pe_share_a");
  ASSERT_TRUE(first.module) << first.error_type << text_of(first.error_args.get());
  EXPECT_EQ(memory_library_count("vshared.dll"), 1U);
  Imported second = import("pe_share_b");
  ASSERT_TRUE(second.module) << second.error_type << text_of(second.error_args.get());
  EXPECT_EQ(memory_library_count("vshared.dll"), 2U);

  expect_import_failure("pe_share_refused", "ValueError", "('init refused',)");
  EXPECT_EQ(memory_library_count("vshared.dll"), 2U);
  EXPECT_EQ(call_value(first.module.get()), 5);
  EXPECT_EQ(call_value(second.module.get()), 5);
}

TEST_F(PeModules, ACycleOfInMemoryLibrariesFailsTheImport) {
  const std::size_t regions = win::live_region_count();
  expect_load_failure("pe_cyclic", {"library cyc_a.dll depends on itself"});
  EXPECT_EQ(memory_library_count("cyc_a.dll"), std::nullopt);
  EXPECT_EQ(memory_library_count("cyc_b.dll"), std::nullopt);
  EXPECT_EQ(win::live_region_count(), regions);
}

} // namespace
} // namespace vivireve::importer
