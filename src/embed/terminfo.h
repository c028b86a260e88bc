// The search path for terminal descriptions (TERMINFO_DIRS).
//
// curses and readline, loaded by the embedded interpreter, look for terminal
// descriptions in the folders TERMINFO_DIRS lists. A relocated interpreter
// does not know where the system keeps them, so the host computes a value
// before CPython starts.
#pragma once

#include "embed/launch_config.h"

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vivireve {

inline constexpr const char* kTerminfoDirsVar = "TERMINFO_DIRS";

// How this build finds terminal descriptions.
enum class TerminfoPlatformKind {
  OsReleaseRules, // pick folders by the distribution named in /etc/os-release
  FixedFolder,    // always "/usr/share/terminfo"
  None,           // never set TERMINFO_DIRS
};

// The kind this build uses: os-release rules on Linux.
TerminfoPlatformKind terminfo_platform_kind();

// Folders that may hold terminal descriptions, in search order.
inline constexpr std::array<std::string_view, 7> kDefaultTerminfoDirs = {
    "/usr/local/etc/terminfo", "/usr/local/lib/terminfo", "/usr/local/share/terminfo",
    "/etc/terminfo",           "/usr/lib/terminfo",       "/lib/terminfo",
    "/usr/share/terminfo"};

// What the computation asks of the system; tests replace any of it.
struct TerminfoProbe {
  TerminfoPlatformKind kind;
  // The current TERMINFO_DIRS as raw bytes, or nothing when unset.
  std::function<std::optional<OsString>()> terminfo_dirs;
  // The text of /etc/os-release, or nothing when it cannot be read as text.
  std::function<std::optional<std::string>()> read_os_release;
  // Whether a folder exists (its metadata can be read).
  std::function<bool(const Path&)> exists;
};

// The probe answered by this process and its file system.
TerminfoProbe system_terminfo_probe();

// The value to store in TERMINFO_DIRS, or nothing to leave it alone. A value
// the user already set is kept unless it is not valid UTF-8. The result may be
// empty when none of the default folders exists.
std::optional<std::string>
compute_terminfo_search_path(const TerminfoProbe& probe = system_terminfo_probe());

// The folders an os-release text calls for, decided by its first line that
// names a known distribution family; nothing when no line does.
std::optional<std::string> terminfo_dirs_for_os_release(std::string_view os_release);

} // namespace vivireve
