#include "packed_resources/parser.h"

#include <gtest/gtest.h>

#include "blob_bytes.h"

namespace vivireve::packed {
namespace {

using testing::BlobBytes;

Result<std::vector<PackedResource>> read_all(ByteView blob) {
  auto reader = open_resources_reader(blob);
  if (!reader) return std::unexpected(reader.error());
  std::vector<PackedResource> records;
  for (;;) {
    auto next = read_next_resource(*reader);
    if (!next) return std::unexpected(next.error());
    if (!*next) return records;
    records.push_back(std::move(**next));
  }
}

std::string skim_error_of(ByteView blob) {
  auto reader = open_resources_reader(blob);
  if (!reader) return reader.error().message();
  std::vector<SectionStart> starts;
  for (;;) {
    auto next = skim_next_resource(*reader, starts);
    if (!next) return next.error().message();
    if (!*next) return "(no error)";
  }
}

// The first error of reading every record; skimming them must meet the same.
std::string error_of(ByteView blob) {
  auto records = read_all(blob);
  std::string error = records ? "(no error)" : records.error().message();
  EXPECT_EQ(skim_error_of(blob), error) << "skimming and reading disagree";
  return error;
}

// A header without blob index and a resources index of `index` bytes.
BlobBytes index_only(std::uint32_t count, BlobBytes index) {
  BlobBytes blob;
  blob.header(0, 0, count, static_cast<std::uint32_t>(index.bytes.size()));
  blob.bytes.insert(blob.bytes.end(), index.bytes.begin(), index.bytes.end());
  return blob;
}

struct ErrorCase {
  const char* what;
  BlobBytes blob;
  const char* error;
};

TEST(Parser, ReportsEachMalformedHeaderAndIndex) {
  const ErrorCase cases[] = {
      {"empty", BlobBytes{}, "error reading 8 byte header"},
      {"7 bytes", BlobBytes{}.text("ravevav"), "error reading 8 byte header"},
      {"wrong magic", BlobBytes{}.text("ravevav").u8({4, 0}), "unrecognized file format"},
      {"magic only", BlobBytes{}.magic(), "failed reading blob section count"},
      {"short blob index length", BlobBytes{}.magic().u8({0, 1, 2, 3}),
       "failed reading blob index length"},
      {"short count", BlobBytes{}.magic().u8({0}).u32(0).u8({1, 2, 3}),
       "failed reading resources count"},
      {"short index length", BlobBytes{}.magic().u8({0}).u32(0).u32(0).u8({1}),
       "failed reading resources index length"},
      {"no blob index", BlobBytes{}.header(1, 14, 0, 1), "failed reading blob section field type"},
      {"entry start at end", BlobBytes{}.header(1, 14, 0, 1).u8({1}),
       "failed reading blob section field type"},
      {"field value missing", BlobBytes{}.header(1, 14, 0, 1).u8({1, 2}),
       "failed reading blob resource field value"},
      {"field at end", BlobBytes{}.header(1, 14, 0, 1).u8({1, 2, 3}),
       "failed reading blob section field type"},
      {"short payload length",
       BlobBytes{}.header(1, 14, 0, 1).u8({1, 2, 3, 3, 0, 0, 0, 0, 0, 0, 0}),
       "failed reading raw payload length"},
      {"padding value missing", BlobBytes{}.header(1, 14, 0, 1).u8({1, 4}),
       "failed reading interior padding field value"},
      {"padding 3", BlobBytes{}.header(1, 14, 0, 1).u8({1, 4, 3, 0xff}),
       "invalid value for interior padding field"},
      {"padding 0", BlobBytes{}.header(1, 14, 0, 1).u8({1, 4, 0, 0xff}),
       "invalid value for interior padding field"},
      {"no field", BlobBytes{}.header(1, 14, 0, 1).u8({1, 3}).u64(0).u8({0xff, 0}),
       "blob resource field is required"},
      {"no length", BlobBytes{}.header(1, 14, 0, 1).u8({1, 2, 3, 0xff, 0}),
       "blob raw payload length is required"},
      {"two starts, count 1", BlobBytes{}.header(1, 14, 0, 1).u8({1}).section(3, 0).u8({0}),
       "mismatch between blob sections count"},
      {"bad blob index code", BlobBytes{}.header(1, 14, 0, 1).u8({5}),
       "invalid blob index field type"},
      {"index ends", BlobBytes{}.header(0, 0, 1, 1), "failed reading field type"},
      {"entry without end", index_only(1, BlobBytes{}.u8({1, 3, 0, 0})),
       "failed reading field type"},
      {"code 0x02", index_only(1, BlobBytes{}.u8({1, 2})), "invalid field type"},
      {"code 0x1f", index_only(1, BlobBytes{}.u8({1, 0x1f})), "invalid field type"},
      {"code 0xfe", index_only(1, BlobBytes{}.u8({1, 0xfe})), "invalid field type"},
      {"no name", index_only(1, BlobBytes{}.u8({1, 4, 0xff, 0})),
       "resource name field is required"},
      {"fewer entries than advertised", index_only(2, BlobBytes{}.u8({1, 3, 0, 0, 0xff, 0})),
       "mismatch between advertised index count and actual"},
      {"more entries than advertised",
       index_only(1, BlobBytes{}.u8({1, 3, 0, 0, 0xff, 1, 3, 0, 0, 0xff, 0})),
       "mismatch between advertised index count and actual"},
      {"records announced, empty index", BlobBytes{}.header(0, 0, 1, 0).u8({1, 3, 0, 0, 0xff, 0}),
       "mismatch between advertised index count and actual"},
      {"entry cut by next start",
       index_only(2, BlobBytes{}.u8({1, 3, 0, 0, 4, 1, 3, 0, 0, 0xff, 0})),
       "resource entry is not terminated"},
      {"entry cut by end of index", index_only(1, BlobBytes{}.u8({1, 3, 0, 0, 0})),
       "resource entry is not terminated"},
      {"fields after an entry", index_only(1, BlobBytes{}.u8({1, 3, 0, 0, 0xff, 4, 0})),
       "resource entry is not terminated"},
      {"non-empty value, no section", index_only(1, BlobBytes{}.u8({1, 3, 1, 0, 0xff, 0})),
       "field value without a blob section"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of(c.blob), c.error) << c.what;
}

// Index payload layout of every field that has one: a count or length, then
// per item a key (or name) length and a value length.
struct Payload {
  unsigned code;
  int length_width;
  int key_width;   // 0: no items
  int value_width; // 0: items have only a key
  const char* length_error;
  const char* key_error = nullptr;
  const char* value_error = nullptr;
};

TEST(Parser, ReportsEachFieldPayloadCutShort) {
  const Payload payloads[] = {
      {0x03, 2, 0, 0, "failed reading resource name length"},
      {0x06, 4, 0, 0, "failed reading source length"},
      {0x07, 4, 0, 0, "failed reading bytecode length"},
      {0x08, 4, 0, 0, "failed reading bytecode length"},
      {0x09, 4, 0, 0, "failed reading bytecode length"},
      {0x0a, 4, 0, 0, "failed reading extension module length"},
      {0x0b, 4, 2, 8, "failed reading resources length", "failed reading resource name",
       "failed reading resource length"},
      {0x0c, 4, 2, 8, "failed reading package distribution length",
       "failed reading distribution metadata name",
       "failed reading package distribution resource length"},
      {0x0d, 8, 0, 0, "failed reading in-memory shared library length"},
      {0x0e, 2, 2, 0, "failed reading shared library dependency names length",
       "failed reading shared library dependency name length"},
      {0x0f, 4, 0, 0, "failed reading Python module relative path length"},
      {0x10, 4, 0, 0, "failed reading Python module bytecode relative path length"},
      {0x11, 4, 0, 0, "failed reading Python module bytecode opt 1 relative path length"},
      {0x12, 4, 0, 0, "failed reading Python module bytecode opt 2 relative path length"},
      {0x13, 4, 0, 0, "failed reading Python extension module shared library relative path length"},
      {0x14, 4, 2, 4, "failed reading package resources relative path item count",
       "failed reading resource name", "failed reading resource path length"},
      {0x15, 4, 2, 4, "failed reading package distribution relative path item count",
       "failed reading package distribution metadata name",
       "failed reading package distribution path length"},
      {0x1d, 8, 0, 0, "failed reading embedded file data length"},
      {0x1e, 4, 0, 0, "failed reading file data relative path length"},
  };
  for (const Payload& p : payloads) {
    // The full payload: count or length 1, then one item of zero lengths.
    BlobBytes full;
    full.le(p.key_width ? 1 : 0, p.length_width).le(0, p.key_width).le(0, p.value_width);
    for (std::size_t cut = 0; cut < full.bytes.size(); ++cut) {
      BlobBytes index;
      index.u8({1, p.code});
      index.bytes.insert(index.bytes.end(), full.bytes.begin(), full.bytes.begin() + cut);
      const std::size_t in_item = cut - std::min<std::size_t>(cut, p.length_width);
      const char* expected = cut < std::size_t(p.length_width)    ? p.length_error
                             : in_item < std::size_t(p.key_width) ? p.key_error
                                                                  : p.value_error;
      EXPECT_EQ(error_of(index_only(1, index)), expected)
          << "field 0x" << std::hex << p.code << " cut at " << std::dec << cut;
    }
  }
}

TEST(Parser, AnnouncingNoRecordsReadsNothing) {
  for (BlobBytes blob : {BlobBytes{}.header(0, 0, 0, 0), BlobBytes{}.header(0, 0, 0, 3).u8({7, 7}),
                         BlobBytes{}.header(1, 14, 0, 9).section(3, 0).u8({0, 0xfe, 2})}) {
    auto records = read_all(blob);
    ASSERT_TRUE(records) << records.error().message();
    EXPECT_TRUE(records->empty());
  }
}

TEST(Parser, ReadsEmptyValuesOfFieldsWithoutSection) {
  // A zero-length name and source; the blob lists no section at all.
  auto records = read_all(index_only(1, BlobBytes{}.u8({1, 3, 0, 0, 6}).u32(0).u8({0xff, 0})));
  ASSERT_TRUE(records) << records.error().message();
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ((*records)[0].name.view(), "");
  ASSERT_TRUE((*records)[0].in_memory_source);
  EXPECT_TRUE((*records)[0].in_memory_source->empty());
  EXPECT_FALSE((*records)[0].in_memory_bytecode);
}

TEST(Parser, ValuesBorrowFromTheirSections) {
  // Names "ab" and "c"; a 7-byte path: 3 UTF-16 units, and the section moves on by 7.
  BlobBytes index;
  index.u8({1, 3}).u16(2).u8({0x0f}).u32(7).u8({0xff});
  index.u8({1, 3}).u16(1).u8({0x0f}).u32(2).u8({0xff, 0});
  BlobBytes blob;
  blob.header(2, 27, 2, static_cast<std::uint32_t>(index.bytes.size()))
      .section(3, 3)
      .section(0x0f, 9);
  blob.u8({0});
  blob.bytes.insert(blob.bytes.end(), index.bytes.begin(), index.bytes.end());
  blob.text("abc").u8({'x', 0, 'y', 0, 'z', 0, '!', 'q', 0});
  auto records = read_all(blob);
  ASSERT_TRUE(records) << records.error().message();
  ASSERT_EQ(records->size(), 2u);
  EXPECT_EQ((*records)[0].name.view(), "ab");
  EXPECT_TRUE((*records)[0].name.is_borrowed());
  EXPECT_EQ((*records)[0].name.view().data(),
            reinterpret_cast<const char*>(&blob.bytes[blob.bytes.size() - 12]));
  EXPECT_EQ((*records)[0].relative_path_module_source->units(), u"xyz");
  EXPECT_EQ((*records)[1].name.view(), "c");
  EXPECT_EQ((*records)[1].relative_path_module_source->units(), u"q");
}

TEST(Parser, RejectsSectionsWhoseOffsetWraps) {
  // The source section's length wraps the name section's start back into the
  // header; reading the name must fail, not return header bytes.
  BlobBytes index = BlobBytes{}.u8({1, 3, 1, 0, 0xff, 0});
  BlobBytes blob;
  blob.header(2, 27, 1, 6).section(6, ~std::uint64_t{0} - 7).section(3, 1).u8({0});
  blob.bytes.insert(blob.bytes.end(), index.bytes.begin(), index.bytes.end());
  blob.text("n");
  EXPECT_EQ(error_of(blob), "field value runs past the end of the blob");
}

TEST(Parser, RejectsValuesPastTheEnd) {
  BlobBytes index = BlobBytes{}.u8({1, 3, 2, 0, 0xff, 0});
  BlobBytes blob;
  blob.header(1, 14, 1, 6).section(3, 2).u8({0});
  blob.bytes.insert(blob.bytes.end(), index.bytes.begin(), index.bytes.end());
  blob.text("n"); // one of the two bytes
  EXPECT_EQ(error_of(blob), "field value runs past the end of the blob");
}

TEST(Parser, HugeCountsInATinyBlobAllocateNothingLarge) {
  // A map of 4 billion items and a header announcing as many records.
  BlobBytes blob =
      index_only(0xffffffff, BlobBytes{}.u8({1, 3, 0, 0, 0x0b}).u32(0xffffffff).u8({0, 0, 0}));
  auto reader = open_resources_reader(blob);
  ASSERT_TRUE(reader);
  EXPECT_LE(advertised_resource_count(*reader), blob.bytes.size());
  auto next = read_next_resource(*reader);
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().message(), "failed reading resource length");
}

TEST(Parser, RepeatedMapKeyKeepsTheLaterValue) {
  BlobBytes index;
  index.u8({1, 3}).u16(0).u8({0x0b}).u32(3);
  for (int i = 0; i < 3; ++i)
    index.u16(1).u64(1);
  index.u8({0xff, 0});
  BlobBytes blob;
  blob.header(1, 14, 1, static_cast<std::uint32_t>(index.bytes.size())).section(0x0b, 6).u8({0});
  blob.bytes.insert(blob.bytes.end(), index.bytes.begin(), index.bytes.end());
  blob.text("k1a2k3");
  auto records = read_all(blob);
  ASSERT_TRUE(records) << records.error().message();
  const auto& map = *(*records)[0].in_memory_package_resources;
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.find("k")->view()[0], '3');
  EXPECT_EQ(map.find("a")->view()[0], '2');
  EXPECT_EQ(map.begin()->first.view(), "a"); // bytewise key order
}

TEST(Parser, RecordWithoutStartOfEntrySkimsFromItsFirstField) {
  // One section for names (NUL-padded); the index holds is_package, then the
  // name "a", with no start of entry; the blob announces one record.
  const std::vector<std::uint8_t> blob = {
      'r', 'a', 'v', 'e', 'v', 'a', 'v', 0x03, 1, 16, 0, 0, 0,    1, 0, 0, 0, 6, 0,    0, 0,   1, 2,
      3,   3,   1,   0,   0,   0,   0,   0,    0, 0,  4, 1, 0xff, 0, 4, 3, 1, 0, 0xff, 0, 'a', 0};
  auto reader = open_resources_reader(blob);
  ASSERT_TRUE(reader);
  std::vector<SectionStart> starts;
  auto skimmed = skim_next_resource(*reader, starts);
  ASSERT_TRUE(skimmed && *skimmed);
  auto record = read_resource_at(*reader, **skimmed, starts);
  ASSERT_TRUE(record) << record.error().message();
  EXPECT_EQ(record->name.view(), "a");
  EXPECT_TRUE(record->is_package);
  EXPECT_EQ(error_of(blob), "mismatch between advertised index count and actual");
}

TEST(Parser, ReadingAfterAnErrorRepeatsIt) {
  BlobBytes blob = index_only(1, BlobBytes{}.u8({1, 2}));
  auto reader = open_resources_reader(blob);
  ASSERT_TRUE(reader);
  for (int i = 0; i < 2; ++i) {
    auto next = read_next_resource(*reader);
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error().message(), "invalid field type");
  }
}

} // namespace
} // namespace vivireve::packed
