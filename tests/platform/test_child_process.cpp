#include "platform/child_process.h"

#include "platform/filesystem.h"
#include "platform/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vivireve::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Whether `pid` is gone for good: no child left to wait for, not even a zombie.
bool fully_reaped(pid_t pid) {
  return ::waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

Result<std::string> read_all(PipeEnd& pipe, const Deadline& deadline) {
  std::string text;
  std::array<std::uint8_t, 256> chunk{};
  for (;;) {
    auto got = pipe.read_some(chunk, deadline);
    if (!got) return std::unexpected(std::move(got.error()));
    if (*got == 0) return text;
    text.append(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*got));
  }
}

TEST(ChildProcess, TalksOverBothPipesAndIsReaped) {
  auto child = ChildProcess::spawn_piped("sh", {"-c", "read line; echo \"got $line\""});
  ASSERT_TRUE(child) << child.error().full_report();
  const auto deadline = Deadline::after(10s);
  ASSERT_TRUE(child->input().write_all("hello\n", deadline));
  child->input().close();
  auto text = read_all(child->output(), deadline);
  ASSERT_TRUE(text) << text.error().full_report();
  EXPECT_EQ(*text, "got hello\n");
  const pid_t pid = child->pid();
  auto status = child->wait_for(10s);
  ASSERT_TRUE(status && *status);
  EXPECT_TRUE(WIFEXITED(**status) && WEXITSTATUS(**status) == 0);
  EXPECT_TRUE(fully_reaped(pid));
}

TEST(ChildProcess, ChildThatIgnoresItsPipesIsKilledAndReapedOnRelease) {
  pid_t pid = -1;
  const auto started = std::chrono::steady_clock::now();
  {
    auto child = ChildProcess::spawn_piped("sleep", {"60"});
    ASSERT_TRUE(child) << child.error().full_report();
    pid = child->pid();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, ChildProcess::kReleaseGrace + 5s);
  EXPECT_TRUE(fully_reaped(pid));
}

// Whether the process has ended; a zombie that its new parent has not
// reaped yet counts as ended.
bool process_gone(pid_t pid) {
  auto text = platform::read_file_bytes("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return true;
  const auto state = text->rfind(") ");
  return state != std::string::npos && text->compare(state + 2, 1, "Z") == 0;
}

// The child leads a group of its own, and what it leaves in that group ends
// with it: when it ends by itself and when it is killed.
TEST(ChildProcess, WhatTheChildLeavesInItsGroupEndsWithIt) {
  for (const bool ends_by_itself : {true, false}) {
    SCOPED_TRACE(ends_by_itself ? "ends by itself" : "killed");
    auto child = ChildProcess::spawn_piped(
        "sh", {"-c", ends_by_itself ? "sleep 1000 & echo $!" : "sleep 1000 & echo $!; wait"});
    ASSERT_TRUE(child) << child.error().full_report();
    EXPECT_EQ(::getpgid(child->pid()), child->pid());
    std::string line;
    std::array<std::uint8_t, 64> chunk{};
    const auto deadline = Deadline::after(10s);
    while (line.find('\n') == std::string::npos) {
      auto got = child->output().read_some(chunk, deadline);
      ASSERT_TRUE(got && *got > 0);
      line.append(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*got));
    }
    const pid_t sleeper = std::stoi(line);
    const pid_t pid = child->pid();
    if (ends_by_itself) {
      auto status = child->wait_for(10s);
      ASSERT_TRUE(status && *status);
    } else {
      ASSERT_TRUE(child->finish(0ms));
    }
    EXPECT_TRUE(fully_reaped(pid));
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (!process_gone(sleeper) && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(process_gone(sleeper));
  }
}

TEST(PipeEnd, InterruptCheckEndsAWaitWithItsError) {
  auto child = ChildProcess::spawn_piped("sleep", {"60"});
  ASSERT_TRUE(child);
  int asked = 0;
  const InterruptCheck interrupt = [&asked]() -> Status {
    return ++asked < 3 ? Status() : fail("interrupted");
  };
  const auto started = std::chrono::steady_clock::now();
  std::array<std::uint8_t, 16> into{};
  auto got = child->output().read_some(into, Deadline::after(60s, &interrupt));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "interrupted");
  EXPECT_EQ(asked, 3);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5 * kInterruptCheckPeriod + 1s);
}

TEST(ChildProcess, MissingProgramFailsWithTheSystemText) {
  auto child = ChildProcess::spawn_piped("/nonexistent/python", {});
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().message(), "No such file or directory (os error 2)");
  auto unnamed = ChildProcess::spawn_piped("vivireve-no-such-program", {});
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(unnamed.error().message(), "No such file or directory (os error 2)");
}

