#include "fixtures.h"

#include "binding/ref.h"
#include "platform/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace vivireve::importer {
namespace {

using namespace testing;
using py::Ref;

TEST(ResourcesState, DuplicateNamesMergeAndReindexingChangesNothing) {
  PackedResource first = module_record("m", "old");
  first.is_package = true;
  PackedResource second;
  second.name = std::string("m");
  second.is_frozen_module = true;
  second.in_memory_bytecode = bytes_of("code");
  auto blob = blob_of({first, second});

  PythonResourcesState state;
  ASSERT_TRUE(state.index_packed_blob(blob));
  ASSERT_TRUE(state.index_packed_blob(blob));
  ASSERT_EQ(state.resources().size(), 1u);
  const PackedResource& merged = *state.find("m");
  EXPECT_TRUE(merged.is_package && merged.is_frozen_module && merged.is_module);
  EXPECT_EQ(text_of(merged.in_memory_source->view()), "old");
  EXPECT_EQ(text_of(merged.in_memory_bytecode->view()), "code");
  // Indexing borrows: no payload is copied out of the blob.
  EXPECT_TRUE(merged.in_memory_source->is_borrowed());

  PythonResourcesState empty;
  auto no_records = blob_of({});
  EXPECT_TRUE(empty.index_packed_blob(no_records));
  EXPECT_TRUE(empty.resources().empty());
}

TEST(ResourcesState, FileFailingPartWayKeepsItsMappingForTheRecordsRead) {
  vivireve::testing::TempDir dir;
  auto blob = damaged_after_first_record(
      blob_of({module_record("a", "alpha"), module_record("b", "beta")}));
  write_file(dir.path() / "damaged.blob", std::string(blob.begin(), blob.end()));

  PythonResourcesState state;
  auto indexed = state.index_mapped_file(dir.path() / "damaged.blob");
  ASSERT_FALSE(indexed);
  ASSERT_NE(state.find("a"), nullptr);
  EXPECT_EQ(state.kept_map_count(), 1u);
  EXPECT_EQ(text_of(state.find("a")->in_memory_source->view()), "alpha");

  auto missing = state.index_mapped_file(dir.path() / "absent.blob");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
  EXPECT_EQ(state.kept_map_count(), 1u);
}

TEST(ResourcesState, OnlyFileMappingsGiveTheirPagesBackAndTheyReadTheSameAgain) {
  const std::string big(512 * 1024, 'x');
  auto blob = blob_of({module_record("big", big), module_record("small", "tiny")});
  vivireve::testing::TempDir dir;
  write_file(dir.path() / "packed.blob", std::string(blob.begin(), blob.end()));

  PythonResourcesState mapped;
  ASSERT_TRUE(mapped.index_mapped_file(dir.path() / "packed.blob"));
  const packed::ByteView source = mapped.find("big")->in_memory_source->view();
  ASSERT_EQ(text_of(source), big);
  EXPECT_GT(mapped_pages(source), 100u);
  // Looked at without touching the blob: a fault may map a large folio whole.
  // The file's last page may hold the end of the source and is kept.
  mapped.release_blob_pages();
  EXPECT_LE(mapped_pages(source), 1u);
  EXPECT_EQ(text_of(source), big);
  // Reading at least 256 KiB of a file-backed blob gives its pages back too.
  mapped.count_file_bytes_read(source);
  EXPECT_LE(mapped_pages(source), 1u);
  EXPECT_EQ(text_of(mapped.find("small")->in_memory_source->view()), "tiny");
  EXPECT_EQ(text_of(source), big);

  // The caller's memory and a Python buffer are never given back: pages given
  // back there would read as zeros.
  auto heap = blob;
  Ref array = Ref::steal(PyByteArray_FromStringAndSize(reinterpret_cast<const char*>(blob.data()),
                                                       static_cast<Py_ssize_t>(blob.size())));
  PythonResourcesState from_heap;
  PythonResourcesState from_buffer;
  ASSERT_TRUE(from_heap.index_packed_blob(heap));
  ASSERT_TRUE(from_buffer.index_python_buffer(array.get()));
  for (PythonResourcesState* state : {&from_heap, &from_buffer}) {
    packed::ByteView held = state->find("big")->in_memory_source->view();
    state->release_blob_pages();
    state->count_file_bytes_read(held);
    state->count_file_bytes_read(held);
    EXPECT_EQ(text_of(held), big);
  }
  EXPECT_EQ(heap, blob);
}

TEST(ResourcesState, PythonBufferExportIsHeldSoTheBytesCannotMove) {
  auto blob = blob_of({module_record("a", "alpha")});
  Ref array = Ref::steal(PyByteArray_FromStringAndSize(reinterpret_cast<const char*>(blob.data()),
                                                       static_cast<Py_ssize_t>(blob.size())));
  PythonResourcesState state;
  ASSERT_TRUE(state.index_python_buffer(array.get()));
  EXPECT_EQ(state.kept_object_count(), 1u);
  EXPECT_NE(PyByteArray_Resize(array.get(), 0), 0);
  ASSERT_TRUE(PyErr_ExceptionMatches(PyExc_BufferError));
  PyErr_Clear();

  // A damaged blob still holds the export of the records it gave.
  auto damaged =
      damaged_after_first_record(blob_of({module_record("b", "beta"), module_record("c", "c")}));
  Ref bytes = Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(damaged.data()),
                                                   static_cast<Py_ssize_t>(damaged.size())));
  auto failed = state.index_python_buffer(bytes.get());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().matches(PyExc_ValueError));
  EXPECT_EQ(state.kept_object_count(), 2u);
  EXPECT_EQ(text_of(state.find("b")->in_memory_source->view()), "beta");

  // Single unsigned bytes under any of their format spellings are accepted.
  Ref whole = Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(blob.data()),
                                                   static_cast<Py_ssize_t>(blob.size())));
  for (const char* format : {"@B", "c"}) {
    SCOPED_TRACE(format);
    Ref view = Ref::steal(PyMemoryView_FromObject(whole.get()));
    Ref cast = Ref::steal(PyObject_CallMethod(view.get(), "cast", "s", format));
    ASSERT_TRUE(cast);
    EXPECT_TRUE(state.index_python_buffer(cast.get()));
  }

  // No buffer, or items wider than a byte.
  EXPECT_FALSE(state.index_python_buffer(Py_None));
  PyErr_Clear();
  Ref array_module = Ref::steal(PyImport_ImportModule("array"));
  Ref ints = Ref::steal(PyObject_CallMethod(array_module.get(), "array", "s", "i"));
  auto wide = state.index_python_buffer(ints.get());
  ASSERT_FALSE(wide);
  EXPECT_TRUE(wide.error().matches(PyExc_BufferError));
}

