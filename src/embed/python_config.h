// CPython's pre-configuration and configuration, assembled from a resolved
// launch configuration.
//
// Both start from the initialiser of the chosen profile (isolated or python);
// then every `InterpreterConfig` member that is set is written, in a fixed
// order, into the CPython member of the same name. Unset members keep the
// profile's value.
#pragma once

#include "embed/launch_config.h"
#include "support/error.h"

#include <Python.h>

#include <memory>
#include <span>
#include <string_view>

namespace vivireve {

// A PyConfig that is cleared (its strings and lists released) when it goes.
class PythonConfig {
public:
  PythonConfig();
  PyConfig& get() { return *config_; }
  const PyConfig& get() const { return *config_; }

private:
  struct Clear {
    void operator()(PyConfig* config) const;
  };
  std::unique_ptr<PyConfig, Clear> config_;
};

// The PyPreConfig for Py_PreInitialize. Never fails.
PyPreConfig build_preinit_config(const LaunchConfig& launch);

// The profile's PyConfig with every set `InterpreterConfig` member written.
// Text members go through the locale decoder, so this needs a pre-initialised
// runtime.
Result<PythonConfig> apply_interpreter_config(const InterpreterConfig& interpreter);

// The PyConfig for core initialisation: `apply_interpreter_config`, then the
// launch configuration's own argument list, program name and home.
Result<PythonConfig> build_core_config(const LaunchConfig& launch);

// Writes one text member. The text must not hold a NUL.
Status set_config_bytes_string(PyConfig& config, wchar_t** member, std::string_view text,
                               std::string_view step);
// Writes one path member. The path must not hold a NUL.
Status set_config_path_string(PyConfig& config, wchar_t** member, const Path& path,
                              std::string_view step);
// Appends one entry to an option list (xoptions, warnoptions).
Status append_config_wide_string(PyWideStringList& list, std::string_view text,
                                 std::string_view step);
// Writes the argument list; each argument's bytes reach CPython unchanged.
Status set_config_argv(PyConfig& config, std::span<const OsString> argv, std::string_view step);

} // namespace vivireve
