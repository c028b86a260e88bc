#include "packed_resources/parser.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <type_traits>

#include "packed_resources/field_table.h"
#include "packed_resources/format.h"

namespace vivireve::packed {

using detail::as_chars;
using detail::ItemErrors;

namespace {

// A start past every possible blob: where a section whose offset overflowed lies.
constexpr std::uint64_t kPastEnd = std::numeric_limits<std::uint64_t>::max();

// Little-endian integer at `at`, advancing it; none when the blob ends first.
template <class T> std::optional<T> read_le(ByteView blob, std::size_t& at) {
  if (at > blob.size() || blob.size() - at < sizeof(T)) return std::nullopt;
  T value = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&value, blob.data() + at, sizeof(T)); // one load
  } else {
    for (std::size_t i = 0; i < sizeof(T); ++i)
      value |= static_cast<T>(T{blob[at + i]} << (8 * i));
  }
  at += sizeof(T);
  return value;
}

[[gnu::always_inline]] inline std::optional<std::uint64_t> read_length(ByteView blob,
                                                                       std::size_t& at, int width) {
  switch (width) {
  case 2:
    return read_le<std::uint16_t>(blob, at);
  case 4:
    return read_le<std::uint32_t>(blob, at);
  default:
    return read_le<std::uint64_t>(blob, at);
  }
}

// Kept out of line: building an error would otherwise weigh on every value taken.
[[gnu::noinline]] std::unexpected<Error> value_failure(const char* message) {
  return fail(message);
}

struct Header {
  std::uint8_t section_count;
  std::uint32_t blob_index_length;
  std::uint32_t resources_count;
  std::uint32_t resources_index_length;
};

Result<Header> read_header(ByteView blob) {
  if (blob.size() < kMagic.size()) return fail("error reading 8 byte header");
  if (!std::equal(kMagic.begin(), kMagic.end(), blob.begin()))
    return fail("unrecognized file format");
  if (blob.size() == kMagic.size()) return fail("failed reading blob section count");
  Header header{};
  header.section_count = blob[8];
  std::size_t at = 9;
  auto blob_index_length = read_le<std::uint32_t>(blob, at);
  if (!blob_index_length) return fail("failed reading blob index length");
  auto resources_count = read_le<std::uint32_t>(blob, at);
  if (!resources_count) return fail("failed reading resources count");
  auto resources_index_length = read_le<std::uint32_t>(blob, at);
  if (!resources_index_length) return fail("failed reading resources index length");
  header.blob_index_length = *blob_index_length;
  header.resources_count = *resources_count;
  header.resources_index_length = *resources_index_length;
  return header;
}

// How the index lays out a field's value, by the field's byte.
enum class FieldKind : std::uint8_t {
  invalid,
  end_of_index,
  start_of_entry,
  end_of_entry,
  name,
  flag,
  bytes,
  path,
  dependency_names,
  bytes_map,
  path_map,
};

struct FieldInfo {
  FieldKind kind = FieldKind::invalid;
  std::uint8_t row = 0; // the field's row in the table of its kind
};

template <class Table>
constexpr void fill_kind(std::array<FieldInfo, 256>& infos, const Table& table, FieldKind kind) {
  for (std::size_t row = 0; row < std::size(table); ++row)
    infos[field_code_byte(table[row].code)] = FieldInfo{kind, static_cast<std::uint8_t>(row)};
}