// A record that listings could not name, or whose path would be cut short or
// leave the origin, is refused with a text naming it, from a blob and one by
// one; the records before it stay.
TEST(ResourcesState, RecordsWithUnusableNamesOrPathsAreRefused) {
  auto with_source_path = [](std::string name, std::u16string path) {
    PackedResource record;
    record.name = std::move(name);
    record.is_module = true;
    record.relative_path_module_source = packed::RelativePath(std::move(path));
    return record;
  };
  PackedResource data_path;
  data_path.name = std::string("pkg");
  data_path.relative_path_package_resources =
      packed::PathMap::from_items({{std::string("d.txt"), std::u16string(u"d\0x", 3)}});
  struct Case {
    PackedResource record;
    const char* error; // null: accepted
  };
  const std::vector<Case> cases = {
      {module_record("bad\xff", "x"), "resource name is not valid UTF-8: bad\\xff"},
      {with_source_path("m", std::u16string(u"x.py\0junk", 9)),
       "relative path of resource \"m\" contains a NUL character"},
      {data_path, "relative path of resource \"pkg\" contains a NUL character"},
      {with_source_path("m", u"/etc/m.py"),
       "relative path of resource \"m\" is absolute: /etc/m.py"},
      {with_source_path("m", u"\\srv\\m.py"),
       "relative path of resource \"m\" is absolute: \\srv\\m.py"},
      {with_source_path("m", u"C:m.py"), "relative path of resource \"m\" is absolute: C:m.py"},
      {with_source_path("", u"/m.py"), "relative path of resource \"\" is absolute: /m.py"},
      {with_source_path("m", u"../lib/m.py"), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error != nullptr ? c.error : "accepted");
    auto blob = blob_of({module_record("a", "alpha"), c.record, module_record("z", "zeta")});
    PythonResourcesState state;
    auto indexed = state.index_packed_blob(blob);
    Status inserted = PythonResourcesState().insert_resource(c.record);
    if (c.error == nullptr) {
      EXPECT_TRUE(indexed);
      EXPECT_TRUE(inserted);
      continue;
    }
    ASSERT_FALSE(indexed);
    EXPECT_EQ(indexed.error().message(), c.error);
    ASSERT_FALSE(inserted);
    EXPECT_EQ(inserted.error().message(), c.error);
    EXPECT_NE(state.find("a"), nullptr);
    EXPECT_EQ(state.find(c.record.name.view()), nullptr);
  }
}

