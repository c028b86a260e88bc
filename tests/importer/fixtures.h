// Records and blobs for the importer's tests, written by the project's writer.
#pragma once

#include "importer/python_resources.h"
#include "packed_resources/writer.h"
#include "platform/file_descriptor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace vivireve::importer::testing {

inline packed::Bytes bytes_of(std::string_view text) {
  return packed::Bytes(std::vector<std::uint8_t>(text.begin(), text.end()));
}

inline std::string text_of(packed::ByteView bytes) {
  return std::string(bytes.begin(), bytes.end());
}

inline PackedResource module_record(std::string_view name, std::string_view source) {
  PackedResource record;
  record.name = std::string(name);
  record.is_module = true;
  record.in_memory_source = bytes_of(source);
  return record;
}

inline std::vector<std::uint8_t> blob_of(const std::vector<PackedResource>& records) {
  auto blob = packed::write_resources_blob(records);
  EXPECT_TRUE(blob.has_value());
  return blob.value_or(std::vector<std::uint8_t>{});
}

// How many pages of `bytes` are mapped into this process (pagemap's present bit).
inline std::size_t mapped_pages(packed::ByteView bytes) {
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(bytes.data());
  platform::FileDescriptor pagemap(::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC));
  EXPECT_TRUE(pagemap);
  std::size_t present = 0;
  for (std::uintptr_t at = start / page; at <= (start + bytes.size() - 1) / page; ++at) {
    std::uint64_t entry = 0;
    const auto offset = static_cast<off_t>(at * sizeof entry);
    EXPECT_EQ(::pread(pagemap.get(), &entry, sizeof entry, offset), ssize_t{sizeof entry});
    present += entry >> 63;
  }
  return present;
}

inline void write_file(const Path& path, std::string_view content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// A blob whose last resources-index byte is damaged: every record but the
// last reads, then the reader fails.
inline std::vector<std::uint8_t> damaged_after_first_record(std::vector<std::uint8_t> blob) {
  auto u32_at = [&](std::size_t at) {
    return static_cast<std::uint32_t>(blob[at] | blob[at + 1] << 8 | blob[at + 2] << 16 |
                                      blob[at + 3] << 24);
  };
  const std::size_t index_start = 21 + u32_at(9);
  const std::size_t index_end = index_start + u32_at(17);
  blob[index_end - 2] = 0x1f; // an invalid field code inside the last entry
  return blob;
}

} // namespace vivireve::importer::testing
