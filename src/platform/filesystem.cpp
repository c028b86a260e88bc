#include "platform/filesystem.h"
#include "platform/file_descriptor.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace vivireve::platform {

namespace {

std::string describe_errno(const char* what, const std::filesystem::path& path, int code) {
  return std::string(what) + " " + path.native() + ": " + std::system_category().message(code);
}

} // namespace

bool metadata_readable(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

Result<std::string> read_file_bytes(const std::filesystem::path& path) {
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return fail(describe_errno("opening", path, errno));

  // Files under /proc report a size of zero, so read until end of file
  // instead of trusting the size.
  std::string bytes;
  char chunk[4096];
  for (;;) {
    const ssize_t got = ::read(file.get(), chunk, sizeof chunk);
    if (got == 0) return bytes;
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(describe_errno("reading", path, errno));
    }
    bytes.append(chunk, static_cast<std::size_t>(got));
  }
}

} // namespace vivireve::platform