// One lookup per field byte instead of a scan of every field table.
constexpr std::array<FieldInfo, 256> make_field_infos() {
  std::array<FieldInfo, 256> infos{};
  infos[field_code_byte(IndexFieldCode::end_of_index)].kind = FieldKind::end_of_index;
  infos[field_code_byte(IndexFieldCode::start_of_entry)].kind = FieldKind::start_of_entry;
  infos[field_code_byte(IndexFieldCode::end_of_entry)].kind = FieldKind::end_of_entry;
  infos[field_code_byte(IndexFieldCode::name)].kind = FieldKind::name;
  infos[field_code_byte(IndexFieldCode::shared_library_dependency_names)].kind =
      FieldKind::dependency_names;
  fill_kind(infos, detail::kFlagFields, FieldKind::flag);
  fill_kind(infos, detail::kBytesFields, FieldKind::bytes);
  fill_kind(infos, detail::kPathFields, FieldKind::path);
  fill_kind(infos, detail::kBytesMapFields, FieldKind::bytes_map);
  fill_kind(infos, detail::kPathMapFields, FieldKind::path_map);
  return infos;
}

constexpr std::array<FieldInfo, 256> kFieldInfos = make_field_infos();

// Every code from 0x03 to 0x1e is a field; 0x02 and 0x1f to 0xfe are none.
// So every field has a section slot, and a bit in a record's u32 of noted fields.
static_assert(0x1e < kFieldCodeLimit && kFieldCodeLimit <= 32);
static_assert([] {
  for (int byte = 0; byte < 256; ++byte) {
    const bool field = byte >= 0x03 && byte <= 0x1e;
    const FieldKind kind = kFieldInfos[static_cast<std::size_t>(byte)].kind;
    if (field != (kind != FieldKind::invalid && kind != FieldKind::end_of_index &&
                  kind != FieldKind::start_of_entry && kind != FieldKind::end_of_entry))
      return false;
  }
  return kFieldInfos[0x02].kind == FieldKind::invalid &&
         kFieldInfos[0xfe].kind == FieldKind::invalid;
}());

} // namespace

// Walks the blob index and the resources index of one reader. Reading builds
// each record; skimming (with a list of starts) runs every same check but
// only notes the record's name and where its values start.
class RecordParser {
public:
  explicit RecordParser(PackedResourcesReader& reader, std::vector<SectionStart>* starts = nullptr)
      : reader_(reader), blob_(reader.blob_), starts_(starts) {
    if (!skimming()) record_.emplace();
  }

  // Fills the section table; returns where the resources index starts.
  Result<std::size_t> read_blob_index(const Header& header);
  // Reads the next entry: false at the end of the index.
  Result<bool> next_entry();
  // Skims the next entry when it is a plain one, holding names, flags and
  // byte values only (nearly every record) and none of the faults next_entry
  // reports: true once it has. Otherwise false, with the reader and the
  // starts left as they were for next_entry to read it.
  bool skim_plain_entry();
  // The reader's next entry as `take` gives it of the parser (skimming when
  // `starts` is set), or nothing at the end. A failure is kept by the reader,
  // so that every later call reports it again.
  template <class Take>
  static Result<std::optional<std::invoke_result_t<Take, RecordParser&>>>
  read_next(PackedResourcesReader& reader, std::vector<SectionStart>* starts, Take take);
  PackedResource take_record() { return std::move(*record_); }
  RecordLocation location() const { return location_; }

private:
  using Slot = PackedResourcesReader::SectionSlot;

  // Names, flags and bytes make up nearly every record: their steps are
  // inlined into the entry loop, the rarer kinds stay out of line.
  [[gnu::always_inline]] Status read_field(std::uint8_t field, FieldInfo info);
  // The next `length` bytes of `field`'s section, which it then starts after;
  // the failure's text when the section cannot hold them.
  [[gnu::always_inline]] const char* next_value(std::uint8_t field, std::uint64_t length,
                                                ByteView& value);
  [[gnu::always_inline]] Result<ByteView> take_value(std::uint8_t field, std::uint64_t length);
  [[gnu::always_inline]] Status read_bytes_field(const detail::BytesField& field);
  [[gnu::noinline]] Status read_path_field(const detail::PathField& field);
  [[gnu::noinline]] Status read_dependency_names();
  template <class Value, class MakeValue>
  [[gnu::noinline]] Status read_map(const detail::MapField<Value>& field, int value_width,
                                    MakeValue make_value);
  // Checks that `count` items of `item_size` index bytes fit before the blob ends.
  Status check_items_fit(std::uint64_t count, std::size_t item_size, const ItemErrors& errors);

