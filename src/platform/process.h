// The running process: its executable, canonical paths and its arguments.
#pragma once

#include "platform/os_str.h"
#include "support/error.h"

#include <filesystem>
#include <vector>

namespace vivireve::platform {

// Path of the running executable as the kernel records it (/proc/self/exe).
Result<std::filesystem::path> current_exe();

// The absolute form of `path` with every symbolic link, "." and ".." resolved
// (realpath). Fails when the path does not exist.
Result<std::filesystem::path> canonical_path(const std::filesystem::path& path);

// The process's full argument list, program path first, as raw bytes
// (/proc/self/cmdline). Empty arguments are kept.
Result<std::vector<OsString>> process_arguments();

// Splits the contents of a cmdline file: each argument ends with a NUL byte.
// A last argument without its NUL (a process that rewrote its argument area)
// is still taken.
std::vector<OsString> split_cmdline(std::string_view bytes);

// Ignores SIGPIPE and SIGXFSZ for the whole process, as CPython's own
// interpreter does: a write to a closed pipe or socket then fails with EPIPE
// (BrokenPipeError in Python), and a write past RLIMIT_FSIZE with EFBIG
// (OSError "File too large"), instead of ending the process. A child started
// by exec inherits the ignored dispositions, so whoever starts one puts both
// back to their default in the child (subprocess and asyncio do, through
// restore_signals).
void ignore_write_failure_signals();

} // namespace vivireve::platform