TEST(ResourcesState, InterpreterTablesFlagNamesAndKeepBlobFields) {
  // The blob outlives the state that borrows from it.
  auto blob_with_sys = blob_of({module_record("sys", "source")});
  PythonResourcesState state;
  ASSERT_TRUE(state.index_packed_blob(blob_with_sys));
  ASSERT_TRUE(state.index_builtins_and_frozen());
  EXPECT_TRUE(state.find("sys")->is_builtin_extension_module);
  EXPECT_TRUE(state.find("sys")->in_memory_source.has_value());
  const PackedResource* frozen = state.find("_frozen_importlib");
  ASSERT_NE(frozen, nullptr);
  EXPECT_TRUE(frozen->is_frozen_module);
  EXPECT_FALSE(frozen->is_module);
  // A frozen package is not marked as one.
  if (const PackedResource* package = state.find("__phello__")) {
    EXPECT_FALSE(package->is_package);
  }
  // A name only the tables gave, not looked up yet, is replaced whole too.
  ASSERT_TRUE(state.insert_resource(module_record("_thread", "source")));
  EXPECT_FALSE(state.find("_thread")->is_builtin_extension_module);
  EXPECT_TRUE(state.find("_thread")->in_memory_source.has_value());

  auto blob = state.write_indexed_resources(true, true);
  ASSERT_TRUE(blob);
  PythonResourcesState reread;
  ASSERT_TRUE(reread.index_packed_blob(*blob));
  ASSERT_EQ(reread.resources().size(), 1u) << "sys is built in, the rest frozen";
  EXPECT_NE(reread.find("_thread"), nullptr);
}

TEST(ResourcesState, InsertReplacesWholeRecordAndCollectSortsBytewise) {
  PackedResource library;
  library.name = std::string("Zlib");
  library.in_memory_shared_library = bytes_of("ELF");
  auto blob = blob_of({module_record("a", "x"), library});
  PythonResourcesState state;
  ASSERT_TRUE(state.index_packed_blob(blob));
  EXPECT_TRUE(state.insert_resource(module_record("a", "y")));
  PackedResource bare;
  bare.name = std::string("a");
  EXPECT_TRUE(state.insert_resource(bare));
  EXPECT_FALSE(state.find("a")->in_memory_source.has_value());

  auto records = state.collect_indexed_resources();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].name.view(), "Zlib");
  EXPECT_EQ(records[1].name.view(), "a");
  EXPECT_FALSE(records[0].in_memory_shared_library->is_borrowed());

  EXPECT_EQ(text_of(*state.find_memory_library("Zlib")), "ELF");
  EXPECT_FALSE(state.find_memory_library("zlib"));
  EXPECT_FALSE(state.find_memory_library("Zlib.__init__"));
}

TEST(ResourcesState, LookupsBuildRecordsForTheCallAndReplacedRecordsStayPut) {
  std::vector<PackedResource> records;
  for (int i = 0; i < 40; ++i)
    records.push_back(module_record("m" + std::to_string(i), "s" + std::to_string(i)));
  auto blob = blob_of(records);
  PythonResourcesState state;
  ASSERT_TRUE(state.index_packed_blob(blob));
  {
    // A call from Python: each lookup builds the record for the call, which
    // keeps it until it returns (the sanitizers see any use after that).
    py::EntryScope call;
    const PackedResource* first = state.find("m7");
    const PackedResource* second = state.find("m7");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    EXPECT_EQ(text_of(first->in_memory_source->view()), "s7");
    EXPECT_EQ(text_of(second->in_memory_source->view()), "s7");
  }
  // A replaced record is kept in the index: a later replacement lands where
  // a lookup points; more names grow the table.
  ASSERT_TRUE(state.insert_resource(module_record("m7", "mid")));
  const PackedResource* looked_up = state.find("m7");
  ASSERT_NE(looked_up, nullptr);
  EXPECT_EQ(state.find("m7"), looked_up);
  ASSERT_TRUE(state.insert_resource(module_record("m7", "new")));
  for (int i = 0; i < 100; ++i)
    ASSERT_TRUE(state.insert_resource(module_record("n" + std::to_string(i), "")));
  EXPECT_EQ(state.find("m7"), looked_up);
  EXPECT_EQ(text_of(looked_up->in_memory_source->view()), "new");
  EXPECT_EQ(text_of(state.find("m39")->in_memory_source->view()), "s39");
  EXPECT_EQ(state.find("m40"), nullptr);

  // Listings walk every name in indexing order.
  std::vector<std::string> names;
  for (const auto& [name, record] : state.resources()) {
    EXPECT_EQ(name, record.name.view());
    names.emplace_back(name);
  }
  ASSERT_EQ(names.size(), 140u);
  EXPECT_EQ(names[0], "m0");
  EXPECT_EQ(names[139], "n99");
}

} // namespace
} // namespace vivireve::importer
