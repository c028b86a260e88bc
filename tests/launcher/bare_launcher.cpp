// A launcher without packed resources, for the tests of copied launchers:
// modules come from "lib" beside it and the build machine's standard library.
#include "embed/launch_config.h"
#include "launcher/launch.h"

namespace {

using namespace vivireve;

// The application's configuration without its packed resources: modules come
// from the "lib" folder beside the executable and from the standard library of
// the interpreter this build embeds.
LaunchConfig minimal_launch_config() {
  LaunchConfig config;
  config.exe = std::nullopt;
  config.origin = std::nullopt;
  config.interpreter_config.base_config = BaseProfile::Isolated;
  config.interpreter_config.configure_locale = true;
  std::vector<Path> search_paths{Path("$ORIGIN/lib")};
  for (Path& folder : build_stdlib_folders())
    search_paths.push_back(std::move(folder));
  config.interpreter_config.module_search_paths = std::move(search_paths);
  config.interpreter_config.run_module = "portwick";
  config.custom_allocator = AllocatorBackend::Default;
  config.install_for_raw_domain = true;
  config.install_for_mem_domain = false;
  config.install_for_obj_domain = false;
  config.install_as_arena_allocator = false;
  config.install_debug_hooks = false;
  config.default_program_name_and_home = true;
  config.enable_vivireve_deredizi = false;
  config.keep_external_importers = true;
  config.resource_sources = {};
  config.added_builtin_modules = std::nullopt;
  config.argv = std::nullopt;
  config.set_sys_argvb = false;
  config.dispatch_multiprocessing_child = true;
  config.start_method = StartMethod::Auto;
  config.set_sys_frozen = true;
  config.set_sys_meipass = true;
  config.terminfo_mode = TerminfoDynamic{};
  config.tcl_library_dir = std::nullopt;
  config.loaded_modules_dir_env_var = std::nullopt;
  return config;
}

} // namespace

int main() {
  return vivireve::launch(minimal_launch_config());
}
