#include "platform/child_process.h"

#include "platform/environment.h"
#include "platform/filesystem.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vivireve::platform {
namespace {

using namespace std::chrono_literals;

std::string seconds_text(std::chrono::milliseconds span) {
  const auto count = span.count();
  if (count % 1000 == 0) return std::to_string(count / 1000) + " seconds";
  return std::to_string(count) + " milliseconds";
}

// Blocks SIGPIPE on this thread while a write runs, and takes back a SIGPIPE
// that the write raised, so that a closed pipe is only ever an EPIPE.
class SigpipeBlock {
public:
  SigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    already_pending_ = sigismember(&pending, SIGPIPE) == 1;
    ::pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;
  ~SigpipeBlock() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

  // After EPIPE: drop the signal this write raised (with SIGPIPE ignored there
  // is none). One that was pending before belongs to someone else and stays.
  void take_back_raised() {
    if (already_pending_) return;
    const timespec zero{};
    while (::sigtimedwait(&pipe_, nullptr, &zero) == -1 && errno == EINTR) {
    }
  }

private:
  sigset_t pipe_{};
  sigset_t previous_{};
  bool already_pending_ = false;
};

// Waits until `fd` is ready for `events`; false when the deadline passed.
// With an interrupt check the wait goes in slices, asking it after each slice
// and each interrupting signal.
Result<bool> wait_ready(int fd, short events, const Deadline& deadline) {
  const int slice = static_cast<int>(kInterruptCheckPeriod.count());
  for (;;) {
    const int left = deadline.remaining_ms();
    pollfd entry{fd, events, 0};
    const int ready =
        ::poll(&entry, 1, deadline.interrupt != nullptr ? std::min(left, slice) : left);
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return fail(os_error_text(errno));
    if (deadline.interrupt != nullptr) {
      if (Status go_on = (*deadline.interrupt)(); !go_on) {
        return std::unexpected(std::move(go_on.error()));
      }
    }
    if (ready == 0 && (deadline.interrupt == nullptr || deadline.remaining_ms() == 0)) {
      return false;
    }
  }
}

struct Pipe {
  FileDescriptor read_end;
  FileDescriptor write_end;
};

// Moves a descriptor that landed on 0, 1 or 2 (the host's own standard
// streams were closed) above them: dup2 onto itself would keep close-on-exec.
Result<FileDescriptor> above_standard_streams(FileDescriptor fd) {
  if (fd.get() > STDERR_FILENO) return fd;
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return fail(os_error_text(errno));
  return FileDescriptor(moved);
}

Result<Pipe> make_pipe() {
  std::array<int, 2> fds{};
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) return fail(os_error_text(errno));
  auto read_end = above_standard_streams(FileDescriptor(fds[0]));
  auto write_end = above_standard_streams(FileDescriptor(fds[1]));
  if (!read_end) return std::unexpected(std::move(read_end.error()));
  if (!write_end) return std::unexpected(std::move(write_end.error()));
  return Pipe{std::move(*read_end), std::move(*write_end)};
}

class SpawnActions {
public:
  SpawnActions() { ::posix_spawn_file_actions_init(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  posix_spawn_file_actions_t* get() { return &actions_; }

private:
  posix_spawn_file_actions_t actions_{};
};

class SpawnAttributes {
public:
  SpawnAttributes() { ::posix_spawnattr_init(&attributes_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }
  posix_spawnattr_t* get() { return &attributes_; }

private:
  posix_spawnattr_t attributes_{};
};

bool is_executable_file(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

} // namespace

int Deadline::remaining_ms() const {
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(at - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 1 << 30));
}

// ---------------------------------------------------------------- PipeEnd

Status PipeEnd::set_non_blocking() {
  const int flags = ::fcntl(fd_.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return fail(os_error_text(errno));
  }
  return {};
}

Status PipeEnd::write_all(std::span<const std::uint8_t> bytes, const Deadline& deadline) {
  if (!fd_) return fail(os_error_text(EBADF));
  SigpipeBlock block;
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd_.get(), bytes.data(), bytes.size());
    if (written > 0) {
      bytes = bytes.subspan(static_cast<std::size_t>(written));
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && errno == EPIPE) {
      block.take_back_raised();
      return fail(os_error_text(EPIPE));
    }
    if (written < 0 && errno != EAGAIN) return fail(os_error_text(errno));
    auto ready = wait_ready(fd_.get(), POLLOUT, deadline);
    if (!ready) return std::unexpected(std::move(ready.error()));
    if (!*ready) {
      return fail("the process took no input for " + seconds_text(deadline.span));
    }
  }
  return {};
}

Status PipeEnd::write_all(std::string_view text, const Deadline& deadline) {
  return write_all(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                   deadline);
}

Result<std::size_t> PipeEnd::read_some(std::span<std::uint8_t> into, const Deadline& deadline) {
  if (!fd_) return fail(os_error_text(EBADF));
  if (into.empty()) return 0;
  for (;;) {
    const ssize_t got = ::read(fd_.get(), into.data(), into.size());
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return fail(os_error_text(errno));
    auto ready = wait_ready(fd_.get(), POLLIN, deadline);
    if (!ready) return std::unexpected(std::move(ready.error()));
    if (!*ready) return fail("the process gave no answer within " + seconds_text(deadline.span));
  }
}

// ---------------------------------------------------------------- programs

