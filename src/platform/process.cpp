#include "platform/process.h"

#include "platform/filesystem.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <unistd.h>

namespace vivireve::platform {

namespace {

struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};

} // namespace

Result<std::filesystem::path> current_exe() {
  static constexpr const char* kSelfExe = "/proc/self/exe";
  // readlink does not say whether it truncated, so grow until the link fits.
  std::string target(PATH_MAX, '\0');
  for (;;) {
    const ssize_t got = ::readlink(kSelfExe, target.data(), target.size());
    if (got < 0) return fail(describe_errno("reading link", kSelfExe, errno));
    if (static_cast<std::size_t>(got) < target.size()) {
      target.resize(static_cast<std::size_t>(got));
      return std::filesystem::path(std::move(target));
    }
    target.resize(target.size() * 2);
  }
}

Result<std::filesystem::path> canonical_path(const std::filesystem::path& path) {
  const std::unique_ptr<char, FreeDeleter> resolved(::realpath(path.c_str(), nullptr));
  if (!resolved) return fail(describe_errno("resolving", path, errno));
  return std::filesystem::path(resolved.get());
}

std::vector<OsString> split_cmdline(std::string_view bytes) {
  std::vector<OsString> arguments;
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\0');
    if (end == std::string_view::npos) {
      arguments.emplace_back(bytes);
      break;
    }
    arguments.emplace_back(bytes.substr(0, end));
    bytes.remove_prefix(end + 1);
  }
  return arguments;
}

Result<std::vector<OsString>> process_arguments() {
  auto bytes = read_file_bytes("/proc/self/cmdline");
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return split_cmdline(*bytes);
}

void ignore_write_failure_signals() {
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
}

} // namespace vivireve::platform
