#include "embed/python_config.h"

#include "embed/python_errors.h"

#include <string>
#include <vector>

namespace vivireve {
namespace {

// A wide string from CPython's locale decoder, released with PyMem_RawFree.
struct RawFree {
  void operator()(wchar_t* text) const { PyMem_RawFree(text); }
};
using DecodedText = std::unique_ptr<wchar_t, RawFree>;

// CPython's members are C strings: a NUL inside would silently cut the value
// short, so it is refused instead.
Status require_no_nul(std::string_view text, std::string_view step) {
  if (text.find('\0') == std::string_view::npos) return {};
  return fail(during(step, "unable to convert " + std::string(text) + " to C string"));
}

Status check(const PyStatus& status, std::string_view step) {
  if (PyStatus_Exception(status)) return fail(describe_status_error(status, step));
  return {};
}

// Paths are bytes on Linux; the locale decoder (surrogateescape) turns them
// into the wide form CPython keeps, losslessly.
Result<DecodedText> decode_path(const Path& path, std::string_view step) {
  if (auto nul = require_no_nul(path.native(), step); !nul) return std::unexpected(nul.error());
  DecodedText wide(Py_DecodeLocale(path.c_str(), nullptr));
  if (!wide) return fail(during(step, "unable to decode value"));
  return wide;
}

void write(int& member, const Tristate& value) {
  if (value) member = *value ? 1 : 0;
}

template <class Level> void write_level(int& member, const std::optional<Level>& value) {
  if (value) member = static_cast<int>(*value);
}

const char* check_hash_pycs_text(CheckHashPycsMode mode) {
  switch (mode) {
  case CheckHashPycsMode::Default:
    return "default";
  case CheckHashPycsMode::Never:
    return "never";
  case CheckHashPycsMode::Always:
    return "always";
  }
  return "default";
}

Status set_text(PyConfig& config, wchar_t** member, const OptionalText& text,
                std::string_view step) {
  if (!text) return {};
  return set_config_bytes_string(config, member, *text, step);
}

Status set_path(PyConfig& config, wchar_t** member, const OptionalPath& path,
                std::string_view step) {
  if (!path) return {};
  return set_config_path_string(config, member, *path, step);
}

Status append_all(PyWideStringList& list, const std::optional<std::vector<std::string>>& entries,
                  std::string_view step) {
  if (!entries) return {};
  for (const std::string& entry : *entries) {
    if (auto appended = append_config_wide_string(list, entry, step); !appended) return appended;
  }
  return {};
}

Status set_module_search_paths(PyConfig& config, const std::optional<std::vector<Path>>& paths) {
  if (!paths) return {};
  constexpr std::string_view step = "setting module_search_paths";
  // Set even for an empty list: CPython then computes no search path itself.
  config.module_search_paths_set = 1;
  for (const Path& path : *paths) {
    auto wide = decode_path(path, step);
    if (!wide) return std::unexpected(wide.error());
    if (auto appended =
            check(PyWideStringList_Append(&config.module_search_paths, wide->get()), step);
        !appended) {
      return appended;
    }
  }
  return {};
}

// Members 1 to 19 of the fixed order: flags, encodings and the command line.
Status apply_early_members(PyConfig& config, const InterpreterConfig& ic) {
  write(config.isolated, ic.isolated);
  write(config.use_environment, ic.use_environment);
  write(config.dev_mode, ic.dev_mode);
  write(config.install_signal_handlers, ic.install_signal_handlers);
  if (ic.hash_seed) {
    config.use_hash_seed = 1;
    config.hash_seed = *ic.hash_seed;
  }
  write(config.faulthandler, ic.faulthandler);
  write(config.tracemalloc, ic.tracemalloc);
  write(config.import_time, ic.import_time);
  write(config.show_ref_count, ic.show_ref_count);
  write(config.dump_refs, ic.dump_refs);
  write(config.malloc_stats, ic.malloc_stats);
  if (auto s = set_text(config, &config.filesystem_encoding, ic.filesystem_encoding,
                        "setting filesystem_encoding");
      !s)
    return s;
  if (auto s = set_text(config, &config.filesystem_errors, ic.filesystem_errors,
                        "setting filesystem_errors");
      !s)
    return s;
  if (auto s =
          set_path(config, &config.pycache_prefix, ic.pycache_prefix, "setting pycache_prefix");
      !s)
    return s;
  write(config.parse_argv, ic.parse_argv);
  if (ic.argv) {
    if (auto s = set_config_argv(config, *ic.argv, "setting argv"); !s) return s;
  }
  if (auto s = set_path(config, &config.program_name, ic.program_name, "setting program_name"); !s)
    return s;
  if (auto s = append_all(config.xoptions, ic.xoptions, "setting xoption"); !s) return s;
  return append_all(config.warnoptions, ic.warnoptions, "setting warn_option");
}

// Members 20 to 37: run-time flags and standard streams.
Status apply_runtime_members(PyConfig& config, const InterpreterConfig& ic) {
  write(config.site_import, ic.site_import);
  write_level(config.bytes_warning, ic.bytes_warning);
  write(config.inspect, ic.inspect);
  write(config.interactive, ic.interactive);
  write_level(config.optimization_level, ic.optimization_level);
  write(config.parser_debug, ic.parser_debug);
  write(config.write_bytecode, ic.write_bytecode);
  write(config.verbose, ic.verbose);
  write(config.quiet, ic.quiet);
  write(config.user_site_directory, ic.user_site_directory);
  write(config.configure_c_stdio, ic.configure_c_stdio);
  write(config.buffered_stdio, ic.buffered_stdio);
  if (auto s =
          set_text(config, &config.stdio_encoding, ic.stdio_encoding, "setting stdio_encoding");
      !s)
    return s;
  if (auto s = set_text(config, &config.stdio_errors, ic.stdio_errors, "setting stdio_errors"); !s)
    return s;
  // legacy_windows_stdio exists in PyConfig only on Windows; Linux has no
  // legacy console to fall back to, so the member is not written here.
  if (ic.check_hash_pycs_mode) {
    if (auto s = set_config_bytes_string(config, &config.check_hash_pycs_mode,
                                         check_hash_pycs_text(*ic.check_hash_pycs_mode),
                                         "setting check_hash_pycs_mode");
        !s)
      return s;
  }
  write(config.pathconfig_warnings, ic.pathconfig_warnings);
  return set_text(config, &config.pythonpath_env, ic.pythonpath_env, "setting pythonpath_env");
}

// Members 38 to 49: where Python lives and what it runs.
Status apply_location_members(PyConfig& config, const InterpreterConfig& ic) {
  if (auto s = set_path(config, &config.home, ic.home, "setting home"); !s) return s;
  if (auto s = set_module_search_paths(config, ic.module_search_paths); !s) return s;
  if (auto s = set_path(config, &config.executable, ic.executable, "setting executable"); !s)
    return s;
  if (auto s =
          set_path(config, &config.base_executable, ic.base_executable, "setting base_executable");
      !s)
    return s;
  if (auto s = set_path(config, &config.prefix, ic.prefix, "setting prefix"); !s) return s;
  if (auto s = set_path(config, &config.base_prefix, ic.base_prefix, "setting base_prefix"); !s)
    return s;
  if (auto s = set_path(config, &config.exec_prefix, ic.exec_prefix, "setting exec_prefix"); !s)
    return s;
  if (auto s = set_path(config, &config.base_exec_prefix, ic.base_exec_prefix,
                        "setting base_exec_prefix");
      !s)
    return s;
  write(config.skip_source_first_line, ic.skip_source_first_line);
  if (auto s = set_text(config, &config.run_command, ic.run_command, "setting run_command"); !s)
    return s;
  if (auto s = set_text(config, &config.run_module, ic.run_module, "setting run_module"); !s)
    return s;
  return set_path(config, &config.run_filename, ic.run_filename, "setting run_filename");
}

} // namespace

void PythonConfig::Clear::operator()(PyConfig* config) const {
  PyConfig_Clear(config);
  std::default_delete<PyConfig>()(config);
}

// Value-initialised, i.e. zero-filled, as the profile initialisers expect.
PythonConfig::PythonConfig() : config_(std::make_unique<PyConfig>().release()) {}

PyPreConfig build_preinit_config(const LaunchConfig& launch) {
  const InterpreterConfig& ic = launch.interpreter_config;
  PyPreConfig pre{};
  if (ic.base_config == BaseProfile::Isolated) {
    PyPreConfig_InitIsolatedConfig(&pre);
  } else {
    PyPreConfig_InitPythonConfig(&pre);
  }
  write(pre.parse_argv, ic.parse_argv);
  write(pre.isolated, ic.isolated);
  write(pre.use_environment, ic.use_environment);
  write(pre.configure_locale, ic.configure_locale);
  write_level(pre.coerce_c_locale, ic.coerce_c_locale);
  write(pre.coerce_c_locale_warn, ic.coerce_c_locale_warn);
  // legacy_windows_fs_encoding exists in PyPreConfig only on Windows (the
  // "mbcs" file-system encoding); Linux builds have no such member to write.
  write(pre.utf8_mode, ic.utf8_mode);
  write(pre.dev_mode, ic.dev_mode);
  write_level(pre.allocator, ic.allocator);
  return pre;
}

Result<PythonConfig> apply_interpreter_config(const InterpreterConfig& ic) {
  PythonConfig holder;
  PyConfig& config = holder.get();
  if (ic.base_config == BaseProfile::Isolated) {
    PyConfig_InitIsolatedConfig(&config);
  } else {
    PyConfig_InitPythonConfig(&config);
  }
  if (auto s = apply_early_members(config, ic); !s) return std::unexpected(s.error());
  if (auto s = apply_runtime_members(config, ic); !s) return std::unexpected(s.error());
  if (auto s = apply_location_members(config, ic); !s) return std::unexpected(s.error());
  return holder;
}

Result<PythonConfig> build_core_config(const LaunchConfig& launch) {
  auto holder = apply_interpreter_config(launch.interpreter_config);
  if (!holder) return holder;
  PyConfig& config = holder->get();
  if (launch.argv) {
    if (auto s = set_config_argv(config, *launch.argv, "setting argv"); !s)
      return std::unexpected(s.error());
  }
  if (!launch.exe) return fail("current executable not set; must call ensure_origin() 1st");
  if (!launch.origin) return fail("origin not set; must call ensure_origin() 1st");
  if (launch.default_program_name_and_home) {
    if (!launch.interpreter_config.program_name) {
      if (auto s = set_config_path_string(config, &config.program_name, *launch.exe,
                                          "setting program_name");
          !s)
        return std::unexpected(s.error());
    }
    if (!launch.interpreter_config.home) {
      if (auto s = set_config_path_string(config, &config.home, *launch.origin, "setting home"); !s)
        return std::unexpected(s.error());
    }
  }
  return holder;
}

Status set_config_bytes_string(PyConfig& config, wchar_t** member, std::string_view text,
                               std::string_view step) {
  if (auto nul = require_no_nul(text, step); !nul) return nul;
  const std::string c_text(text);
  return check(PyConfig_SetBytesString(&config, member, c_text.c_str()), step);
}

Status set_config_path_string(PyConfig& config, wchar_t** member, const Path& path,
                              std::string_view step) {
  auto wide = decode_path(path, step);
  if (!wide) return std::unexpected(wide.error());
  return check(PyConfig_SetString(&config, member, wide->get()), step);
}

Status append_config_wide_string(PyWideStringList& list, std::string_view text,
                                 std::string_view step) {
  if (text.find('\0') != std::string_view::npos) {
    return fail("unable to convert value to C string");
  }
  const std::string c_text(text);
  DecodedText wide(Py_DecodeLocale(c_text.c_str(), nullptr));
  if (!wide) return fail(during(step, "unable to decode value"));
  return check(PyWideStringList_Append(&list, wide.get()), step);
}

Status set_config_argv(PyConfig& config, std::span<const OsString> argv, std::string_view step) {
  std::vector<char*> pointers;
  pointers.reserve(argv.size() + 1);
  for (const OsString& argument : argv) {
    if (auto nul = require_no_nul(argument, step); !nul) return nul;
    // CPython copies the bytes and never writes through these pointers.
    pointers.push_back(const_cast<char*>(argument.c_str()));
  }
  pointers.push_back(nullptr);
  // On Linux an argument is bytes; CPython's own decoder for command lines
  // (surrogateescape) keeps every byte, so the list arrives unchanged.
  return check(
      PyConfig_SetBytesArgv(&config, static_cast<Py_ssize_t>(argv.size()), pointers.data()), step);
}

} // namespace vivireve
