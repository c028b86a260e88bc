#include "launcher/launch.h"

#include "embed/interpreter.h"
#include "support/fatal.h"

namespace vivireve {

int launch(LaunchConfig config) {
  auto interpreter = EmbeddedInterpreter::create(std::move(config));
  if (!interpreter) {
    write_to_stderr(
        "error instantiating embedded Python interpreter: " + interpreter.error().message() + '\n');
    return 1;
  }
  return std::move(*interpreter).run();
}

std::vector<Path> build_stdlib_folders() {
  return {Path(VIVIREVE_BUILD_STDLIB_DIR), Path(VIVIREVE_BUILD_STDLIB_DYNLOAD_DIR)};
}

} // namespace vivireve
