// A host for tests: constructs an embedded interpreter from a configuration
// chosen on the command line and runs it, so that Python-level tests run
// inside the embedded interpreter.
//
//   vivireve_test_host [options] [-- program arguments...]
//
// The interpreter's argument list is this program's path followed by the
// arguments after "--". Started as "<host> --multiprocessing-fork ...", as
// multiprocessing starts its children, the host takes the default
// configuration and the process's own arguments.
//
// Besides the product's modules, the host can add built-in modules of its own
// and the binding layer's test-only module; it is never shipped.
#include "embed/launch_config.h"
#include "importer/module.h"
#include "launcher/launch.h"
#include "pe_loader/kernel_layer.h"
#include "platform/filesystem.h"
#include "support/fatal.h"
#include "testing_module.h"

#include <Python.h>
#include <dlfcn.h>

#include <charconv>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace vivireve;

constexpr const char* kUsage = R"(options:
  --profile isolated|python   CPython profile (isolated)
  --search-path PATH          module search path, repeatable; "$ORIGIN" allowed
  --no-stdlib                 leave the build's standard library off the search path
  --run-module NAME | --run-file PATH | --run-command CODE
  --exe PATH | --origin PATH | --program-name PATH | --home PATH
  --no-default-program-name-and-home
  --parse-argv                let CPython parse the arguments
  --interpreter-argv          hand the arguments over as interpreter_config.argv
  --allocator NAME            default, tracking, jemalloc, mimalloc, snmalloc
  --py-allocator NAME         CPython's own allocator, named as PYTHONMALLOC names it
  --install LIST              comma list of raw, mem, obj, arena, debug
  --no-dispatch | --no-frozen | --no-meipass | --argvb
  --loaded-modules-env NAME   variable naming the loaded-modules folder
  --stdio-encoding NAME | --xoption TEXT | --warnoption TEXT
  --terminfo none|dynamic|static:TEXT | --tcl-library PATH
  --builtin NAME              add a built-in module, repeatable: _vivireve_host_probe,
                              vivireve_deredizi, _vivireve_binding_testing
  --repeat N                  construct and run N times in this process
  --importer                  install the in-memory importer
  --resources FILE            a packed resources file, mapped (repeatable)
  --resources-in-memory FILE  a packed resources file, read into memory (repeatable)
  --start-method NAME         none, fork, forkserver, spawn or auto
  --optimize 0|1|2            optimisation level (sys.flags.optimize)
  --no-site                   do not import site
  --prune-importers           remove importers other than ours and CPython's own
  --dll-python NAME           DLL images loaded from memory that import NAME get this
                              interpreter's symbols
)";

PyModuleDef probe_module = {PyModuleDef_HEAD_INIT,
                            "_vivireve_host_probe",
                            nullptr,
                            -1,
                            nullptr,
                            nullptr,
                            nullptr,
                            nullptr,
                            nullptr};

PyObject* init_probe_module() {
  return PyModule_Create(&probe_module);
}

// A symbol of this process, for DLL images that import CPython by a library name.
void* interpreter_symbol(const char* name, void*) {
  return vivireve::win::is_ordinal(name) ? nullptr : dlsym(RTLD_DEFAULT, name);
}

template <class Value>
std::optional<Value> find_named(const std::map<std::string_view, Value>& table,
                                std::string_view name) {
  auto found = table.find(name);
  if (found == table.end()) return std::nullopt;
  return found->second;
}

// The modules --builtin can add, with their init functions.
std::optional<PyModuleInitFunction> builtin_named(std::string_view name) {
  static const std::map<std::string_view, PyModuleInitFunction> modules = {
      {"_vivireve_host_probe", init_probe_module},
      {"vivireve_deredizi", PyInit_vivireve_deredizi},
      {"_vivireve_binding_testing", PyInit__vivireve_binding_testing},
      {"_vivireve_capi_testing", PyInit__vivireve_capi_testing}};
  return find_named(modules, name);
}

LaunchConfig default_config() {
  LaunchConfig config;
  config.interpreter_config.base_config = BaseProfile::Isolated;
  config.default_program_name_and_home = true;
  config.keep_external_importers = true;
  config.dispatch_multiprocessing_child = true;
  config.set_sys_frozen = true;
  config.set_sys_meipass = true;
  config.terminfo_mode = TerminfoNone{};
  config.interpreter_config.module_search_paths = build_stdlib_folders();
  return config;
}

struct HostOptions {
  LaunchConfig config = default_config();
  std::vector<Path> search_paths;
  bool with_stdlib = true;
  bool interpreter_argv = false;
  int repeat = 1;
};

std::optional<AllocatorBackend> backend_named(std::string_view name) {
  static const std::map<std::string_view, AllocatorBackend> names = {
      {"default", AllocatorBackend::Default},
      {"tracking", AllocatorBackend::Tracking},
      {"jemalloc", AllocatorBackend::Jemalloc},
      {"mimalloc", AllocatorBackend::Mimalloc},
      {"snmalloc", AllocatorBackend::Snmalloc}};
  return find_named(names, name);
}