  std::size_t& cursor() { return reader_.cursor_; }
  bool skimming() const { return starts_ != nullptr; }
  // Notes where the record's first value of `field` starts, once per field.
  [[gnu::always_inline]] void note_start(std::uint8_t field, std::uint64_t offset) {
    const std::uint32_t bit = std::uint32_t{1} << field;
    if ((noted_ & bit) != 0) return;
    noted_ |= bit;
    starts_->push_back(SectionStart{field, offset});
    ++location_.start_count;
  }
  [[gnu::always_inline]] void start_entry(std::size_t entry_offset);

  PackedResourcesReader& reader_;
  ByteView blob_;
  std::optional<PackedResource> record_; // only while reading: skimming builds none
  bool has_name_ = false;
  std::vector<SectionStart>* starts_;
  RecordLocation location_;
  std::uint32_t noted_ = 0; // bit set of the fields noted in this entry
};

inline void RecordParser::start_entry(std::size_t entry_offset) {
  has_name_ = false;
  if (!skimming()) {
    record_.emplace();
    return;
  }
  noted_ = 0;
  location_ = RecordLocation{};
  location_.entry_offset = entry_offset;
  location_.first_start = static_cast<std::uint32_t>(starts_->size());
}

Result<std::size_t> RecordParser::read_blob_index(const Header& header) {
  // Sections follow both indexes at the lengths the header declares.
  const std::uint64_t data_start =
      std::uint64_t{kHeaderLength} + header.blob_index_length + header.resources_index_length;
  std::size_t at = kHeaderLength;
  std::uint8_t entries = 0; // wraps like the u8 count it is compared with
  std::optional<std::uint8_t> field;
  std::optional<std::uint64_t> length;
  std::uint8_t padding = padding_code(SectionPadding::none);
  std::uint64_t running_sum = 0;
  bool wrapped = false;

  for (;;) {
    if (at >= blob_.size()) return fail("failed reading blob section field type");
    switch (static_cast<SectionEntryCode>(blob_[at++])) {
    case SectionEntryCode::start_of_entry:
      ++entries;
      field.reset();
      length.reset();
      padding = padding_code(SectionPadding::none);
      break;
    case SectionEntryCode::resource_field:
      if (at >= blob_.size()) return fail("failed reading blob resource field value");
      field = blob_[at++];
      break;
    case SectionEntryCode::raw_payload_length:
      length = read_le<std::uint64_t>(blob_, at);
      if (!length) return fail("failed reading raw payload length");
      break;
    case SectionEntryCode::interior_padding:
      if (at >= blob_.size()) return fail("failed reading interior padding field value");
      padding = blob_[at++];
      if (padding != padding_code(SectionPadding::none) &&
          padding != padding_code(SectionPadding::nul))
        return fail("invalid value for interior padding field");
      break;
    case SectionEntryCode::end_of_entry: {
      if (!field) return fail("blob resource field is required");
      if (!length) return fail("blob raw payload length is required");
      // Offsets are running sums of untrusted u64 lengths: a sum that wraps
      // lies past the end, as do all sections after it.
      wrapped = wrapped || running_sum > kPastEnd - data_start;
      if (*field < reader_.sections_.size())
        reader_.sections_[*field] = Slot{wrapped ? kPastEnd : data_start + running_sum, padding};
      wrapped = wrapped || *length > kPastEnd - running_sum;
      running_sum += *length;
      break;
    }
    case SectionEntryCode::end_of_index:
      if (entries != header.section_count) return fail("mismatch between blob sections count");
      return at;
    default:
      return fail("invalid blob index field type");
    }
  }
}

