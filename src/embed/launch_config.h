// The host's one configuration record, filled in code by the launcher.
//
// `LaunchConfig` holds the host's own switches; its `interpreter_config`
// mirrors CPython's PyPreConfig and PyConfig member by member. Every
// `InterpreterConfig` member starts unset, and unset leaves CPython's value of
// the chosen profile alone.
#pragma once

#include "embed/allocator_backend.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

extern "C" {
struct _object;
}

namespace vivireve {

using Path = std::filesystem::path;
using OptionalPath = std::optional<Path>;
using OptionalText = std::optional<std::string>;

// A command-line argument in the platform's native form. On Linux an argument
// is a byte string that need not be valid UTF-8; it is kept as those bytes.
using OsString = std::string;

// Unset, false or true. Unset leaves CPython's profile value alone.
using Tristate = std::optional<bool>;

enum class BaseProfile { Isolated, Python };

// CPython's allocator names, valued as CPython numbers them.
enum class PyAllocatorName : int {
  NotSet = 0,
  Default = 1,
  Debug = 2,
  Malloc = 3,
  MallocDebug = 4,
  Pymalloc = 5,
  PymallocDebug = 6,
};

enum class CoerceCLocale : int { LcCtype = 1, C = 2 };
enum class CheckHashPycsMode { Default, Never, Always };

struct InterpreterConfig {
  BaseProfile base_config = BaseProfile::Isolated;

  // PyPreConfig members (some also set the PyConfig member of the same name).
  std::optional<PyAllocatorName> allocator;
  Tristate configure_locale;
  std::optional<CoerceCLocale> coerce_c_locale;
  Tristate coerce_c_locale_warn;
  Tristate dev_mode;
  Tristate isolated;
  Tristate legacy_windows_fs_encoding;
  Tristate parse_argv;
  Tristate use_environment;
  Tristate utf8_mode;

  // PyConfig members.
  std::optional<std::vector<OsString>> argv;
  OptionalPath base_exec_prefix;
  OptionalPath base_executable;
  OptionalPath base_prefix;
  OptionalPath exec_prefix;
  OptionalPath executable;
  OptionalPath home;
  OptionalPath prefix;
  OptionalPath program_name;
  OptionalPath pycache_prefix;
  OptionalPath run_filename;
  OptionalText filesystem_encoding;
  OptionalText filesystem_errors;
  OptionalText pythonpath_env;
  OptionalText run_command;
  OptionalText run_module;
  OptionalText stdio_encoding;
  OptionalText stdio_errors;
  std::optional<std::vector<Path>> module_search_paths;
  std::optional<std::vector<std::string>> warnoptions;
  std::optional<std::vector<std::string>> xoptions;
  std::optional<std::uint32_t> hash_seed;
  std::optional<int> bytes_warning; // 0, 1 or 2
  std::optional<CheckHashPycsMode> check_hash_pycs_mode;
  std::optional<int> optimization_level; // 0, 1 or 2
  Tristate buffered_stdio;
  Tristate configure_c_stdio;
  Tristate dump_refs;
  Tristate faulthandler;
  Tristate import_time;
  Tristate inspect;
  Tristate install_signal_handlers;
  Tristate interactive;
  Tristate legacy_windows_stdio;
  Tristate malloc_stats;
  Tristate parser_debug;
  Tristate pathconfig_warnings;
  Tristate quiet;
  Tristate show_ref_count;
  Tristate site_import;
  Tristate skip_source_first_line;
  Tristate tracemalloc;
  Tristate user_site_directory;
  Tristate verbose;
  Tristate write_bytecode;
};

// A packed resources blob held in memory; the caller keeps the bytes valid for
// the life of the process.
struct InMemoryResources {
  std::span<const std::byte> data;
  // The bytes are read-only data of a file mapping whose pages are never
  // written (the executable's own): the importer gives their pages back once
  // it has read them, and they are read again from the file when needed.
  // Never set for memory of another kind, which would lose its contents.
  bool file_backed = false;
};

// A packed resources blob in a file, mapped read-only while it is indexed.
struct ResourcesFile {
  Path path;
};

using ResourcesSource = std::variant<InMemoryResources, ResourcesFile>;

using PyModuleInitFunction = _object* (*)();

struct BuiltinModuleEntry {
  std::string name;
  PyModuleInitFunction init;
};

enum class StartMethod { None, Fork, Forkserver, Spawn, Auto };

// The method's text name: "none", "fork", "forkserver", "spawn" or "auto".
std::string start_method_name(StartMethod method);

// How TERMINFO_DIRS is set: computed, left alone, or a fixed text.
struct TerminfoDynamic {};
struct TerminfoNone {};
struct TerminfoStatic {
  std::string value;
};
using TerminfoPolicy = std::variant<TerminfoDynamic, TerminfoNone, TerminfoStatic>;

struct LaunchConfig {
  OptionalPath exe;
  OptionalPath origin;
  InterpreterConfig interpreter_config;

  AllocatorBackend custom_allocator = AllocatorBackend::Default;
  bool install_for_raw_domain = false;
  bool install_for_mem_domain = false;
  bool install_for_obj_domain = false;
  bool install_as_arena_allocator = false;
  bool install_debug_hooks = false;

  bool default_program_name_and_home = false;
  bool enable_vivireve_deredizi = false;
  bool keep_external_importers = false;
  std::vector<ResourcesSource> resource_sources;
  std::optional<std::vector<BuiltinModuleEntry>> added_builtin_modules;
  std::optional<std::vector<OsString>> argv;
  bool set_sys_argvb = false;
  bool dispatch_multiprocessing_child = false;
  StartMethod start_method = StartMethod::None;
  bool set_sys_frozen = false;
  bool set_sys_meipass = false;
  TerminfoPolicy terminfo_mode = TerminfoNone{};
  OptionalPath tcl_library_dir;
  OptionalText loaded_modules_dir_env_var;
};

} // namespace vivireve
