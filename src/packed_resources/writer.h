// Writing records into a packed resources blob.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "packed_resources/format.h"
#include "packed_resources/resource.h"
#include "support/error.h"

namespace vivireve::packed {

// Appends one blob holding `records`, in the order given, to `out`. A value
// that does not fit the format fails with a text beginning "converting "; the
// buffer then holds an incomplete blob for the caller to discard. Without a
// padding the blob index has no padding items.
Status write_resources_blob(std::span<const PackedResource> records, std::vector<std::uint8_t>& out,
                            std::optional<SectionPadding> padding = std::nullopt);

// The same, into a new buffer.
Result<std::vector<std::uint8_t>>
write_resources_blob(std::span<const PackedResource> records,
                     std::optional<SectionPadding> padding = std::nullopt);

// Bytes of one record's resources-index entry.
std::uint64_t resource_index_length(const PackedResource& record);
// Section bytes of one field of one record, and the NUL bytes its padding adds.
std::uint64_t field_blob_length(const PackedResource& record, IndexFieldCode field);
std::uint64_t field_padding_length(const PackedResource& record, IndexFieldCode field,
                                   std::optional<SectionPadding> padding);
// Bytes of one blob-index entry: 13, or 15 with a padding item.
inline std::size_t section_entry_length(std::optional<SectionPadding> padding) {
  return padding ? 15 : 13;
}

} // namespace vivireve::packed