inline const char* RecordParser::next_value(std::uint8_t field, std::uint64_t length,
                                            ByteView& value) {
  Slot& slot = reader_.sections_[field];
  if (slot.padding == 0) {
    // Our writer gives no section to a field whose values are all empty.
    if (length == 0) {
      value = ByteView{};
      return nullptr;
    }
    return "field value without a blob section";
  }
  const std::uint64_t size = blob_.size();
  const std::uint64_t trailer = slot.padding == padding_code(SectionPadding::nul) ? 1 : 0;
  if (slot.start > size || length > size - slot.start || trailer > size - slot.start - length)
    return "field value runs past the end of the blob";
  value = ByteView{blob_.data() + slot.start, static_cast<std::size_t>(length)};
  if (skimming()) note_start(field, slot.start);
  slot.start += length + trailer;
  return nullptr;
}

inline Result<ByteView> RecordParser::take_value(std::uint8_t field, std::uint64_t length) {
  ByteView value;
  if (const char* failure = next_value(field, length, value)) return value_failure(failure);
  return value;
}

bool RecordParser::skim_plain_entry() {
  const std::uint64_t entries_read = reader_.entries_read_;
  std::size_t at = cursor();
  start_entry(at);
  // Puts the reader and the starts back as they were, for the full parser.
  auto give_up = [&] {
    const auto first = starts_->begin() + location_.first_start;
    for (auto start = first; start != starts_->end(); ++start)
      reader_.sections_[start->field].start = start->offset;
    starts_->erase(first, starts_->end());
    reader_.entries_read_ = entries_read;
    return false;
  };
  bool record_open = false;
  for (;;) {
    if (at >= blob_.size()) return give_up();
    const std::uint8_t field = blob_[at++];
    const FieldInfo info = kFieldInfos[field];
    ByteView value;
    switch (info.kind) {
    case FieldKind::start_of_entry:
      if (record_open) return give_up();
      ++reader_.entries_read_;
      record_open = true;
      break;
    case FieldKind::end_of_entry:
      if (!has_name_) return give_up();
      cursor() = at;
      return true;
    case FieldKind::name: {
      auto length = read_le<std::uint16_t>(blob_, at);
      if (!length || next_value(field, *length, value) != nullptr) return give_up();
      location_.name = as_chars(value);
      has_name_ = true;
      record_open = true;
      break;
    }
    case FieldKind::flag:
      record_open = true;
      break;
    case FieldKind::bytes: {
      auto length = read_length(blob_, at, detail::kBytesFields[info.row].length_width);
      if (!length || next_value(field, *length, value) != nullptr) return give_up();
      record_open = true;
      break;
    }
    default:
      return give_up();
    }
  }
}

inline Status RecordParser::read_bytes_field(const detail::BytesField& field) {
  auto length = read_length(blob_, cursor(), field.length_width);
  if (!length) return fail(field.read_error);
  auto value = take_value(field_code_byte(field.code), *length);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!skimming()) (*record_).*field.member = Bytes::borrow(*value);
  return {};
}

Status RecordParser::read_path_field(const detail::PathField& field) {
  auto length = read_le<std::uint32_t>(blob_, cursor());
  if (!length) return fail(field.read_error);
  auto value = take_value(field_code_byte(field.code), *length);
  if (!value) return std::unexpected(std::move(value.error()));
  if (skimming()) {
    location_.has_relative_paths = true;
  } else {
    (*record_).*field.member = RelativePath::borrow_utf16le(*value);
  }
  return {};
}

Status RecordParser::check_items_fit(std::uint64_t count, std::size_t item_size,
                                     const ItemErrors& errors) {
  const std::size_t remaining = blob_.size() - cursor();
  if (count <= remaining / item_size) return {};
  // Name the first length that the blob cuts short.
  return fail(remaining % item_size < 2 ? errors.key : errors.value);
}

