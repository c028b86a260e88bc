#include "packed_resources/writer.h"

#include <gtest/gtest.h>

#include "blob_bytes.h"
#include "packed_resources/merge.h"
#include "packed_resources/parser.h"

namespace vivireve::packed {
namespace {

using testing::BlobBytes;
using testing::bytes;
using testing::text;

std::vector<std::uint8_t> write(const std::vector<PackedResource>& records,
                                std::optional<SectionPadding> padding = std::nullopt) {
  auto blob = write_resources_blob(records, padding);
  EXPECT_TRUE(blob) << blob.error().message();
  return blob ? *blob : std::vector<std::uint8_t>{};
}

std::vector<PackedResource> read(ByteView blob) {
  std::vector<PackedResource> records;
  auto reader = open_resources_reader(blob);
  EXPECT_TRUE(reader) << reader.error().message();
  while (reader) {
    auto next = read_next_resource(*reader);
    EXPECT_TRUE(next) << next.error().message();
    if (!next || !*next) break;
    records.push_back(std::move(**next));
  }
  return records;
}

PackedResource named(std::string_view name) {
  PackedResource record;
  record.name = text(name);
  return record;
}

TEST(Writer, EmptyListGivesHeaderAndTwoTerminators) {
  auto blob = write({});
  EXPECT_EQ(blob, BlobBytes{}.header(0, 1, 0, 1).u8({0, 0}).bytes);
  EXPECT_EQ(blob.size(), 23u);
  EXPECT_TRUE(read(blob).empty());
}

TEST(Writer, OneNameWithAndWithoutPadding) {
  EXPECT_EQ(write({named("abc")}), BlobBytes{}
                                       .header(1, 14, 1, 6)
                                       .section(3, 3)
                                       .u8({0})
                                       .u8({1, 3, 3, 0, 0xff, 0})
                                       .text("abc")
                                       .bytes);
  const auto padded = BlobBytes{}
                          .header(1, 16, 1, 6)
                          .u8({1, 2, 3, 3})
                          .u64(4)
                          .u8({4, 2, 0xff, 0})
                          .u8({1, 3, 3, 0, 0xff, 0})
                          .text("abc")
                          .u8({0});
  EXPECT_EQ(write({named("abc")}, SectionPadding::nul), padded.bytes);
  // Padding none: the item is there, the NUL bytes are not.
  auto none = write({named("abc")}, SectionPadding::none);
  EXPECT_EQ(none[21 + 12], 4);
  EXPECT_EQ(none[21 + 13], 1);
  EXPECT_EQ(none.size(), padded.bytes.size() - 1);
}

TEST(Writer, PathsAreUtf16LittleEndian) {
  PackedResource record = named("m");
  record.relative_path_module_source = RelativePath::from_utf8("a/b");
  auto blob = write({record});
  const std::vector<std::uint8_t> tail(blob.end() - 6, blob.end());
  EXPECT_EQ(tail, (std::vector<std::uint8_t>{0x61, 0, 0x2f, 0, 0x62, 0}));
  // Index entry: 01 03 len16 0f len32 ff, after the two-section blob index.
  EXPECT_EQ(blob[21 + 27 + 4], 0x0f);
  EXPECT_EQ(blob[21 + 27 + 5], 6);
}

TEST(Writer, EmptyValuesOfAFieldGetNoSectionAndReadBack) {
  PackedResource empty_source = named("a");
  empty_source.in_memory_source = bytes("");
  PackedResource none = named("b");
  auto blob = write({empty_source, none});
  EXPECT_EQ(blob[8], 1); // only the name section
  EXPECT_EQ(read(blob), (std::vector<PackedResource>{empty_source, none}));
}

TEST(Writer, RejectsValuesBeyondTheirLengthFields) {
  PackedResource long_name = named(std::string(65536, 'n'));
  std::vector<std::uint8_t> out;
  auto written = write_resources_blob(std::vector<PackedResource>{long_name}, out);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "converting name to u16");