Result<std::string> output_of(const std::string& command) {
  auto child = ChildProcess::spawn_piped("sh", {"-c", command});
  if (!child) return std::unexpected(std::move(child.error()));
  return read_all(child->output(), Deadline::after(10s));
}

TEST(ChildProcess, ChildInheritsNoPipeOfAnotherChild) {
  const std::string list_fds = "ls /proc/self/fd | tr '\\n' ' '";
  auto before = output_of(list_fds);
  ASSERT_TRUE(before);
  auto other = ChildProcess::spawn_piped("sleep", {"60"});
  ASSERT_TRUE(other);
  auto during = output_of(list_fds);
  ASSERT_TRUE(during);
  EXPECT_EQ(*during, *before);
}

TEST(ChildProcess, ChildStartsWithNoSignalBlockedAndWriteSignalsAtDefault) {
  const auto previous = std::signal(SIGPIPE, SIG_IGN);
  const auto previous_size = std::signal(SIGXFSZ, SIG_IGN);
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  sigset_t old_mask;
  ::pthread_sigmask(SIG_BLOCK, &blocked, &old_mask);
  auto status = output_of("grep -E '^Sig(Blk|Ign)' /proc/self/status");
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  std::signal(SIGPIPE, previous);
  std::signal(SIGXFSZ, previous_size);
  ASSERT_TRUE(status);
  const auto field = [&](const std::string& name) {
    const auto at = status->find(name + ":\t");
    return std::stoull(status->substr(at + name.size() + 2), nullptr, 16);
  };
  EXPECT_EQ(field("SigBlk"), 0u);
  EXPECT_EQ(field("SigIgn") & (1ull << (SIGPIPE - 1)), 0u);
  EXPECT_EQ(field("SigIgn") & (1ull << (SIGXFSZ - 1)), 0u);
}

TEST(PipeEnd, WriteToAGoneReaderIsEpipeNotADeadHost) {
  for (const auto disposition : {SIG_DFL, SIG_IGN}) {
    const auto previous = std::signal(SIGPIPE, disposition);
    auto child = ChildProcess::spawn_piped("true", {});
    ASSERT_TRUE(child);
    ASSERT_TRUE(child->wait_for(10s));
    // The pipe's capacity would hide the first write; write until it breaks.
    const std::vector<std::uint8_t> block(1 << 16, 'x');
    Status written;
    for (int i = 0; i < 64 && written; ++i)
      written = child->input().write_all(block, Deadline::after(5s));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), "Broken pipe (os error 32)");
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0) << "a SIGPIPE was left pending";
    std::signal(SIGPIPE, previous);
  }
}

TEST(PipeEnd, ReadsAndWritesStopAtTheirDeadline) {
  auto child = ChildProcess::spawn_piped("sleep", {"60"});
  ASSERT_TRUE(child);
  const auto started = std::chrono::steady_clock::now();
  std::array<std::uint8_t, 16> into{};
  auto got = child->output().read_some(into, Deadline::after(200ms));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "the process gave no answer within 200 milliseconds");
  // The child never reads: its pipe fills, then the write gives up.
  const std::vector<std::uint8_t> block(1 << 20, 'x');
  auto written = child->input().write_all(block, Deadline::after(200ms));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "the process took no input for 200 milliseconds");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(Programs, FindProgramLooksUpBareNamesOnly) {
  testing::TempDir dir;
  const fs::path tool = dir.path() / "tool";
  std::ofstream(tool) << "#!/bin/sh\n";
  fs::permissions(tool, fs::perms::owner_all);
  const fs::path plain = dir.touch("plain"); // not executable
  fs::create_directories(dir.path() / "folder");

  EXPECT_EQ(find_program("/no/such/file"), fs::path("/no/such/file"));
  EXPECT_EQ(find_program("rel/tool"), fs::path("rel/tool"));
  EXPECT_FALSE(find_program(""));
  const auto sh = find_program("sh");
  ASSERT_TRUE(sh);
  EXPECT_TRUE(sh->is_absolute());
  EXPECT_FALSE(find_program("vivireve-no-such-program"));

  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (dir.path().native() + ":/usr/bin").c_str(), 1);
  EXPECT_EQ(find_program("tool"), tool);
  EXPECT_FALSE(find_program("plain"));
  EXPECT_FALSE(find_program("folder"));
  ::setenv("PATH", old_path.c_str(), 1);
}

TEST(Programs, RunningExecutableIsRecognisedByAnyName) {
  EXPECT_TRUE(is_running_executable("/proc/self/exe"));
  testing::TempDir dir;
  const fs::path link = dir.path() / "alias";
  fs::create_symlink(fs::read_symlink("/proc/self/exe"), link);
  EXPECT_TRUE(is_running_executable(link));
  EXPECT_FALSE(is_running_executable("/bin/sh"));
  EXPECT_FALSE(is_running_executable(dir.path() / "absent"));
}

} // namespace
} // namespace vivireve::platform