Status RecordParser::read_dependency_names() {
  const ItemErrors& errors = detail::kDependencyNamesRead;
  auto count = read_le<std::uint16_t>(blob_, cursor());
  if (!count) return fail(errors.count);
  if (auto fits = check_items_fit(*count, 2, errors); !fits) return fits;
  std::vector<Text> names;
  if (!skimming()) names.reserve(*count);
  for (std::size_t i = 0; i < *count; ++i) {
    auto length = read_le<std::uint16_t>(blob_, cursor());
    auto value =
        take_value(field_code_byte(IndexFieldCode::shared_library_dependency_names), *length);
    if (!value) return std::unexpected(std::move(value.error()));
    if (!skimming()) names.push_back(Text::borrow(as_chars(*value)));
  }
  if (!skimming()) record_->shared_library_dependency_names = std::move(names);
  return {};
}

template <class Value, class MakeValue>
Status RecordParser::read_map(const detail::MapField<Value>& field, int value_width,
                              MakeValue make_value) {
  auto count = read_le<std::uint32_t>(blob_, cursor());
  if (!count) return fail(field.read.count);
  // Room for the items only once the index is known to hold all of them.
  const std::size_t item_size = 2 + static_cast<std::size_t>(value_width);
  if (auto fits = check_items_fit(*count, item_size, field.read); !fits) return fits;
  std::vector<typename ResourceMap<Value>::Item> items;
  if (!skimming()) items.reserve(*count);
  for (std::size_t i = 0; i < *count; ++i) {
    auto key_length = read_le<std::uint16_t>(blob_, cursor());
    auto value_length = read_length(blob_, cursor(), value_width);
    auto key = take_value(field_code_byte(field.code), *key_length);
    if (!key) return std::unexpected(std::move(key.error()));
    auto value = take_value(field_code_byte(field.code), *value_length);
    if (!value) return std::unexpected(std::move(value.error()));
    if (!skimming()) items.emplace_back(Text::borrow(as_chars(*key)), make_value(*value));
  }
  if constexpr (std::is_same_v<Value, RelativePath>) {
    if (skimming()) location_.has_relative_paths = true;
  }
  if (!skimming()) (*record_).*field.member = ResourceMap<Value>::from_items(std::move(items));
  return {};
}

inline Status RecordParser::read_field(std::uint8_t field, FieldInfo info) {
  switch (info.kind) {
  case FieldKind::name: {
    auto length = read_le<std::uint16_t>(blob_, cursor());
    if (!length) return fail("failed reading resource name length");
    auto value = take_value(field, *length);
    if (!value) return std::unexpected(std::move(value.error()));
    if (skimming()) {
      location_.name = as_chars(*value);
    } else {
      record_->name = Text::borrow(as_chars(*value));
    }
    has_name_ = true;
    return {};
  }
  case FieldKind::flag:
    if (!skimming()) (*record_).*detail::kFlagFields[info.row].member = true;
    return {};
  case FieldKind::bytes:
    return read_bytes_field(detail::kBytesFields[info.row]);
  case FieldKind::path:
    return read_path_field(detail::kPathFields[info.row]);
  case FieldKind::dependency_names:
    return read_dependency_names();
  case FieldKind::bytes_map:
    return read_map(detail::kBytesMapFields[info.row], 8,
                    [](ByteView value) { return Bytes::borrow(value); });
  case FieldKind::path_map:
    return read_map(detail::kPathMapFields[info.row], 4,
                    [](ByteView value) { return RelativePath::borrow_utf16le(value); });
  default:
    return fail("invalid field type"); // structure codes are handled by the caller
  }
}

