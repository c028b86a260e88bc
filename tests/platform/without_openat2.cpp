// Runs a program with openat2 refused by the kernel:
//   vivireve_without_openat2 ENOSYS|EPERM PROGRAM [ARGUMENTS...]
// The filter stays with the program and every child it starts.
#include "platform/openat2_refusal.h"

#include <cstdio>

#include <unistd.h>

int main(int argc, char** argv) {
  const auto error = argc >= 3 ? vivireve::testing::refusal_by_name(argv[1]) : std::nullopt;
  if (!error) {
    std::fprintf(stderr, "usage: %s ENOSYS|EPERM PROGRAM [ARGUMENTS...]\n", argv[0]);
    return 2;
  }
  if (!vivireve::testing::refuse_openat2(*error)) {
    std::perror("installing the seccomp filter");
    return 125;
  }
  execvp(argv[2], argv + 2);
  std::perror(argv[2]);
  return 127;
}
