#include "packed_resources/writer.h"

#include <array>
#include <limits>

#include "packed_resources/field_table.h"

namespace vivireve::packed {

using detail::as_bytes;
using detail::find_field;

namespace {

constexpr std::uint64_t kMaxU16 = std::numeric_limits<std::uint16_t>::max();
constexpr std::uint64_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();

// One value as it lies in a blob section: plain bytes or a UTF-16 path.
struct SectionValue {
  ByteView bytes;
  const RelativePath* path = nullptr;

  std::uint64_t size() const { return path ? path->utf16_byte_length() : bytes.size(); }
  void append_to(std::vector<std::uint8_t>& out) const {
    if (path)
      path->append_utf16le(out);
    else
      out.insert(out.end(), bytes.begin(), bytes.end());
  }
};

SectionValue value_of(const Text& text) {
  return {as_bytes(text.view())};
}
SectionValue value_of(const Bytes& bytes) {
  return {bytes.view()};
}
SectionValue value_of(const RelativePath& path) {
  return {{}, &path};
}

// Calls `visit` with each value the record keeps in the field's section, in
// section order: map items as key then value.
template <class Visit>
void for_each_section_value(const PackedResource& record, IndexFieldCode code, Visit visit) {
  if (code == IndexFieldCode::name) return visit(value_of(record.name));
  auto visit_map = [&](const auto& map) {
    if (!map) return;
    for (const auto& [key, value] : *map) {
      visit(value_of(key));
      visit(value_of(value));
    }
  };
  if (const auto* field = find_field(detail::kBytesFields, code)) {
    if (const auto& value = record.*field->member) visit(value_of(*value));
  } else if (const auto* path = find_field(detail::kPathFields, code)) {
    if (const auto& value = record.*path->member) visit(value_of(*value));
  } else if (const auto* map = find_field(detail::kBytesMapFields, code)) {
    visit_map(record.*map->member);
  } else if (const auto* path_map = find_field(detail::kPathMapFields, code)) {
    visit_map(record.*path_map->member);
  } else if (code == IndexFieldCode::shared_library_dependency_names) {
    if (record.shared_library_dependency_names)
      for (const Text& name : *record.shared_library_dependency_names)
        visit(value_of(name));
  }
}

void append_le(std::vector<std::uint8_t>& out, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i)
    out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void append_code(std::vector<std::uint8_t>& out, IndexFieldCode code) {
  out.push_back(field_code_byte(code));
}

class EntryWriter {
public:
  explicit EntryWriter(std::vector<std::uint8_t>& out) : out_(out) {}

  Status write(const PackedResource& record);

private:
  Status write_bytes_field(const PackedResource& record, const detail::BytesField& field);
  Status write_path_field(const PackedResource& record, const detail::PathField& field);
  Status write_dependency_names(const PackedResource& record);
  template <class Value>
  Status write_map(const PackedResource& record, const detail::MapField<Value>& field);

