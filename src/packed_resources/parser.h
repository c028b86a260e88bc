// Streaming, copy-free reading of a packed resources blob.
//
//   auto reader = open_resources_reader(blob);          // header and blob index
//   index.reserve(advertised_resource_count(*reader));
//   while (auto next = read_next_resource(*reader)) {   // error: stop reading
//     if (!*next) break;                                 // end of the index
//     use(std::move(**next));                            // borrows from `blob`
//   }
//
// Records borrow from the blob, which must outlive them. Whatever the bytes,
// the reader never reads outside the blob and allocates no more than the
// blob's size could describe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "packed_resources/resource.h"
#include "support/error.h"

namespace vivireve::packed {

class PackedResourcesReader {
public:
  // The header's resources count, capped by the number of entries the rest
  // of the blob could hold, so that it is safe for sizing an index.
  std::uint32_t advertised_count() const;

private:
  friend Result<PackedResourcesReader> open_resources_reader(ByteView blob);
  friend Result<std::optional<PackedResource>> read_next_resource(PackedResourcesReader& reader);
  friend class RecordParser;

  // Where a field's next value lies in its blob section.
  struct SectionSlot {
    std::uint64_t start = 0;  // offset from the start of the blob
    std::uint8_t padding = 0; // a SectionPadding, or 0: the field has no section
  };

  ByteView blob_;
  std::size_t cursor_ = 0; // next byte of the resources index
  std::array<SectionSlot, 256> sections_{};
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

} // namespace vivireve::packed
