#include "importer/mapped_file.h"
#include "platform/file_descriptor.h"
#include "platform/filesystem.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vivireve::importer {

using platform::FileDescriptor;

namespace {

// The opened file, or the error in this module's words: the system's text
// with its number, or "not a regular file".
Result<FileDescriptor> open_regular_file(const std::filesystem::path& path) {
  auto file = platform::open_regular_file(path.native());
  if (file) return std::move(*file);
  if (file.error().step == platform::OpenFailure::Step::NotRegular) {
    return fail("not a regular file");
  }
  return fail(os_error_text(file.error().code));
}

} // namespace

Result<std::vector<std::uint8_t>> read_whole_file(const std::filesystem::path& path) {
  auto fd = open_regular_file(path);
  if (!fd) return std::unexpected(std::move(fd.error()));
  auto bytes = platform::read_to_end<std::vector<std::uint8_t>>(fd->get());
  if (!bytes) return fail(os_error_text(bytes.error()));
  return std::move(*bytes);
}

Result<MappedFile> MappedFile::open(const std::filesystem::path& path) {
  auto fd = open_regular_file(path);
  if (!fd) return std::unexpected(std::move(fd.error()));
  struct stat info {};
  if (::fstat(fd->get(), &info) != 0) return fail(os_error_text(errno));
  auto size = static_cast<std::size_t>(info.st_size);
  if (size == 0) return MappedFile(nullptr, 0);
  void* address = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd->get(), 0);
  if (address == MAP_FAILED) return fail(os_error_text(errno));
  return MappedFile(address, size);
}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    unmap();
    address_ = std::exchange(other.address_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MappedFile::~MappedFile() {
  unmap();
}

void MappedFile::unmap() noexcept {
  if (address_ != nullptr) ::munmap(address_, size_);
  address_ = nullptr;
  size_ = 0;
}

void release_file_pages(packed::ByteView bytes) noexcept {
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(bytes.data());
  const std::uintptr_t first = (start + page - 1) / page * page;
  const std::uintptr_t end = (start + bytes.size()) / page * page;
  // A failure leaves the pages mapped, which costs memory and nothing else.
  if (first < end) (void)::madvise(reinterpret_cast<void*>(first), end - first, MADV_DONTNEED);
}

packed::ByteView MappedFile::bytes() const {
  return {static_cast<const std::uint8_t*>(address_), size_};
}

} // namespace vivireve::importer
