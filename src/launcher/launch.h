// The launcher's last word: construct the interpreter, run it, end the process.
#pragma once

#include "embed/launch_config.h"

namespace vivireve {

// Gives each closed standard descriptor (0-2) /dev/null, then constructs an
// interpreter from `config` and runs it; returns the exit status. A
// construction failure is written to standard error as
// "error instantiating embedded Python interpreter: <message>" and gives 1.
int launch(LaunchConfig config);

// The CPython standard library folders of the build machine's interpreter
// ("lib/pythonX.Y" and its "lib-dynload"). A build without a packed standard
// library finds it there.
std::vector<Path> build_stdlib_folders();

} // namespace vivireve
