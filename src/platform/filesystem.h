// File checks and reads the host needs before the interpreter starts.
#pragma once

#include "support/error.h"

#include <filesystem>
#include <string>

namespace vivireve::platform {

// True when the file-system entry's metadata can be read (stat follows links),
// which is how the host decides that a file or folder exists.
bool metadata_readable(const std::filesystem::path& path);

// The whole file as raw bytes.
Result<std::string> read_file_bytes(const std::filesystem::path& path);

} // namespace vivireve::platform
