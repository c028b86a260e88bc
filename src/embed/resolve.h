// Resolution of a launch configuration against the running executable.
//
// `LaunchConfig` is a plain record, so resolving it is the free function
// `resolve_launch_config`: it takes the record by value and returns it
// completed (argument list, executable path, origin folder, "$ORIGIN"
// replaced), or one fixed error text with the record dropped.
#pragma once

#include "embed/launch_config.h"
#include "support/error.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vivireve {

// The placeholder that resolution replaces by the origin folder.
inline constexpr std::string_view kOriginPlaceholder = "$ORIGIN";

// Error texts of resolution, returned alone and unchanged.
inline constexpr std::string_view kNoCurrentExe = "could not obtain current executable";
inline constexpr std::string_view kNoCurrentExePath = "could not obtain current executable path";
inline constexpr std::string_view kNoExeParent =
    "unable to obtain current executable parent directory";
// The process's arguments could not be read from the operating system.
inline constexpr std::string_view kNoProcessArguments = "could not obtain process arguments";

// What resolution asks of the running process. Tests replace these to reach
// failures the real process never shows.
struct ProcessQueries {
  std::function<Result<Path>()> current_exe;
  std::function<Result<std::vector<OsString>>()> arguments;
};

// The queries answered by the operating system for this process.
ProcessQueries running_process();

// Completes `config`, in this order:
//  1. when neither `argv` nor `interpreter_config.argv` is set, `argv` becomes
//     the process's argument list, program path first;
//  2. `exe` (or else the running executable) is canonicalised into `exe`;
//  3. when `origin` is unset it becomes the folder holding `exe`; a set origin
//     is kept exactly as given;
//  4. "$ORIGIN" is replaced by the origin's text form in every file resources
//     source, every `interpreter_config.module_search_paths` entry and
//     `tcl_library_dir`. No other field is touched.
Result<LaunchConfig> resolve_launch_config(LaunchConfig config,
                                           const ProcessQueries& process = running_process());

// The canonical form of an executable path: absolute, with every link
// resolved. Fails with the operating system's error, e.g. for a missing file.
Result<Path> canonicalize_exe_path(const Path& path);

// True when a Windows verbatim disk path ("\\?\C:\...", as UTF-8 text) means
// the same file without its "\\?\" prefix: every component is a plain name
// that the Win32 path rules accept unchanged (no reserved device stem, no
// trailing dot or space, no forbidden character, at most 255 UTF-16 units)
// and the whole path fits MAX_PATH (260 UTF-16 units). Linux paths never
// carry the prefix, so for them the answer is always false.
bool is_safe_to_strip_verbatim_prefix(std::string_view path_text);

// `path_text` without its verbatim prefix when that is safe, else unchanged.
std::string strip_verbatim_prefix_if_safe(std::string path_text);

// The text form of a path wherever a path has to become a string. On Linux it
// is the path's native bytes, kept as they are so that a folder whose name is
// not valid UTF-8 still names the same folder after substitution; convert it
// with the file-system encoding where Unicode text is needed.
std::string path_text_form(const Path& path);

// Every "$ORIGIN" in `text` replaced by `origin_text`: plain substring
// replacement, left to right, non-overlapping; text taken from the origin is
// never scanned again.
std::string substitute_origin(std::string_view text, std::string_view origin_text);

// The folder holding `path`, or nothing for a path without one (the root, or a
// bare name). Unlike `parent_path`, the parent of "/" is not "/".
std::optional<Path> parent_folder(const Path& path);

} // namespace vivireve