  struct Case {
    PackedResource record;
    const char* error;
  };
  std::vector<Case> cases;
  PackedResource key = named("k");
  key.in_memory_package_resources.emplace().insert_or_assign(text(std::string(65536, 'k')),
                                                             bytes(""));
  cases.push_back({key, "converting resource name length to u16"});
  PackedResource dist_key = named("k");
  dist_key.in_memory_distribution_resources.emplace().insert_or_assign(
      text(std::string(65536, 'k')), bytes(""));
  cases.push_back({dist_key, "converting distribution name length to u16"});
  PackedResource path_key = named("k");
  path_key.relative_path_distribution_resources.emplace().insert_or_assign(
      text(std::string(65536, 'k')), RelativePath());
  cases.push_back({path_key, "converting resource name length to u16"});
  PackedResource names = named("k");
  names.shared_library_dependency_names.emplace(65536, text("x"));
  cases.push_back({names, "converting shared library dependency names to u16"});
  PackedResource name = named("k");
  name.shared_library_dependency_names.emplace(1, text(std::string(65536, 'x')));
  cases.push_back({name, "converting shared library dependency name length to u16"});
  for (const Case& c : cases) {
    auto result = write_resources_blob(std::vector<PackedResource>{c.record});
    ASSERT_FALSE(result) << c.error;
    EXPECT_EQ(result.error().message(), c.error);
  }
}

// Records covering every field: all present with content (non-BMP text and a
// lone surrogate in paths), all present but empty, and only a name.
std::vector<PackedResource> every_field_records() {
  PackedResource full = named("pkg.m\xc3\xa9");
  for (bool PackedResource::*flag :
       {&PackedResource::is_package, &PackedResource::is_namespace_package,
        &PackedResource::is_module, &PackedResource::is_builtin_extension_module,
        &PackedResource::is_frozen_module, &PackedResource::is_extension_module,
        &PackedResource::is_shared_library, &PackedResource::flag_1b, &PackedResource::flag_1c})
    full.*flag = true;
  full.in_memory_source = bytes("print('hi')\n");
  full.in_memory_bytecode = bytes(std::string("\x6f\x0d\x0d\x0a\0\0", 6));
  full.in_memory_bytecode_opt1 = bytes("opt1");
  full.in_memory_bytecode_opt2 = bytes("opt2");
  full.in_memory_extension_module_shared_library = bytes("MZext");
  full.in_memory_package_resources.emplace();
  full.in_memory_package_resources->insert_or_assign(text("data/b.txt"), bytes("B"));
  full.in_memory_package_resources->insert_or_assign(text("a.txt"), bytes(""));
  full.in_memory_distribution_resources.emplace().insert_or_assign(text("METADATA"),
                                                                   bytes("Name: pkg\n"));
  full.in_memory_shared_library = bytes("MZlib");
  full.shared_library_dependency_names = {text("python310.dll"), text(""), text("z.dll")};
  full.relative_path_module_source = RelativePath::from_utf8("lib\\pkg\\m\xf0\x9f\x90\x8d.py");
  full.relative_path_module_bytecode = RelativePath(std::u16string(u"a\xD800z"));
  full.relative_path_module_bytecode_opt1 = RelativePath::from_utf8("o1.pyc");
  full.relative_path_module_bytecode_opt2 = RelativePath::from_utf8("o2.pyc");
  full.relative_path_extension_module_shared_library = RelativePath::from_utf8("lib/m.pyd");
  full.relative_path_package_resources.emplace().insert_or_assign(text("r"),
                                                                  RelativePath::from_utf8("x/r"));
  full.relative_path_distribution_resources.emplace().insert_or_assign(
      text("RECORD"), RelativePath(std::u16string(u"\xDC00")));
  full.embedded_file_data = bytes("file data");
  full.file_data_relative_path = bytes("raw\xff/path");

  PackedResource empty = named("");
  empty.in_memory_source = bytes("");
  empty.in_memory_bytecode = bytes("");
  empty.in_memory_bytecode_opt1 = bytes("");
  empty.in_memory_bytecode_opt2 = bytes("");
  empty.in_memory_extension_module_shared_library = bytes("");
  empty.in_memory_package_resources.emplace();
  empty.in_memory_distribution_resources.emplace();
  empty.in_memory_shared_library = bytes("");
  empty.shared_library_dependency_names.emplace();
  empty.relative_path_module_source = RelativePath();
  empty.relative_path_module_bytecode = RelativePath();
  empty.relative_path_module_bytecode_opt1 = RelativePath();
  empty.relative_path_module_bytecode_opt2 = RelativePath();
  empty.relative_path_extension_module_shared_library = RelativePath();
  empty.relative_path_package_resources.emplace();
  empty.relative_path_distribution_resources.emplace();
  empty.embedded_file_data = bytes("");
  empty.file_data_relative_path = bytes("");

  return {full, empty, named("only.a.name")};
}

TEST(Writer, RoundTripsEveryFieldForEachPadding) {
  const auto records = every_field_records();
  for (auto padding : {std::optional<SectionPadding>{}, std::optional(SectionPadding::none),
                       std::optional(SectionPadding::nul)}) {
    auto blob = write(records, padding);
    auto read_back = read(blob);
    EXPECT_EQ(read_back, records);
    // Written again from the borrowing records, and from owned copies: same bytes.
    EXPECT_EQ(write(read_back, padding), blob);
    std::vector<PackedResource> copies;
    for (const auto& record : read_back)
      copies.push_back(deep_copy_resource(record));
    EXPECT_EQ(write(copies, padding), blob);
    // The header's lengths match what was written.
    std::uint64_t index_length = 1;
    for (const auto& record : records)
      index_length += resource_index_length(record);
    EXPECT_EQ(blob[17] | blob[18] << 8, index_length);
  }
}

TEST(Parser, SkimmedRecordsReadBackAloneAndInAnyOrder) {
  auto records = every_field_records();
  PackedResource second_full = records[0];
  second_full.name = text("pkg.second");
  second_full.in_memory_source = bytes("other source");
  records.push_back(second_full);
  for (auto padding : {SectionPadding::none, SectionPadding::nul}) {
    auto blob = write(records, padding);
    auto reader = open_resources_reader(blob);
    ASSERT_TRUE(reader);
    std::vector<SectionStart> starts;
    std::vector<RecordLocation> locations;
    while (auto next = skim_next_resource(*reader, starts)) {
      if (!*next) break;
      locations.push_back(**next);
    }
    ASSERT_EQ(locations.size(), records.size());
    for (std::size_t i = records.size(); i-- > 0;) {
      EXPECT_EQ(locations[i].name, records[i].name.view());
      EXPECT_EQ(locations[i].has_relative_paths,
                records[i].relative_path_module_source.has_value());
      auto read = read_resource_at(*reader, locations[i], starts);
      ASSERT_TRUE(read) << read.error().message();
      EXPECT_EQ(*read, records[i]) << "record " << i;
      EXPECT_TRUE(read->name.is_borrowed());
    }
  }
}

TEST(Writer, AllEmptyFieldsOnlyNeedTheNameSection) {
  auto blob = write({every_field_records()[1], named("x")});
  EXPECT_EQ(blob[8], 1);
}

} // namespace
} // namespace vivireve::packed
