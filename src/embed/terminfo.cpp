#include "embed/terminfo.h"

#include "platform/environment.h"
#include "platform/filesystem.h"
#include "platform/os_str.h"

namespace vivireve {

namespace {

constexpr const char* kOsReleaseFile = "/etc/os-release";
constexpr std::string_view kDebianDirs = "/etc/terminfo:/lib/terminfo:/usr/share/terminfo";
constexpr std::string_view kRedHatDirs = "/etc/terminfo:/usr/share/terminfo";
constexpr std::string_view kFixedDir = "/usr/share/terminfo";

bool contains(std::string_view text, std::string_view word) {
  return text.find(word) != std::string_view::npos;
}

std::optional<std::string_view> dirs_for_line(std::string_view line) {
  if (line.starts_with("ID_LIKE=")) {
    if (contains(line, "debian")) return kDebianDirs;
    if (contains(line, "rhel") || contains(line, "fedora")) return kRedHatDirs;
    return std::nullopt;
  }
  if (line.starts_with("ID=") && contains(line, "fedora")) return kRedHatDirs;
  return std::nullopt;
}

std::string existing_default_dirs(const TerminfoProbe& probe) {
  std::string joined;
  for (const std::string_view dir : kDefaultTerminfoDirs) {
    if (!probe.exists(Path(dir))) continue;
    if (!joined.empty()) joined += ':';
    joined += dir;
  }
  return joined;
}

std::optional<std::string> read_os_release_text() {
  auto bytes = platform::read_file_bytes(kOsReleaseFile);
  if (!bytes || !platform::is_valid_utf8(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

} // namespace

TerminfoPlatformKind terminfo_platform_kind() {
  return TerminfoPlatformKind::OsReleaseRules;
}

TerminfoProbe system_terminfo_probe() {
  return {
      .kind = terminfo_platform_kind(),
      .terminfo_dirs = [] { return platform::get_env(kTerminfoDirsVar); },
      .read_os_release = read_os_release_text,
      .exists = [](const Path& dir) { return platform::metadata_readable(dir); },
  };
}

std::optional<std::string> terminfo_dirs_for_os_release(std::string_view os_release) {
  // Lines end at line feeds only; a carriage return stays part of its line.
  while (true) {
    const std::size_t end = os_release.find('\n');
    if (auto dirs = dirs_for_line(os_release.substr(0, end))) return std::string(*dirs);
    if (end == std::string_view::npos) return std::nullopt;
    os_release.remove_prefix(end + 1);
  }
}

std::optional<std::string> compute_terminfo_search_path(const TerminfoProbe& probe) {
  // A readable value set by the user wins; one that is not text gets replaced.
  if (const auto current = probe.terminfo_dirs(); current && platform::is_valid_utf8(*current)) {
    return std::nullopt;
  }
  switch (probe.kind) {
  case TerminfoPlatformKind::None:
    return std::nullopt;
  case TerminfoPlatformKind::FixedFolder:
    return std::string(kFixedDir);
  case TerminfoPlatformKind::OsReleaseRules:
    break;
  }
  if (const auto os_release = probe.read_os_release()) {
    if (auto dirs = terminfo_dirs_for_os_release(*os_release)) return dirs;
  }
  return existing_default_dirs(probe);
}

} // namespace vivireve
