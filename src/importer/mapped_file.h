// A file mapped read-only into memory for as long as the object lives.
#pragma once

#include "packed_resources/resource.h"
#include "platform/filesystem.h"
#include "support/error.h"

#include <cstddef>
#include <filesystem>
#include <utility>
#include <vector>

namespace vivireve::importer {

class MappedFile {
public:
  // Maps the whole of a regular file. The error is the system's text with its
  // number, e.g. "No such file or directory (os error 2)", or "not a regular
  // file": a FIFO or a device is refused at once, never waited on.
  static Result<MappedFile> open(const std::filesystem::path& path);

  MappedFile(MappedFile&& other) noexcept
      : address_(std::exchange(other.address_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  packed::ByteView bytes() const;

private:
  MappedFile(void* address, std::size_t size) : address_(address), size_(size) {}
  void unmap() noexcept;

  void* address_ = nullptr; // null for an empty file, which maps nothing
  std::size_t size_ = 0;
};

// Gives back the page mappings that lie wholly inside `bytes`, which must be
// part of a private, read-only file mapping whose pages are never written
// (a MappedFile, an executable's read-only data): the next read of them faults
// them in again from the page cache, so only the resident set shrinks. Memory
// of any other kind (the heap, a buffer of a Python object) would lose its
// contents: never pass it here.
void release_file_pages(packed::ByteView bytes) noexcept;

// The whole of a regular file; the error is as for MappedFile::open.
Result<std::vector<std::uint8_t>> read_whole_file(const std::filesystem::path& path);

// The display text of an OS error number: "<message> (os error <n>)".
using platform::os_error_text;

} // namespace vivireve::importer
