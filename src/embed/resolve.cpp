#include "embed/resolve.h"

#include "platform/os_str.h"
#include "platform/process.h"
#include "support/ascii.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <utility>

namespace vivireve {

namespace {

constexpr std::string_view kVerbatimPrefix = "\\\\?\\";
constexpr std::size_t kMaxPathUnits = 260;
constexpr std::size_t kMaxNameUnits = 255;

// Number of UTF-16 code units the UTF-8 text takes: one per code point, two
// for those beyond the Basic Multilingual Plane. Expects valid UTF-8.
std::size_t utf16_length(std::string_view utf8) {
  std::size_t units = 0;
  for (const char c : utf8) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte & 0xC0U) == 0x80U) continue; // continuation byte
    units += byte >= 0xF0U ? 2 : 1;
  }
  return units;
}

// The part of a file name before its last dot; a name without a dot, or whose
// only dot leads it, is its own stem.
std::string_view file_stem(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

// Win32 maps these stems to devices whatever the extension, so such a name
// means something else once the verbatim prefix is gone.
bool is_reserved_device_stem(std::string_view stem) {
  while (!stem.empty() && (stem.back() == '.' || stem.back() == ' '))
    stem.remove_suffix(1);
  if (stem.empty() || stem.size() > 4) return false;
  static constexpr std::array<std::string_view, 22> kReserved = {
      "AUX",  "NUL",  "PRN",  "CON",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
      "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};
  return std::ranges::any_of(
      kReserved, [&](std::string_view name) { return equals_ascii_ignoring_case(stem, name); });
}

// A name Win32 path parsing passes through unchanged.
bool is_plain_win32_name(std::string_view name) {
  if (name.empty() || !platform::is_valid_utf8(name)) return false;
  if (utf16_length(name) > kMaxNameUnits) return false;
  constexpr std::string_view kForbidden = "\"*/:<>?\\|";
  const bool has_bad_char = std::ranges::any_of(name, [&](char c) {
    return static_cast<unsigned char>(c) < 0x20U || kForbidden.find(c) != std::string_view::npos;
  });
  if (has_bad_char) return false;
  if (name.back() == '.' || name.back() == ' ') return false;
  return !is_reserved_device_stem(file_stem(name));
}

bool is_ascii_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// After "\\?\": a drive letter and a colon, then the end or a separator.
// Anything else (UNC, a volume GUID, a bare name) is another kind of prefix.
bool starts_with_drive(std::string_view rest) {
  return rest.size() >= 2 && is_ascii_letter(rest[0]) && rest[1] == ':' &&
         (rest.size() == 2 || rest[2] == '\\');
}

} // namespace

bool is_safe_to_strip_verbatim_prefix(std::string_view path_text) {
  if (!path_text.starts_with(kVerbatimPrefix)) return false;
  std::string_view rest = path_text.substr(kVerbatimPrefix.size());
  if (!starts_with_drive(rest)) return false;
  rest.remove_prefix(2);

  // Verbatim paths separate components with backslashes only; repeated
  // separators make no component.
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\\'), rest.size());
    const std::string_view component = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    if (component.empty()) continue;
    if (component == "." || component == "..") return false;
    if (!is_plain_win32_name(component)) return false;
  }
  return platform::is_valid_utf8(path_text) && utf16_length(path_text) <= kMaxPathUnits;
}

std::string strip_verbatim_prefix_if_safe(std::string path_text) {
  if (is_safe_to_strip_verbatim_prefix(path_text)) path_text.erase(0, kVerbatimPrefix.size());
  return path_text;
}

Result<Path> canonicalize_exe_path(const Path& path) {
  auto canonical = platform::canonical_path(path);
  if (!canonical) return canonical;
  // A canonical Linux path starts at "/" and never carries the verbatim
  // prefix; the rule is kept so the result means the same on every platform.
  return Path(strip_verbatim_prefix_if_safe(canonical->native()));
}

std::string path_text_form(const Path& path) {
  return path.native();
}

std::string substitute_origin(std::string_view text, std::string_view origin_text) {
  std::string result;
  result.reserve(text.size());
  for (;;) {
    const std::size_t found = text.find(kOriginPlaceholder);
    if (found == std::string_view::npos) break;
    result.append(text.substr(0, found));
    result.append(origin_text);
    text.remove_prefix(found + kOriginPlaceholder.size());
  }
  result.append(text);
  return result;
}

std::optional<Path> parent_folder(const Path& path) {
  std::string_view text = path.native();
  // "/opt/app/" names the folder "app"; its parent is "/opt".
  while (text.size() > 1 && text.back() == '/')
    text.remove_suffix(1);
  const Path trimmed(text);
  if (!trimmed.has_relative_path()) return std::nullopt; // the root, or empty
  Path parent = trimmed.parent_path();
  if (parent.empty()) return std::nullopt; // a bare name
  return parent;
}

ProcessQueries running_process() {
  return {.current_exe = platform::current_exe, .arguments = platform::process_arguments};
}

namespace {

Path substituted(const Path& path, std::string_view origin_text) {
  return Path(substitute_origin(path_text_form(path), origin_text));
}

void substitute_configured_paths(LaunchConfig& config, std::string_view origin_text) {
  for (ResourcesSource& source : config.resource_sources) {
    if (auto* file = std::get_if<ResourcesFile>(&source)) {
      file->path = substituted(file->path, origin_text);
    }
  }
  if (auto& search_paths = config.interpreter_config.module_search_paths) {
    for (Path& entry : *search_paths)
      entry = substituted(entry, origin_text);
  }
  if (config.tcl_library_dir)
    config.tcl_library_dir = substituted(*config.tcl_library_dir, origin_text);
}

} // namespace

Result<LaunchConfig> resolve_launch_config(LaunchConfig config, const ProcessQueries& process) {
  if (!config.argv && !config.interpreter_config.argv) {
    auto arguments = process.arguments();
    if (!arguments) return fail(std::string(kNoProcessArguments));
    config.argv = std::move(*arguments);
  }

  Path exe;
  if (config.exe) {
    exe = *config.exe;
  } else {
    auto running = process.current_exe();
    if (!running) return fail(std::string(kNoCurrentExe));
    exe = std::move(*running);
  }
  auto canonical = canonicalize_exe_path(exe);
  if (!canonical) return fail(std::string(kNoCurrentExePath));
  config.exe = std::move(*canonical);

  if (!config.origin) {
    auto parent = parent_folder(*config.exe);
    if (!parent) return fail(std::string(kNoExeParent));
    config.origin = std::move(*parent);
  }

  const std::string origin_text = path_text_form(*config.origin);
  substitute_configured_paths(config, origin_text);
  return config;
}

} // namespace vivireve