// Plain malloc ("malloc") lets the address sanitizer see every Python object.
std::optional<PyAllocatorName> py_allocator_named(std::string_view name) {
  static const std::map<std::string_view, PyAllocatorName> names = {
      {"default", PyAllocatorName::Default},   {"debug", PyAllocatorName::Debug},
      {"malloc", PyAllocatorName::Malloc},     {"malloc_debug", PyAllocatorName::MallocDebug},
      {"pymalloc", PyAllocatorName::Pymalloc}, {"pymalloc_debug", PyAllocatorName::PymallocDebug}};
  return find_named(names, name);
}

bool apply_install_list(LaunchConfig& config, const std::string& list) {
  std::stringstream items(list);
  for (std::string item; std::getline(items, item, ',');) {
    if (item == "raw")
      config.install_for_raw_domain = true;
    else if (item == "mem")
      config.install_for_mem_domain = true;
    else if (item == "obj")
      config.install_for_obj_domain = true;
    else if (item == "arena")
      config.install_as_arena_allocator = true;
    else if (item == "debug")
      config.install_debug_hooks = true;
    else
      return false;
  }
  return true;
}

bool apply_terminfo(LaunchConfig& config, std::string_view mode) {
  if (mode == "none")
    config.terminfo_mode = TerminfoNone{};
  else if (mode == "dynamic")
    config.terminfo_mode = TerminfoDynamic{};
  else if (mode.starts_with("static:"))
    config.terminfo_mode = TerminfoStatic{std::string(mode.substr(7))};
  else
    return false;
  return true;
}

// A whole file, kept for the life of the process: in-memory resources must
// outlive the interpreter.
std::optional<std::span<const std::byte>> read_whole_file(const std::string& path) {
  static std::deque<std::string> kept; // a deque never moves its elements
  auto data = platform::read_file_bytes(path);
  if (!data) return std::nullopt;
  kept.push_back(std::move(*data));
  return std::as_bytes(std::span(kept.back()));
}

using ValueOption = std::function<bool(HostOptions&, const std::string&)>;
using FlagOption = std::function<void(HostOptions&)>;

// An option whose value goes into one field of the launch configuration.
template <class Field> ValueOption store(Field LaunchConfig::*field) {
  return [field](HostOptions& o, const std::string& v) {
    o.config.*field = v;
    return true;
  };
}

// The same for a field of its interpreter configuration.
template <class Field> ValueOption store(Field InterpreterConfig::*field) {
  return [field](HostOptions& o, const std::string& v) {
    o.config.interpreter_config.*field = v;
    return true;
  };
}

// An option that may repeat, each value appended to a list.
ValueOption append(std::optional<std::vector<std::string>> InterpreterConfig::*list) {
  return [list](HostOptions& o, const std::string& v) {
    auto& values = o.config.interpreter_config.*list;
    if (!values) values.emplace();
    values->push_back(v);
    return true;
  };
}

std::optional<StartMethod> start_method_named(std::string_view name) {
  for (StartMethod method : {StartMethod::None, StartMethod::Fork, StartMethod::Forkserver,
                             StartMethod::Spawn, StartMethod::Auto}) {
    if (start_method_name(method) == name) return method;
  }
  return std::nullopt;
}

