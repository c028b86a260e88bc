// The first-stage host: the build runs the product pipeline in it, so that
// the pipeline packs the product with this system's own scanner, collector
// and finder (the module `vivireve_deredizi`).
//
//   vivireve_first_stage SCRIPT [ARGUMENTS...]
//
// The interpreter is isolated; its standard library comes from the build
// machine's folders, and CPython parses the command line as `python` would.
#include "embed/launch_config.h"
#include "launcher/launch.h"

namespace {

using namespace vivireve;

LaunchConfig first_stage_config() {
  LaunchConfig config;
  config.interpreter_config.base_config = BaseProfile::Isolated;
  config.interpreter_config.parse_argv = true;
  config.interpreter_config.module_search_paths = build_stdlib_folders();
  config.default_program_name_and_home = true;
  config.enable_vivireve_deredizi = true;
  config.keep_external_importers = true;
  config.terminfo_mode = TerminfoNone{};
  return config;
}

} // namespace

int main() {
  return vivireve::launch(first_stage_config());
}
