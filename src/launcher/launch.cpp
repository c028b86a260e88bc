#include "launcher/launch.h"

#include "embed/interpreter.h"
#include "platform/file_descriptor.h"
#include "support/fatal.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace vivireve {
namespace {

// A process started with any of descriptors 0-2 closed would give that number
// to the next file it opens (the log, a socket), and every child would then
// inherit that file as a standard stream. Each closed one gets /dev/null,
// before anything else is opened; without /dev/null they stay closed.
void fill_closed_standard_descriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // Inherited by children on purpose: no O_CLOEXEC.
    platform::FileDescriptor null(::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY));
    if (!null) return;
    if (null.get() == fd) {
      (void)null.release();
    } else if (::dup2(null.get(), fd) != fd) {
      return;
    }
  }
}

} // namespace

int launch(LaunchConfig config) {
  fill_closed_standard_descriptors();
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
