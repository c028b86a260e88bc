#include "platform/environment.h"

#include <cerrno>
#include <cstdlib>

namespace vivireve::platform {

namespace {

bool is_storable_name(std::string_view name) {
  return !name.empty() && name.find('=') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::string errno_text() {
  return system_message(errno);
}

} // namespace

std::optional<OsString> get_env(const std::string& name) {
  if (!is_storable_name(name)) return std::nullopt;
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return OsString(value);
}

Status set_env(const std::string& name, const OsString& value) {
  if (!is_storable_name(name)) return fail("invalid environment variable name: " + name);
  if (value.find('\0') != OsString::npos) {
    return fail("environment variable value holds a NUL byte: " + name);
  }
  if (::setenv(name.c_str(), value.c_str(), 1) != 0) {
    return fail("setting environment variable " + name + ": " + errno_text());
  }
  return {};
}

Status unset_env(const std::string& name) {
  if (!is_storable_name(name)) return fail("invalid environment variable name: " + name);
  if (::unsetenv(name.c_str()) != 0) {
    return fail("removing environment variable " + name + ": " + errno_text());
  }
  return {};
}

} // namespace vivireve::platform
