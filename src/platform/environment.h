// Environment variables of the running process, as native byte strings.
#pragma once

#include "platform/os_str.h"
#include "support/error.h"

#include <optional>
#include <string>
#include <string_view>

namespace vivireve::platform {

// The variable's value as raw bytes, or nothing when it is unset. A value need
// not be valid UTF-8; callers that want text check it with `is_valid_utf8`.
std::optional<OsString> get_env(const std::string& name);

// Sets the variable, replacing any value. Fails for a name that is empty or
// holds "=" or NUL, and for a value holding NUL: neither can be stored.
Status set_env(const std::string& name, const OsString& value);

// Removes the variable; removing an unset one succeeds.
Status unset_env(const std::string& name);

} // namespace vivireve::platform
