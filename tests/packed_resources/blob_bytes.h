// Building blob bytes by hand, for tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "packed_resources/format.h"
#include "packed_resources/resource.h"

namespace vivireve::packed::testing {

struct BlobBytes {
  std::vector<std::uint8_t> bytes;

  BlobBytes& u8(std::initializer_list<unsigned> values) {
    for (unsigned value : values)
      bytes.push_back(static_cast<std::uint8_t>(value));
    return *this;
  }
  BlobBytes& le(std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i)
      bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    return *this;
  }
  BlobBytes& u16(std::uint64_t value) { return le(value, 2); }
  BlobBytes& u32(std::uint64_t value) { return le(value, 4); }
  BlobBytes& u64(std::uint64_t value) { return le(value, 8); }
  BlobBytes& text(std::string_view text) {
    bytes.insert(bytes.end(), text.begin(), text.end());
    return *this;
  }
  BlobBytes& magic() {
    bytes.insert(bytes.end(), kMagic.begin(), kMagic.end());
    return *this;
  }
  BlobBytes& header(unsigned sections, std::uint32_t blob_index_length, std::uint32_t count,
                    std::uint32_t index_length) {
    return magic().u8({sections}).u32(blob_index_length).u32(count).u32(index_length);
  }
  // A blob-index entry for one section without a padding item.
  BlobBytes& section(unsigned field, std::uint64_t length) {
    return u8({0x01, 0x02, field, 0x03}).u64(length).u8({0xff});
  }
  operator ByteView() const { return bytes; }
};

inline Text text(std::string_view value) {
  return Text(std::string(value));
}
inline Bytes bytes(std::string_view value) {
  return Bytes(std::vector<std::uint8_t>(value.begin(), value.end()));
}

} // namespace vivireve::packed::testing
