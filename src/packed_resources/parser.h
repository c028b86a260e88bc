// Streaming, copy-free reading of a packed resources blob.
//
//   auto reader = open_resources_reader(blob);          // header and blob index
//   index.reserve(advertised_resource_count(*reader));
//   while (auto next = read_next_resource(*reader)) {   // error: stop reading
//     if (!*next) break;                                 // end of the index
//     use(std::move(**next));                            // borrows from `blob`
//   }
//
// An index that defers building records skims them instead and reads each
// again, by its location, when it is needed:
//
//   std::vector<SectionStart> starts;
//   while (auto next = skim_next_resource(*reader, starts)) {  // same checks
//     if (!*next) break;
//     keep(**next);                                       // name and location
//   }
//   auto record = read_resource_at(*reader, location, starts);
//
// Records borrow from the blob, which must outlive them. Whatever the bytes,
// the reader never reads outside the blob and allocates no more than the
// blob's size could describe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "packed_resources/format.h"
#include "packed_resources/resource.h"
#include "support/error.h"

namespace vivireve::packed {

// Where the values of one field of a record start in the field's section.
struct SectionStart {
  std::uint8_t field = 0;
  std::uint64_t offset = 0;
};

// Where a skimmed record lies: its entry in the resources index and the
// starts of its values, `start_count` items from `first_start` of the list
// the skim appended to.
struct RecordLocation {
  std::string_view name; // borrowed from the blob
  std::size_t entry_offset = 0;
  std::uint32_t first_start = 0;
  std::uint16_t start_count = 0;
  // The record holds paths relative to the origin (single or in maps).
  bool has_relative_paths = false;
};

class PackedResourcesReader {
public:
  // The header's resources count, capped by the number of entries the rest
  // of the blob could hold, so that it is safe for sizing an index.
  std::uint32_t advertised_count() const;

private:
  friend Result<PackedResourcesReader> open_resources_reader(ByteView blob);
  friend Result<std::optional<PackedResource>> read_next_resource(PackedResourcesReader& reader);
  friend Result<std::optional<RecordLocation>>
  skim_next_resource(PackedResourcesReader& reader, std::vector<SectionStart>& starts);
  friend Result<PackedResource> read_resource_at(const PackedResourcesReader& reader,
                                                 const RecordLocation& location,
                                                 std::span<const SectionStart> starts);
  friend class RecordParser;

  // Where a field's next value lies in its blob section.
  struct SectionSlot {
    std::uint64_t start = 0;  // offset from the start of the blob
    std::uint8_t padding = 0; // a SectionPadding, or 0: the field has no section
  };

  ByteView blob_;
  std::size_t cursor_ = 0; // next byte of the resources index
  // By field code; sections of other codes hold nothing a record can read.
  std::array<SectionSlot, kFieldCodeLimit> sections_{};
  std::uint32_t advertised_count_ = 0;
  std::uint64_t entries_read_ = 0;
  bool finished_ = false;
  // Once reading failed, every further read repeats the failure.
  std::optional<Error> failure_;
};

// Reads the header and the blob index; the reader borrows `blob`.
Result<PackedResourcesReader> open_resources_reader(ByteView blob);

// The header's resources count, for sizing an index (capped, see above).
inline std::uint32_t advertised_resource_count(const PackedResourcesReader& reader) {
  return reader.advertised_count();
}

// The next record, std::nullopt at the end of the index, or the error that
// ends reading.
Result<std::optional<PackedResource>> read_next_resource(PackedResourcesReader& reader);

// Checks the next record exactly as read_next_resource does, without building
// it: its location, std::nullopt at the end of the index, or the error that
// ends reading. The starts of its values are appended to `starts`.
Result<std::optional<RecordLocation>> skim_next_resource(PackedResourcesReader& reader,
                                                         std::vector<SectionStart>& starts);

// The record at a location that skim_next_resource gave for this reader (or
// for the reader it was copied from), read again from the same bytes.
Result<PackedResource> read_resource_at(const PackedResourcesReader& reader,
                                        const RecordLocation& location,
                                        std::span<const SectionStart> starts);

} // namespace vivireve::packed