  std::vector<std::uint8_t>& out_;
};

Status EntryWriter::write_bytes_field(const PackedResource& record,
                                      const detail::BytesField& field) {
  const auto& value = record.*field.member;
  if (!value) return {};
  if (field.length_width == 4 && value->size() > kMaxU32) return fail(field.write_error);
  append_code(out_, field.code);
  append_le(out_, value->size(), field.length_width);
  return {};
}

Status EntryWriter::write_path_field(const PackedResource& record, const detail::PathField& field) {
  const auto& path = record.*field.member;
  if (!path) return {};
  if (path->utf16_byte_length() > kMaxU32) return fail(field.write_error);
  append_code(out_, field.code);
  append_le(out_, path->utf16_byte_length(), 4);
  return {};
}

Status EntryWriter::write_dependency_names(const PackedResource& record) {
  const auto& names = record.shared_library_dependency_names;
  if (!names) return {};
  if (names->size() > kMaxU16) return fail(detail::kDependencyNamesWrite.count);
  append_code(out_, IndexFieldCode::shared_library_dependency_names);
  append_le(out_, names->size(), 2);
  for (const Text& name : *names) {
    if (name.size() > kMaxU16) return fail(detail::kDependencyNamesWrite.key);
    append_le(out_, name.size(), 2);
  }
  return {};
}

template <class Value>
Status EntryWriter::write_map(const PackedResource& record, const detail::MapField<Value>& field) {
  const auto& map = record.*field.member;
  if (!map) return {};
  if (map->size() > kMaxU32) return fail(field.write.count);
  append_code(out_, field.code);
  append_le(out_, map->size(), 4);
  for (const auto& [key, value] : *map) {
    if (key.size() > kMaxU16) return fail(field.write.key);
    const std::uint64_t value_size = value_of(value).size();
    // Bytes lengths are u64; path lengths are u32 and can overflow.
    constexpr bool is_path = std::is_same_v<Value, RelativePath>;
    if (is_path && value_size > kMaxU32) return fail(field.write.value);
    append_le(out_, key.size(), 2);
    append_le(out_, value_size, is_path ? 4 : 8);
  }
  return {};
}

Status EntryWriter::write(const PackedResource& record) {
  append_code(out_, IndexFieldCode::start_of_entry);
  if (record.name.size() > kMaxU16) return fail("converting name to u16");
  append_code(out_, IndexFieldCode::name);
  append_le(out_, record.name.size(), 2);
  // Every other item in ascending code order.
  for (unsigned byte = 0x04; byte <= 0x1e; ++byte) {
    const auto code = static_cast<IndexFieldCode>(byte);
    Status written;
    if (const auto* flag = find_field(detail::kFlagFields, code)) {
      if (record.*flag->member) append_code(out_, code);
    } else if (const auto* bytes = find_field(detail::kBytesFields, code)) {
      written = write_bytes_field(record, *bytes);
    } else if (const auto* path = find_field(detail::kPathFields, code)) {
      written = write_path_field(record, *path);
    } else if (const auto* map = find_field(detail::kBytesMapFields, code)) {
      written = write_map(record, *map);
    } else if (const auto* path_map = find_field(detail::kPathMapFields, code)) {
      written = write_map(record, *path_map);
    } else if (code == IndexFieldCode::shared_library_dependency_names) {
      written = write_dependency_names(record);
    }
    if (!written) return written;
  }
  append_code(out_, IndexFieldCode::end_of_entry);
  return {};
}

} // namespace

std::uint64_t field_blob_length(const PackedResource& record, IndexFieldCode field) {
  std::uint64_t length = 0;
  for_each_section_value(record, field, [&](SectionValue value) { length += value.size(); });
  return length;
}

std::uint64_t field_padding_length(const PackedResource& record, IndexFieldCode field,
                                   std::optional<SectionPadding> padding) {
  if (padding != SectionPadding::nul) return 0;
  std::uint64_t values = 0;
  for_each_section_value(record, field, [&](SectionValue) { ++values; });
  return values;
}

std::uint64_t resource_index_length(const PackedResource& record) {
  std::uint64_t length = 5; // start, name code, u16 name length, end
  for (const auto& flag : detail::kFlagFields)
    length += record.*flag.member ? 1 : 0;
  for (const auto& field : detail::kBytesFields)
    if (record.*field.member) length += 1 + static_cast<std::uint64_t>(field.length_width);
  for (const auto& field : detail::kPathFields)
    if (record.*field.member) length += 5;
  for (const auto& field : detail::kBytesMapFields)
    if (const auto& map = record.*field.member) length += 5 + 10 * map->size();
  for (const auto& field : detail::kPathMapFields)
    if (const auto& map = record.*field.member) length += 5 + 6 * map->size();
  if (const auto& names = record.shared_library_dependency_names) length += 3 + 2 * names->size();
  return length;
}

Status write_resources_blob(std::span<const PackedResource> records, std::vector<std::uint8_t>& out,
                            std::optional<SectionPadding> padding) {
  // The header holds these as u32; truncating them would corrupt the blob.
  if (records.size() > kMaxU32) return fail("converting resources count to u32");
  std::uint64_t index_length = 1; // the terminator
  std::array<std::uint64_t, kSectionFields.size()> section_totals{};
  for (const PackedResource& record : records) {
    index_length += resource_index_length(record);
    for (std::size_t i = 0; i < kSectionFields.size(); ++i)
      section_totals[i] += field_blob_length(record, kSectionFields[i]) +
                           field_padding_length(record, kSectionFields[i], padding);
  }
  if (index_length > kMaxU32) return fail("converting resources index length to u32");

  // A field whose values are all empty gets no section; the parser reads its
  // empty values without one.
  std::uint8_t section_count = 0;
  for (std::uint64_t total : section_totals)
    if (total != 0) ++section_count;
  const std::uint64_t blob_index_length = 1 + section_count * section_entry_length(padding);

  std::uint64_t blob_length = kHeaderLength + blob_index_length + index_length;
  for (std::uint64_t total : section_totals)
    blob_length += total;
  out.reserve(out.size() + blob_length);

  out.insert(out.end(), kMagic.begin(), kMagic.end());
  out.push_back(section_count);
  append_le(out, blob_index_length, 4);
  append_le(out, records.size(), 4);
  append_le(out, index_length, 4);

  for (std::size_t i = 0; i < kSectionFields.size(); ++i) {
    if (section_totals[i] == 0) continue;
    out.push_back(section_entry_code(SectionEntryCode::start_of_entry));
    out.push_back(section_entry_code(SectionEntryCode::resource_field));
    out.push_back(field_code_byte(kSectionFields[i]));
    out.push_back(section_entry_code(SectionEntryCode::raw_payload_length));
    append_le(out, section_totals[i], 8);
    if (padding) {
      out.push_back(section_entry_code(SectionEntryCode::interior_padding));
      out.push_back(padding_code(*padding));
    }
    out.push_back(section_entry_code(SectionEntryCode::end_of_entry));
  }
  out.push_back(section_entry_code(SectionEntryCode::end_of_index));

  EntryWriter entries(out);
  for (const PackedResource& record : records)
    if (auto written = entries.write(record); !written) return written;
  append_code(out, IndexFieldCode::end_of_index);

  for (IndexFieldCode field : kSectionFields) {
    for (const PackedResource& record : records) {
      for_each_section_value(record, field, [&](SectionValue value) {
        value.append_to(out);
        if (padding == SectionPadding::nul) out.push_back(0);
      });
    }
  }
  return {};
}

Result<std::vector<std::uint8_t>> write_resources_blob(std::span<const PackedResource> records,
                                                       std::optional<SectionPadding> padding) {
  std::vector<std::uint8_t> out;
  if (auto written = write_resources_blob(records, out, padding); !written)
    return std::unexpected(std::move(written.error()));
  return out;
}

} // namespace vivireve::packed
