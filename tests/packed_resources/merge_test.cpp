#include "packed_resources/merge.h"

#include <gtest/gtest.h>

#include <memory>

#include "blob_bytes.h"
#include "packed_resources/parser.h"
#include "packed_resources/writer.h"

namespace vivireve::packed {
namespace {

using testing::bytes;
using testing::text;

PackedResource named(std::string_view name) {
  PackedResource record;
  record.name = text(name);
  return record;
}

TEST(Merge, CombinesFieldsAndOrsFlags) {
  PackedResource target = named("m");
  target.in_memory_source = bytes("src");
  target.is_package = true;
  target.relative_path_module_source = RelativePath::from_utf8("m.py");
  target.in_memory_package_resources.emplace();
  target.in_memory_package_resources->insert_or_assign(text("a"), bytes("1"));
  target.in_memory_package_resources->insert_or_assign(text("b"), bytes("2"));

  PackedResource other = named("m");
  other.in_memory_bytecode = bytes("code");
  other.is_module = true;
  other.in_memory_package_resources.emplace().insert_or_assign(text("c"), bytes("3"));
  other.shared_library_dependency_names.emplace(); // present and empty replaces too

  ASSERT_TRUE(merge_resource_into(target, std::move(other)));
  EXPECT_EQ(target.in_memory_source, bytes("src"));
  EXPECT_EQ(target.in_memory_bytecode, bytes("code"));
  EXPECT_TRUE(target.is_package);
  EXPECT_TRUE(target.is_module);
  EXPECT_EQ(target.relative_path_module_source, RelativePath::from_utf8("m.py"));
  ASSERT_EQ(target.in_memory_package_resources->size(), 1u);
  EXPECT_EQ(*target.in_memory_package_resources->find("c"), bytes("3"));
  ASSERT_TRUE(target.shared_library_dependency_names);
  EXPECT_TRUE(target.shared_library_dependency_names->empty());

  // A flag never clears.
  ASSERT_TRUE(merge_resource_into(target, named("m")));
  EXPECT_TRUE(target.is_package);
}

TEST(Merge, DifferentNamesLeaveTheTargetUnchanged) {
  PackedResource target = named("a");
  target.in_memory_source = bytes("src");
  const PackedResource before = target;
  PackedResource other = named("b");
  other.in_memory_source = bytes("other");
  other.is_package = true;
  auto merged = merge_resource_into(target, std::move(other));
  ASSERT_FALSE(merged);
  EXPECT_EQ(merged.error().message(), "resource names must be identical to perform a merge");
  EXPECT_EQ(target, before);
}

TEST(DeepCopy, OutlivesTheBlobItWasReadFrom) {
  PackedResource original = named("lib");
  original.in_memory_source = bytes("source");
  original.in_memory_shared_library = bytes("shared library");
  original.in_memory_package_resources.emplace().insert_or_assign(text("k"), bytes("v"));
  original.shared_library_dependency_names = {text("dep.dll")};
  original.relative_path_package_resources.emplace().insert_or_assign(
      text("p"), RelativePath::from_utf8("d\\p"));
  original.relative_path_module_source = RelativePath::from_utf8("lib.py");
  original.file_data_relative_path = bytes("raw");
  original.embedded_file_data = bytes("");
  original.flag_1c = true;

  auto blob = std::make_unique<std::vector<std::uint8_t>>(
      *write_resources_blob(std::vector<PackedResource>{original}));
  auto reader = open_resources_reader(*blob);
  ASSERT_TRUE(reader);
  auto read = read_next_resource(*reader);
  ASSERT_TRUE(read && *read);
  const PackedResource& borrowed = **read;
  ASSERT_TRUE(borrowed.in_memory_source->is_borrowed());

  PackedResource copy = deep_copy_resource(borrowed);
  EXPECT_FALSE(copy.name.is_borrowed());
  EXPECT_FALSE(copy.in_memory_shared_library->is_borrowed());
  EXPECT_FALSE(copy.relative_path_module_source->is_borrowed());
  EXPECT_FALSE(copy.shared_library_dependency_names->front().is_borrowed());
  EXPECT_FALSE(copy.relative_path_package_resources->begin()->second.is_borrowed());
  EXPECT_EQ(copy, borrowed);

  std::fill(blob->begin(), blob->end(), 0xAA);
  blob.reset(); // the copy must not touch freed memory (checked under ASan)
  EXPECT_EQ(copy, original);
  EXPECT_EQ(copy.in_memory_shared_library, bytes("shared library"));
  EXPECT_FALSE(copy.in_memory_bytecode);
  ASSERT_TRUE(copy.embedded_file_data);
  EXPECT_TRUE(copy.embedded_file_data->empty());
}

} // namespace
} // namespace vivireve::packed