const std::map<std::string_view, ValueOption>& value_options() {
  static const std::map<std::string_view, ValueOption> options = {
      {"--profile",
       [](HostOptions& o, const std::string& v) {
         if (v != "isolated" && v != "python") return false;
         o.config.interpreter_config.base_config =
             v == "python" ? BaseProfile::Python : BaseProfile::Isolated;
         return true;
       }},
      {"--search-path",
       [](HostOptions& o, const std::string& v) {
         o.search_paths.emplace_back(v);
         return true;
       }},
      {"--run-module", store(&InterpreterConfig::run_module)},
      {"--run-file", store(&InterpreterConfig::run_filename)},
      {"--run-command", store(&InterpreterConfig::run_command)},
      {"--exe", store(&LaunchConfig::exe)},
      {"--origin", store(&LaunchConfig::origin)},
      {"--program-name", store(&InterpreterConfig::program_name)},
      {"--home", store(&InterpreterConfig::home)},
      {"--allocator",
       [](HostOptions& o, const std::string& v) {
         auto backend = backend_named(v);
         if (backend) o.config.custom_allocator = *backend;
         return backend.has_value();
       }},
      {"--py-allocator",
       [](HostOptions& o, const std::string& v) {
         auto allocator = py_allocator_named(v);
         if (allocator) o.config.interpreter_config.allocator = *allocator;
         return allocator.has_value();
       }},
      {"--builtin",
       [](HostOptions& o, const std::string& v) {
         auto init = builtin_named(v);
         if (!init) return false;
         auto& added = o.config.added_builtin_modules;
         if (!added) added.emplace();
         added->push_back({v, *init});
         return true;
       }},
      {"--install",
       [](HostOptions& o, const std::string& v) { return apply_install_list(o.config, v); }},
      {"--dll-python",
       [](HostOptions&, const std::string& v) {
         return win::register_system_library(v.c_str(), interpreter_symbol, nullptr);
       }},
      {"--loaded-modules-env", store(&LaunchConfig::loaded_modules_dir_env_var)},
      {"--stdio-encoding", store(&InterpreterConfig::stdio_encoding)},
      {"--xoption", append(&InterpreterConfig::xoptions)},
      {"--warnoption", append(&InterpreterConfig::warnoptions)},
      {"--terminfo",
       [](HostOptions& o, const std::string& v) { return apply_terminfo(o.config, v); }},
      {"--tcl-library", store(&LaunchConfig::tcl_library_dir)},
      {"--resources",
       [](HostOptions& o, const std::string& v) {
         o.config.resource_sources.emplace_back(ResourcesFile{v});
         return true;
       }},
      {"--resources-in-memory",
       [](HostOptions& o, const std::string& v) {
         auto data = read_whole_file(v);
         if (!data) return false;
         o.config.resource_sources.emplace_back(InMemoryResources{*data});
         return true;
       }},
      {"--start-method",
       [](HostOptions& o, const std::string& v) {
         auto method = start_method_named(v);
         if (method) o.config.start_method = *method;
         return method.has_value();
       }},
      {"--optimize",
       [](HostOptions& o, const std::string& v) {
         if (v != "0" && v != "1" && v != "2") return false;
         o.config.interpreter_config.optimization_level = v[0] - '0';
         return true;
       }},
      {"--repeat",
       [](HostOptions& o, const std::string& v) {
         auto [end, error] = std::from_chars(v.data(), v.data() + v.size(), o.repeat);
         return error == std::errc() && end == v.data() + v.size() && o.repeat > 0;
       }},
  };
  return options;
}

const std::map<std::string_view, FlagOption>& flag_options() {
  static const std::map<std::string_view, FlagOption> options = {
      {"--no-stdlib", [](HostOptions& o) { o.with_stdlib = false; }},
      {"--no-default-program-name-and-home",
       [](HostOptions& o) { o.config.default_program_name_and_home = false; }},
      {"--parse-argv", [](HostOptions& o) { o.config.interpreter_config.parse_argv = true; }},
      {"--interpreter-argv", [](HostOptions& o) { o.interpreter_argv = true; }},
      {"--no-dispatch", [](HostOptions& o) { o.config.dispatch_multiprocessing_child = false; }},
      {"--no-frozen", [](HostOptions& o) { o.config.set_sys_frozen = false; }},
      {"--no-meipass", [](HostOptions& o) { o.config.set_sys_meipass = false; }},
      {"--argvb", [](HostOptions& o) { o.config.set_sys_argvb = true; }},
      {"--importer", [](HostOptions& o) { o.config.enable_vivireve_deredizi = true; }},
      {"--no-site", [](HostOptions& o) { o.config.interpreter_config.site_import = false; }},
      {"--prune-importers", [](HostOptions& o) { o.config.keep_external_importers = false; }},
  };
  return options;
}

std::optional<HostOptions> parse_options(int argc, char** argv) {
  HostOptions options;
  std::vector<OsString> program_arguments{argv[0]};
  int i = 1;
  for (; i < argc; ++i) {
    const std::string_view option = argv[i];
    if (option == "--") break;
    if (auto flag = flag_options().find(option); flag != flag_options().end()) {
      flag->second(options);
    } else if (auto value = value_options().find(option);
               value != value_options().end() && i + 1 < argc) {
      if (!value->second(options, argv[++i])) {
        write_to_stderr("bad value for " + std::string(option) + ": " + argv[i] + '\n');
        return std::nullopt;
      }
    } else {
      write_to_stderr("unknown option or missing value: " + std::string(option) + '\n' + kUsage);
      return std::nullopt;
    }
  }
  for (++i; i < argc; ++i)
    program_arguments.emplace_back(argv[i]);

  std::vector<Path> search_paths = std::move(options.search_paths);
  if (options.with_stdlib) {
    for (Path& folder : build_stdlib_folders())
      search_paths.push_back(std::move(folder));
  }
  options.config.interpreter_config.module_search_paths = std::move(search_paths);
  if (options.interpreter_argv) {
    options.config.interpreter_config.argv = std::move(program_arguments);
  } else {
    options.config.argv = std::move(program_arguments);
  }
  return options;
}

} // namespace

int main(int argc, char** argv) {
  // A multiprocessing child: the parent's options are not on its command line.
  if (argc >= 2 && std::string_view(argv[1]) == "--multiprocessing-fork") {
    return vivireve::launch(default_config());
  }
  auto options = parse_options(argc, argv);
  if (!options) return 2;
  int status = 0;
  for (int round = 0; round < options->repeat; ++round)
    status = vivireve::launch(options->config);
  return status;
}
