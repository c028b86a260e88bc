#include "platform/filesystem.h"
#include "platform/file_descriptor.h"

#include <cerrno>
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

Result<std::string> read_file_bytes(const std::filesystem::path& path) {
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return fail(describe_errno("opening", path, errno));
  auto bytes = read_to_end<std::string>(file.get());
  if (!bytes) return fail(describe_errno("reading", path, bytes.error()));
  return std::move(*bytes);
}

} // namespace vivireve::platform
