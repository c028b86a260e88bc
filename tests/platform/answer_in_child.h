// Runs work that may crash or hang in a forked child and brings back its
// answer, so that a fault fails one test instead of ending the run.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vivireve::testing {

// `work`'s answer, computed in a forked child; the child is killed once it
// has been silent for a minute. A child that crashes or fails answers with
// how it ended and what it wrote before.
inline std::string answer_in_child(const std::function<std::string()>& work) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(ends[0]);
    ::close(ends[1]);
    return "no child";
  }
  if (child == 0) {
    ::close(ends[0]);
    const std::string answer = work();
    for (std::size_t written = 0; written < answer.size();) {
      const ssize_t count = ::write(ends[1], answer.data() + written, answer.size() - written);
      if (count <= 0) ::_exit(1);
      written += static_cast<std::size_t>(count);
    }
    ::_exit(0);
  }
  ::close(ends[1]);
  std::string answer;
  pollfd waiting{ends[0], POLLIN, 0};
  char chunk[4096];
  while (::poll(&waiting, 1, 60'000) > 0) {
    const ssize_t count = ::read(ends[0], chunk, sizeof chunk);
    if (count <= 0) break;
    answer.append(chunk, static_cast<std::size_t>(count));
  }
  ::close(ends[0]);
  ::kill(child, SIGKILL); // gone already unless it hangs
  int status = 0;
  ::waitpid(child, &status, 0);
  if (WIFSIGNALED(status)) {
    return "the child ended by signal " + std::to_string(WTERMSIG(status)) + ": " + answer;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the child failed: " + answer;
  return answer;
}

} // namespace vivireve::testing