Result<bool> RecordParser::next_entry() {
  // Set by a start of entry or a field item, cleared by the end of entry.
  bool record_open = false;
  // A record starts at the next byte, with or without a start of entry.
  start_entry(cursor());
  for (;;) {
    if (cursor() >= blob_.size()) return fail("failed reading field type");
    const std::uint8_t field = blob_[cursor()++];
    const FieldInfo info = kFieldInfos[field];
    switch (info.kind) {
    case FieldKind::invalid:
      return fail("invalid field type");
    case FieldKind::end_of_index:
      reader_.finished_ = true;
      // An entry cut off by the terminator would vanish without a trace.
      if (record_open) return fail("resource entry is not terminated");
      if (reader_.entries_read_ != reader_.advertised_count_)
        return fail("mismatch between advertised index count and actual");
      return false;
    case FieldKind::start_of_entry:
      // So would an entry cut off by the start of the next one.
      if (record_open) return fail("resource entry is not terminated");
      ++reader_.entries_read_;
      record_open = true;
      break;
    case FieldKind::end_of_entry:
      if (!has_name_) return fail("resource name field is required");
      return true;
    default:
      if (auto read = read_field(field, info); !read)
        return std::unexpected(std::move(read.error()));
      record_open = true;
      break;
    }
  }
}

std::uint32_t PackedResourcesReader::advertised_count() const {
  // The shortest entry: start, name code, u16 name length, end.
  constexpr std::size_t kShortestEntry = 5;
  const std::size_t could_hold = (blob_.size() - std::min(cursor_, blob_.size())) / kShortestEntry;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(advertised_count_, could_hold));
}

Result<PackedResourcesReader> open_resources_reader(ByteView blob) {
  auto header = read_header(blob);
  if (!header) return std::unexpected(std::move(header.error()));
  PackedResourcesReader reader;
  reader.blob_ = blob;
  reader.advertised_count_ = header->resources_count;
  if (header->section_count == 0 && header->blob_index_length == 0) {
    reader.cursor_ = kHeaderLength; // no blob index at all
  } else {
    auto index_end = RecordParser(reader).read_blob_index(*header);
    if (!index_end) return std::unexpected(std::move(index_end.error()));
    reader.cursor_ = *index_end;
  }
  reader.finished_ = header->resources_count == 0;
  // Records announced with no index to hold them cannot all be read: report
  // the shortfall rather than an empty blob.
  if (header->resources_count != 0 && header->resources_index_length == 0)
    reader.failure_ = Error("mismatch between advertised index count and actual");
  return reader;
}

template <class Take>
Result<std::optional<std::invoke_result_t<Take, RecordParser&>>>
RecordParser::read_next(PackedResourcesReader& reader, std::vector<SectionStart>* starts,
                        Take take) {
  if (reader.failure_) return std::unexpected(*reader.failure_);
  if (reader.finished_) return std::nullopt;
  RecordParser parser(reader, starts);
  if (parser.skimming() && parser.skim_plain_entry()) return take(parser);
  auto next = parser.next_entry();
  if (!next) {
    reader.failure_ = next.error();
    return std::unexpected(std::move(next.error()));
  }
  if (!*next) return std::nullopt;
  return take(parser);
}

Result<std::optional<PackedResource>> read_next_resource(PackedResourcesReader& reader) {
  return RecordParser::read_next(reader, nullptr,
                                 [](RecordParser& parser) { return parser.take_record(); });
}

Result<std::optional<RecordLocation>> skim_next_resource(PackedResourcesReader& reader,
                                                         std::vector<SectionStart>& starts) {
  return RecordParser::read_next(reader, &starts,
                                 [](RecordParser& parser) { return parser.location(); });
}

Result<PackedResource> read_resource_at(const PackedResourcesReader& reader,
                                        const RecordLocation& location,
                                        std::span<const SectionStart> starts) {
  // A reader of its own, at the entry and with the record's values next in
  // their sections; the padding of each section is the blob's.
  PackedResourcesReader at = reader;
  at.failure_.reset();
  at.finished_ = false;
  at.cursor_ = location.entry_offset;
  for (const SectionStart& start : starts.subspan(location.first_start, location.start_count))
    at.sections_[start.field].start = start.offset;
  RecordParser parser(at);
  auto entry = parser.next_entry();
  if (!entry) return std::unexpected(std::move(entry.error()));
  if (!*entry) return fail("no resource entry at the location");
  return parser.take_record();
}

} // namespace vivireve::packed
