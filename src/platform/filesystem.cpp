#include "platform/filesystem.h"
#include "platform/file_descriptor.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace vivireve::platform {

std::string describe_errno(const char* what, const std::filesystem::path& path, int code) {
  return std::string(what) + " " + path.native() + ": " + std::system_category().message(code);
}

std::string os_error_text(int error_number) {
  return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) +
         ")";
}

bool metadata_readable(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

namespace {

// open(2) for paths of any length: a path too long for one system call is
// opened in steps of the longest runs of whole components that fit.
FileDescriptor open_long_path(const std::string& path, int flags) {
  FileDescriptor file(::open(path.c_str(), flags));
  if (file || errno != ENAMETOOLONG) return file;
  FileDescriptor folder;
  std::size_t start = 0;
  for (;;) {
    const int base = folder ? folder.get() : AT_FDCWD;
    const std::string rest = path.substr(start);
    if (rest.size() < PATH_MAX) return FileDescriptor(::openat(base, rest.c_str(), flags));
    // A single component longer than that fails as the system fails it.
    const std::size_t cut = path.rfind('/', start + PATH_MAX - 1);
    if (cut == std::string::npos || cut <= start) {
      errno = ENAMETOOLONG;
      return {};
    }
    const std::string step = path.substr(start, cut - start);
    FileDescriptor next(::openat(base, step.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!next) return next;
    folder = std::move(next);
    start = cut + 1;
  }
}

} // namespace

std::expected<FileDescriptor, OpenFailure> open_regular_file(const std::string& path) {
  FileDescriptor file = open_long_path(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (!file) return std::unexpected(OpenFailure{OpenFailure::Step::Opening, errno});
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) {
    return std::unexpected(OpenFailure{OpenFailure::Step::Examining, errno});
  }
  if (!S_ISREG(info.st_mode)) {
    return std::unexpected(OpenFailure{OpenFailure::Step::NotRegular, 0, info.st_mode & S_IFMT});
  }
  return file;
}

Result<std::string> read_file_bytes(const std::filesystem::path& path) {
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return fail(describe_errno("opening", path, errno));
  auto bytes = read_to_end<std::string>(file.get());
  if (!bytes) return fail(describe_errno("reading", path, bytes.error()));
  return std::move(*bytes);
}

} // namespace vivireve::platform
