// Child processes driven over pipes.
//
// The host keeps its ends of the pipes close-on-exec and non-blocking, so no
// other child inherits them and every transfer waits at most until a deadline:
// a child that stops answering costs a time-out, never a hang. A write to a
// child that has gone away is the error EPIPE, never a SIGPIPE that would end
// the host, whatever the signal's disposition. Every child leads a process
// group of its own and is reaped: one that is still running when its owner
// lets go is given a moment to end on its own and is then killed, with
// whatever else runs in its group (a wrapper's own children).
#pragma once

#include "platform/file_descriptor.h"
#include "support/error.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <sys/types.h>

namespace vivireve::platform {

// Asked while a transfer waits, after every signal that interrupts the wait
// and at least every `kInterruptCheckPeriod`: an error ends the wait with that
// error. The caller's own signal handling runs here (a Ctrl-C must not wait
// for the child).
using InterruptCheck = std::function<Status()>;
inline constexpr std::chrono::milliseconds kInterruptCheckPeriod{50};

// A point in time after which a transfer gives up, with the span it was set
// from for the message, and what the wait asks on its way (if anything; it
// must outlive the deadline).
struct Deadline {
  std::chrono::steady_clock::time_point at;
  std::chrono::milliseconds span;
  const InterruptCheck* interrupt = nullptr;

  static Deadline after(std::chrono::milliseconds span, const InterruptCheck* interrupt = nullptr) {
    return {std::chrono::steady_clock::now() + span, span, interrupt};
  }
  // Milliseconds left, for poll(2); 0 once passed.
  int remaining_ms() const;
};

// The host's end of a pipe to or from a child.
class PipeEnd {
public:
  PipeEnd() = default;
  explicit PipeEnd(FileDescriptor fd) : fd_(std::move(fd)) {}

  bool is_open() const { return static_cast<bool>(fd_); }
  void close() { fd_.reset(); }

  // Writes every byte, or fails: EPIPE when the reader went away, a time-out
  // when it stops taking input.
  Status write_all(std::span<const std::uint8_t> bytes, const Deadline& deadline);
  Status write_all(std::string_view text, const Deadline& deadline);
  // Reads at least one byte into `into`; 0 only at the end of the stream.
  Result<std::size_t> read_some(std::span<std::uint8_t> into, const Deadline& deadline);

private:
  friend class ChildProcess;
  Status set_non_blocking();

  FileDescriptor fd_;
};

// The path a program name stands for: a name with a "/" is itself, any other
// name the first executable file of that name in a folder of PATH; nothing
// when there is none.
std::optional<std::filesystem::path> find_program(const std::filesystem::path& program);

// Whether `path` names the very file the running process was started from
// (same device and inode; links and other names of it count).
bool is_running_executable(const std::filesystem::path& path);

class ChildProcess {
public:
  // Starts `program` (looked up as `find_program` does) with `arguments` after
  // the program path. Its standard input and output are pipes to this
  // process; its standard error, environment and working folder are ours,
  // and it starts with no signal blocked and SIGPIPE and SIGXFSZ at their
  // defaults, as the leader of a new process group.
  static Result<ChildProcess> spawn_piped(const std::filesystem::path& program,
                                          const std::vector<std::string>& arguments);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // A child still running gets `finish` with a short grace.
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  bool reaped() const { return pid_ < 0; }
  PipeEnd& input() { return input_; }
  PipeEnd& output() { return output_; }

  // Waits up to `timeout` for the child to end and reaps it: its wait status,
  // or nothing while it still runs. What is left of its group is killed
  // before it is reaped.
  Result<std::optional<int>> wait_for(std::chrono::milliseconds timeout);
  // Closes both pipes, waits up to `grace` for the child to end by itself,
  // then kills its whole group; the child is reaped in every case. Fails
  // only when the child cannot be waited for at all.
  Status finish(std::chrono::milliseconds grace);

  // The grace the destructor gives.
  static constexpr std::chrono::milliseconds kReleaseGrace{1000};

private:
  ChildProcess(pid_t pid, PipeEnd input, PipeEnd output)
      : pid_(pid), input_(std::move(input)), output_(std::move(output)) {}
  // Whether the child has ended; it is left to be reaped.
  Result<bool> has_ended() const;
  // Kills what is left of the ended child's group, then reaps the child.
  Result<int> reap_ended();

  pid_t pid_ = -1; // -1 once reaped
  PipeEnd input_;
  PipeEnd output_;
};

} // namespace vivireve::platform