std::optional<std::filesystem::path> find_program(const std::filesystem::path& program) {
  if (program.native().find('/') != std::string::npos) return program;
  if (program.empty()) return std::nullopt;
  // execvp's search list when PATH is unset.
  const OsString search = get_env("PATH").value_or("/bin:/usr/bin");
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = std::min(search.find(':', start), search.size());
    const std::string folder = search.substr(start, end - start);
    auto candidate = std::filesystem::path(folder.empty() ? "." : folder) / program;
    if (is_executable_file(candidate)) return candidate;
    if (end == search.size()) return std::nullopt;
    start = end + 1;
  }
}

bool is_running_executable(const std::filesystem::path& path) {
  struct stat candidate {};
  struct stat running {};
  return ::stat(path.c_str(), &candidate) == 0 && ::stat("/proc/self/exe", &running) == 0 &&
         candidate.st_dev == running.st_dev && candidate.st_ino == running.st_ino;
}

// ---------------------------------------------------------------- ChildProcess

Result<ChildProcess> ChildProcess::spawn_piped(const std::filesystem::path& program,
                                               const std::vector<std::string>& arguments) {
  const auto resolved = find_program(program);
  if (!resolved) return fail(os_error_text(ENOENT));
  auto to_child = make_pipe();
  if (!to_child) return std::unexpected(std::move(to_child.error()));
  auto from_child = make_pipe();
  if (!from_child) return std::unexpected(std::move(from_child.error()));

  SpawnActions actions;
  SpawnAttributes attributes;
  sigset_t none;
  sigset_t ignored_here;
  sigemptyset(&none);
  sigemptyset(&ignored_here);
  sigaddset(&ignored_here, SIGPIPE);
  sigaddset(&ignored_here, SIGXFSZ);
  if (::posix_spawn_file_actions_adddup2(actions.get(), to_child->read_end.get(), STDIN_FILENO) !=
          0 ||
      ::posix_spawn_file_actions_adddup2(actions.get(), from_child->write_end.get(),
                                         STDOUT_FILENO) != 0 ||
      ::posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                                       POSIX_SPAWN_SETPGROUP) != 0 ||
      ::posix_spawnattr_setpgroup(attributes.get(), 0) != 0 ||
      ::posix_spawnattr_setsigmask(attributes.get(), &none) != 0 ||
      ::posix_spawnattr_setsigdefault(attributes.get(), &ignored_here) != 0) {
    return fail(os_error_text(ENOMEM));
  }

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& argument : arguments)
    argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int spawned =
      ::posix_spawn(&pid, resolved->c_str(), actions.get(), attributes.get(), argv.data(), environ);
  if (spawned != 0) return fail(os_error_text(spawned));

  // The child's ends now live in the child only.
  to_child->read_end.reset();
  from_child->write_end.reset();
  ChildProcess child(pid, PipeEnd(std::move(to_child->write_end)),
                     PipeEnd(std::move(from_child->read_end)));
  if (auto done = child.input_.set_non_blocking(); !done) return std::unexpected(done.error());
  if (auto done = child.output_.set_non_blocking(); !done) return std::unexpected(done.error());
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), input_(std::move(other.input_)),
      output_(std::move(other.output_)) {}

ChildProcess::~ChildProcess() {
  if (!reaped()) {
    if (auto done = finish(kReleaseGrace); !done) ignore(done.error(), "nothing left to wait for");
  }
}

Result<bool> ChildProcess::has_ended() const {
  siginfo_t info{};
  // WNOWAIT leaves the child a zombie, whose id still names its group.
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
    return info.si_pid == pid_;
  }
  if (errno == EINTR) return false;
  // Reaped already, by a SIGCHLD that is ignored: it has ended.
  if (errno == ECHILD) return true;
  return fail(os_error_text(errno));
}

Result<int> ChildProcess::reap_ended() {
  // Killed before the leader is reaped, so that the id cannot have been
  // given to another group. A child reaped already (an ignored SIGCHLD) may
  // have had its id reused: nothing is killed then.
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
      info.si_pid == pid_) {
    ::kill(-pid_, SIGKILL);
  }
  for (;;) {
    int status = 0;
    const pid_t waited = ::waitpid(pid_, &status, 0);
    if (waited == pid_) {
      pid_ = -1;
      return status;
    }
    if (waited < 0 && errno == ECHILD) {
      pid_ = -1;
      return 0;
    }
    if (waited < 0 && errno != EINTR) {
      const int code = errno;
      pid_ = -1;
      return fail(os_error_text(code));
    }
  }
}

Result<std::optional<int>> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
  if (reaped()) return std::optional<int>(0);
  const auto end = std::chrono::steady_clock::now() + timeout;
  auto pause = 1ms;
  for (;;) {
    auto ended = has_ended();
    if (!ended) return std::unexpected(std::move(ended.error()));
    if (*ended) {
      auto status = reap_ended();
      if (!status) return std::unexpected(std::move(status.error()));
      return std::optional<int>(*status);
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return std::optional<int>();
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(pause, end - now));
    pause = std::min(pause * 2, 25ms);
  }
}

Status ChildProcess::finish(std::chrono::milliseconds grace) {
  input_.close();
  output_.close();
  if (reaped()) return {};
  auto ended = wait_for(grace);
  if (ended && *ended) return {};
  // The whole group: a wrapper's children would outlive a kill of the
  // wrapper alone.
  ::kill(-pid_, SIGKILL);
  auto status = reap_ended();
  if (!status) return std::unexpected(std::move(status.error()));
  return {};
}

} // namespace vivireve::platform
