#include "platform/filesystem.h"
#include "platform/file_descriptor.h"
#include "platform/os_str.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace vivireve::platform {

std::string describe_errno(const char* what, const std::filesystem::path& path, int code) {
  return std::string(what) + " " + path.native() + ": " + system_message(code);
}

std::string os_error_text(int error_number) {
  return system_message(error_number) + " (os error " + std::to_string(error_number) + ")";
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

// The file just opened, when it is a regular file.
std::expected<FileDescriptor, OpenFailure> regular_file(FileDescriptor file) {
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

constexpr int kReadFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

} // namespace

std::expected<FileDescriptor, OpenFailure> open_regular_file(const std::string& path) {
  return regular_file(open_long_path(path, kReadFlags));
}

std::expected<FileDescriptor, OpenFailure> open_regular_file_beneath(const std::string& folder,
                                                                     const std::string& relative) {
  FileDescriptor base(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!base) return std::unexpected(OpenFailure{OpenFailure::Step::Opening, errno});
  open_how how{};
  how.flags = kReadFlags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  return regular_file(FileDescriptor(
      static_cast<int>(::syscall(SYS_openat2, base.get(), relative.c_str(), &how, sizeof how))));
}

Result<std::string> read_file_bytes(const std::filesystem::path& path) {
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return fail(describe_errno("opening", path, errno));
  auto bytes = read_to_end<std::string>(file.get());
  if (!bytes) return fail(describe_errno("reading", path, bytes.error()));
  return std::move(*bytes);
}

} // namespace vivireve::platform
