#include "packaging/bytecode_compiler.h"

#include "platform/filesystem.h"
#include "platform/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>

namespace vivireve::packaging {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
namespace fs = std::filesystem;

const fs::path kPython = VIVIREVE_TEST_PYTHON;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

void write_file(const fs::path& path, std::string_view content) {
  std::ofstream(path, std::ios::binary) << content;
}

// No child of this process is left, running or not yet reaped.
bool no_children_left() {
  return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

// Runs the interpreter under test on `code` with `arguments`; its output,
// or the failure.
std::string run_python(const std::string& code, std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), {"-I", "-c", code});
  auto child = platform::ChildProcess::spawn_piped(kPython, arguments);
  if (!child) return "spawn failed: " + child.error().full_report();
  child->input().close();
  std::string output;
  std::array<std::uint8_t, 4096> chunk{};
  const auto deadline = platform::Deadline::after(60s);
  for (;;) {
    auto got = child->output().read_some(chunk, deadline);
    if (!got) return "read failed: " + got.error().full_report();
    if (*got == 0) break;
    output.append(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*got));
  }
  return output;
}

// Checks a compiler reply against the interpreter's own compile() of the
// expected text: same code, same file name, and for the pyc modes the
// header CPython would write for the hashed bytes.
constexpr const char* kReferenceCheck = R"PY(
import importlib.util, marshal, sys
text_path, hashed_path, result_path, filename, level, mode = sys.argv[1:]
text = open(text_path, encoding="utf-8", newline="").read()
hashed = open(hashed_path, "rb").read()
result = open(result_path, "rb").read()
expected = compile(text, filename, "exec", optimize=int(level))
if mode != "bytecode":
    flags = 3 if mode == "pyc-checked-hash" else 1
    header = importlib.util.MAGIC_NUMBER + flags.to_bytes(4, "little") + importlib.util.source_hash(hashed)
    if result[:16] != header:
        sys.exit("header %r, expected %r" % (result[:16], header))
    result = result[16:]
code = marshal.loads(result)
if code != expected or code.co_filename != filename or code.co_consts != expected.co_consts:
    sys.exit("code differs")
print("same", end="")
)PY";

class RealInterpreter : public ::testing::Test {
protected:
  void SetUp() override {
    auto started = start_bytecode_compiler(kPython, scratch_.path());
    ASSERT_TRUE(started) << started.error().full_report();
    compiler_ = std::move(*started);
  }

  std::string reference_verdict(std::string_view expected_text, std::string_view hashed,
                                const ByteString& result, std::string_view filename, int level,
                                CompileOutputMode mode) {
    const fs::path text = scratch_.path() / "text", hashed_path = scratch_.path() / "hashed",
                   result_path = scratch_.path() / "result";
    write_file(text, expected_text);
    write_file(hashed_path, hashed);
    write_file(result_path, std::string(result.begin(), result.end()));
    return run_python(kReferenceCheck, {text, hashed_path, result_path, std::string(filename),
                                        std::to_string(level), std::string(wire_text(mode))});
  }

  testing::TempDir scratch_;
  std::unique_ptr<BytecodeCompilerProcess> compiler_;
};

TEST_F(RealInterpreter, StartsWithTheMagicNumberAndRemovesItsScript) {
  const std::string magic = run_python(
      "import importlib.util, sys; sys.stdout.buffer.write(importlib.util.MAGIC_NUMBER)", {});
  ASSERT_EQ(magic.size(), 4u) << magic;
  const auto header = build_pyc_header(compiler_->magic_number(), PycUncheckedHash{0});
  EXPECT_EQ(std::string(header.begin(), header.begin() + 4), magic);
  EXPECT_FALSE(fs::exists(scratch_.path() / "bytecode-compiler.py"));
}

TEST_F(RealInterpreter, EveryModeAndLevelMatchesTheInterpretersOwnCompile) {
  struct Case {
    const char* what;
    std::string source;
    std::string text;   // what the source must decode to
    std::string hashed; // the bytes the pyc header's hash covers
  };
  const std::string plain = "\"\"\"Doc.\"\"\"\nassert v\nv = '\xc3\xa9'\n";
  const std::vector<Case> cases = {
      {"UTF-8 without a declaration", plain, plain, plain},
      {"coding declared on line 2", "#!/usr/bin/python\n# -*- coding: latin-1 -*-\nv = '\xe9'\n",
       "#!/usr/bin/python\n# -*- coding: latin-1 -*-\nv = '\xc3\xa9'\n",
       "#!/usr/bin/python\n# -*- coding: latin-1 -*-\nv = '\xe9'\n"},
      {"byte order mark over a declaration", "\xef\xbb\xbf# coding: latin-1\nv = '\xc3\xa9'\n",
       "# coding: latin-1\nv = '\xc3\xa9'\n", "# coding: latin-1\nv = '\xc3\xa9'\n"},
      {"carriage returns", "x = 1\r\ny = 2\r\n", "x = 1\r\ny = 2\r\n", "x = 1\r\ny = 2\r\n"},
      {"empty source", "", "", ""},
  };
  for (const Case& c : cases) {
    for (const auto mode : {CompileOutputMode::Bytecode, CompileOutputMode::PycCheckedHash,
                            CompileOutputMode::PycUncheckedHash}) {
      for (const auto level :
           {BytecodeOptLevel::Zero, BytecodeOptLevel::One, BytecodeOptLevel::Two}) {
        SCOPED_TRACE(std::string(c.what) + ", " + std::string(wire_text(mode)) + ", level " +
                     std::to_string(to_int(level)));
        auto result = compiler_->compile_in_child(bytes_of(c.source), "pkg.mod", level, mode);
        ASSERT_TRUE(result) << result.error().full_report();
        EXPECT_EQ(reference_verdict(c.text, c.hashed, *result, "pkg.mod", to_int(level), mode),
                  "same");
      }
    }
  }
}

TEST_F(RealInterpreter, CompileErrorsAreReportedAndTheChildServesOn) {
  struct Case {
    const char* what;
    std::string source;
    std::string message_start;
  };
  const std::vector<Case> cases = {
      {"syntax error", "def broken(:\n", "compiling error: "},
      {"coding declared on line 3 is ignored", "#\n#\n# coding: latin-1\nv = '\xe9'\n",
       "compiling error: 'utf-8' codec can't decode byte 0xe9"},
      {"unknown encoding", "# coding: no-such-codec\n", "compiling error: unknown encoding"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto failed = compiler_->compile_in_child(bytes_of(c.source), "m", BytecodeOptLevel::Zero,
                                              CompileOutputMode::Bytecode);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message().rfind(c.message_start, 0), 0u) << failed.error().message();
    auto next = compiler_->compile_in_child(bytes_of("x = 1\n"), "m", BytecodeOptLevel::Zero,
                                            CompileOutputMode::Bytecode);
    EXPECT_TRUE(next) << next.error().full_report();
  }
  auto syntax = compiler_->compile_in_child(bytes_of("def broken(:\n"), "m", BytecodeOptLevel::Zero,
                                            CompileOutputMode::Bytecode);
  EXPECT_NE(syntax.error().message().find("line 1"), std::string::npos);
}

// The real script, in an interpreter whose compile() raises an exception
// without a message.
TEST(WrappedInterpreter, ErrorWithoutMessageIsNamedByItsType) {
  testing::TempDir dir;
  const fs::path program = dir.path() / "python-wrapper";
  write_file(program, "#!/bin/sh\nexec '" + kPython.native() +
                          "' -c 'import builtins, sys\n"
                          "script = compile(open(sys.argv[1]).read(), sys.argv[1], \"exec\")\n"
                          "def failing(*args, **kwargs): raise KeyError()\n"
                          "builtins.compile = failing\n"
                          "exec(script, {\"__name__\": \"__main__\"})' \"$@\"\n");
  fs::permissions(program, fs::perms::owner_all);
  auto compiler = start_bytecode_compiler(program, dir.path());
  ASSERT_TRUE(compiler) << compiler.error().full_report();
  auto failed = (*compiler)->compile_in_child(bytes_of("x = 1\n"), "m", BytecodeOptLevel::Zero,
                                              CompileOutputMode::Bytecode);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "compiling error: KeyError");
}

TEST_F(RealInterpreter, StopEndsAndReapsTheChild) {
  const pid_t pid = compiler_->pid();
  const auto started = std::chrono::steady_clock::now();
  compiler_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s) << "the child did not take \"exit\"";
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_TRUE(no_children_left());
}

// ---------------------------------------------------------------- stand-ins

// A shell script standing in for the interpreter; it reads the magic number
// request, and `body` does the rest.
fs::path stand_in(const testing::TempDir& dir, const std::string& body) {
  const fs::path program = dir.path() / "fake-python";
  write_file(program, "#!/bin/sh\nread command\n" + body + "\n");
  fs::permissions(program, fs::perms::owner_all);
  return program;
}

// Answers the magic number, takes one compile request whole, then `reply`.
std::string after_one_request(const std::string& reply) {
  return "printf 'MAGI'\n"
         "read command; read n; read m; read level; read mode\n"
         "dd bs=1 count=$((n + m)) of=/dev/null 2>/dev/null\n" +
         reply;
}

TEST(StandInChildren, StartUpFailuresNameTheirStepAndLeaveNoChild) {
  struct Case {
    const char* what;
    std::string body;
    std::string context;
    std::string cause;
    CompilerTimeouts timeouts; // short only where no answer comes: a busy machine is slow
  };
  const std::vector<Case> cases = {
      {"short magic number",
       "printf 'ab'",
       "reading magic number from invoked ",
       "the process ended its output after 2 of 4 bytes",
       {}},
      {"no answer at all",
       "exec sleep 60",
       "reading magic number from invoked ",
       "the process gave no answer within 500 milliseconds",
       {.start = 500ms}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    const fs::path program = stand_in(dir, c.body);
    const auto started = std::chrono::steady_clock::now();
    auto compiler = start_bytecode_compiler(program, dir.path(), c.timeouts);
    ASSERT_FALSE(compiler);
    EXPECT_EQ(compiler.error().message(), c.context + program.native() + " process");
    ASSERT_EQ(compiler.error().causes().size(), 1u);
    EXPECT_EQ(compiler.error().causes()[0], c.cause);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
    EXPECT_TRUE(no_children_left());
  }
}

TEST(StandInChildren, ImmediateExitFailsStartUpWithoutKillingTheHost) {
  testing::TempDir dir;
  // Exits before reading anything, so the request may meet a closed pipe.
  const fs::path program = dir.path() / "gone";
  write_file(program, "#!/bin/sh\nexit 0\n");
  fs::permissions(program, fs::perms::owner_all);
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto compiler = start_bytecode_compiler(program, dir.path());
    ASSERT_FALSE(compiler);
    const std::string& message = compiler.error().message();
    EXPECT_TRUE(message.starts_with("writing magic_number command request to ") ||
                message.starts_with("reading magic number from invoked "))
        << message;
  }
  EXPECT_TRUE(no_children_left());
}

TEST(StandInChildren, BadRepliesFailTheRequest) {
  struct Case {
    const char* what;
    std::string reply;
    std::string message;
    std::vector<std::string> causes;
    std::chrono::milliseconds reply_timeout = 120s; // short only where no reply comes
  };
  const std::vector<Case> cases = {
      {"result code 2",
       "printf '2\\n'; read command",
       "unexpected result code from compile command: 2",
       {}},
      {"payload cut short",
       "printf '0\\n10\\nabc'",
       "reading bytecode result",
       {"the compiler process ended its output after 3 of 10 bytes"}},
      {"no reply",
       "exit 0",
       "reading result code",
       {"no result code in the reply: the compiler process ended its output"}},
      {"result code not a number",
       "printf 'x1\\n'; read command",
       "reading result code",
       {"expected a decimal result code, got \"x1\\x0a\""}},
      {"result code above 255",
       "printf '256\\n'; read command",
       "reading result code",
       {"expected a decimal result code, got \"256\\x0a\""}},
      {"error text not UTF-8",
       "printf '1\\n2\\n\\377\\376'; read command",
       "error message is not valid UTF-8",
       {}},
      {"error text", "printf '1\\r\\n4\\r\\noops'; read command", "compiling error: oops", {}},
      // A reply line is capped whether it comes in one read or in several.
      {"result code line of 101 bytes",
       "printf '0%99s\\n' ''; read command",
       "reading result code",
       {"reply line longer than 64 bytes"}},
      {"size line of 101 bytes",
       "printf '0\\n3%99s\\nabc' ''; read command",
       "reading output size line",
       {"reply line longer than 64 bytes"}},
      {"line of 100 bytes with no end yet",
       "printf '%0100d' 0; exec sleep 60",
       "reading result code",
       {"reply line longer than 64 bytes"}},
      {"reply never comes",
       "exec sleep 60",
       "reading result code",
       {"the process gave no answer within 500 milliseconds"},
       500ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    const fs::path program = stand_in(dir, after_one_request(c.reply));
    const auto started = std::chrono::steady_clock::now();
    {
      auto compiler =
          start_bytecode_compiler(program, dir.path(), {.reply = c.reply_timeout, .exit = 500ms});
      ASSERT_TRUE(compiler) << compiler.error().full_report();
      EXPECT_EQ((*compiler)->magic_number(), 0x4947414du); // "MAGI" read little-endian
      auto result = (*compiler)->compile_in_child(bytes_of("pass\n"), "mod", BytecodeOptLevel::One,
                                                  CompileOutputMode::Bytecode);
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), c.message);
      EXPECT_EQ(
          std::vector<std::string>(result.error().causes().begin(), result.error().causes().end()),
          c.causes);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_TRUE(no_children_left());
  }
}

// Whether the process has ended; a zombie that its new parent has not
// reaped yet counts as ended.
bool process_gone(pid_t pid) {
  auto text = platform::read_file_bytes("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return true;
  const auto state = text->rfind(") ");
  return state != std::string::npos && text->compare(state + 2, 1, "Z") == 0;
}

// The pid a wrapper writes to `file`, once it is there whole; -1 when it
// never comes.
pid_t pid_written_to(const fs::path& file) {
  for (int i = 0; i < 3000; ++i) {
    auto text = platform::read_file_bytes(file);
    if (text && text->ends_with('\n')) return std::stoi(*text);
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

bool gone_within(pid_t pid, std::chrono::milliseconds span) {
  const auto end = std::chrono::steady_clock::now() + span;
  while (!process_gone(pid) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(10ms);
  return process_gone(pid);
}

// A wrapper that starts a program of its own without exec and waits for it:
// ending the wrapper alone would leave that program running.
TEST(StandInChildren, WrapperIsKilledWithItsWholeGroup) {
  struct Case {
    const char* what;
    bool answers_magic;
    CompilerTimeouts timeouts;
    bool interrupted;
  };
  const std::vector<Case> cases = {
      {"start-up time-out", false, {.start = 300ms}, false},
      {"reply time-out", true, {.reply = 300ms}, false},
      {"interrupted start-up", false, {}, true},
      {"interrupted request", true, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    const fs::path pid_file = dir.path() / "sleep.pid";
    const std::string hang = "sleep 1000 &\necho $! > '" + pid_file.native() + "'\nwait";
    const fs::path program = stand_in(dir, c.answers_magic ? after_one_request(hang) : hang);
    // The host asks its check before it judges a time-out. In the wait the
    // wrapper hangs in, the check holds the host until the wrapper's child
    // runs, so that there is a child to leave behind however slow the
    // machine; the interrupted cases interrupt then.
    bool in_hanging_wait = !c.answers_magic;
    const platform::InterruptCheck once_the_child_runs = [&]() -> Status {
      if (!in_hanging_wait) return {};
      pid_written_to(pid_file);
      return c.interrupted ? fail("interrupted by a signal") : Status();
    };
    const auto started = std::chrono::steady_clock::now();
    {
      auto compiler = start_bytecode_compiler(program, dir.path(), c.timeouts,
                                              {once_the_child_runs, std::nullopt});
      if (c.answers_magic) {
        ASSERT_TRUE(compiler) << compiler.error().full_report();
        in_hanging_wait = true;
        auto result = (*compiler)->compile_in_child(
            bytes_of("pass\n"), "mod", BytecodeOptLevel::Zero, CompileOutputMode::Bytecode);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), "reading result code");
      } else {
        ASSERT_FALSE(compiler);
        EXPECT_TRUE(compiler.error().message().starts_with("reading magic number from invoked "));
      }
    }
    // No exit grace for a child left mid-exchange.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_TRUE(no_children_left());
    const pid_t sleeper = pid_written_to(pid_file);
    ASSERT_GT(sleeper, 0);
    EXPECT_TRUE(gone_within(sleeper, 5s)) << "the wrapper's own child still runs";
  }
}

TEST(StandInChildren, ChildOfAnotherMagicNumberIsRefused) {
  testing::TempDir dir;
  const fs::path program = stand_in(dir, after_one_request(""));
  auto compiler = start_bytecode_compiler(program, dir.path(), {}, {{}, 0x0a0d0d6fu});
  ASSERT_FALSE(compiler);
  // "MAGI" read little-endian numbers 0x414d.
  EXPECT_EQ(compiler.error().message(),
            "the bytecode magic number of " + program.native() +
                " is 16717, not the running interpreter's 3439: its bytecode would not load "
                "here; python_exe must name an interpreter of the running version");
  EXPECT_TRUE(no_children_left());
}

TEST(StandInChildren, AnyProgramAnsweringTheProtocolServes) {
  testing::TempDir dir;
  const fs::path program = stand_in(dir, after_one_request("printf '0\\n3\\nabc'; read command"));
  auto compiler = start_bytecode_compiler(program, dir.path());
  ASSERT_TRUE(compiler) << compiler.error().full_report();
  auto result = (*compiler)->compile_in_child(bytes_of(""), "", BytecodeOptLevel::Zero,
                                              CompileOutputMode::Bytecode);
  ASSERT_TRUE(result) << result.error().full_report();
  EXPECT_EQ(std::string(result->begin(), result->end()), "abc");
}

TEST(StartUp, RefusesTheRunningExecutableAtOnce) {
  testing::TempDir dir;
  const fs::path alias = dir.path() / "python3-alias";
  fs::create_symlink(fs::read_symlink("/proc/self/exe"), alias);
  // Found on PATH under another name, too.
  const char* saved = std::getenv("PATH");
  const std::string path = saved != nullptr ? saved : "";
  ASSERT_EQ(::setenv("PATH", (dir.path().native() + ":" + path).c_str(), 1), 0);
  for (const fs::path& program :
       {fs::read_symlink("/proc/self/exe"), alias, fs::path("python3-alias")}) {
    const auto started = std::chrono::steady_clock::now();
    auto compiler = start_bytecode_compiler(program, dir.path());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    ASSERT_FALSE(compiler);
    EXPECT_EQ(compiler.error().message(), "spawning " + program.native());
    ASSERT_EQ(compiler.error().causes().size(), 1u);
    EXPECT_NE(compiler.error().causes()[0].find("python_exe"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir.path() / "bytecode-compiler.py"));
  }
  ::setenv("PATH", path.c_str(), 1);
  EXPECT_TRUE(no_children_left());
}

TEST(StartUp, MissingInterpreterOrFolderNamesTheStep) {
  testing::TempDir dir;
  auto missing = start_bytecode_compiler("/nonexistent/python3", dir.path());
  ASSERT_FALSE(missing);
  EXPECT_EQ(
      missing.error().full_report(),
      "spawning /nonexistent/python3\n\nCaused by:\n    No such file or directory (os error 2)");
  const fs::path absent = dir.path() / "absent";
  auto no_folder = start_bytecode_compiler(kPython, absent);
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().message(),
            "writing Python script to " + (absent / "bytecode-compiler.py").native());
}

TEST(PycHeader, LaysOutEachModeLittleEndian) {
  using Bytes = std::array<std::uint8_t, 16>;
  struct Case {
    const char* what;
    PycHeaderMode mode;
    Bytes expected;
  };
  const std::uint32_t magic = 0x0a0d0d6f;
  const std::vector<Case> cases = {
      {"modification time",
       PycModificationTime{0x11223344, 0x55667788},
       {0x6f, 0x0d, 0x0d, 0x0a, 0, 0, 0, 0, 0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55}},
      {"checked hash",
       PycCheckedHash{0x0102030405060708},
       {0x6f, 0x0d, 0x0d, 0x0a, 3, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1}},
      {"unchecked hash",
       PycUncheckedHash{0xf0e0d0c0b0a09080},
       {0x6f, 0x0d, 0x0d, 0x0a, 1, 0, 0, 0, 0x80, 0x90, 0xa0, 0xb0, 0xc0, 0xd0, 0xe0, 0xf0}},
      {"unchecked hash 0",
       PycUncheckedHash{0},
       {0x6f, 0x0d, 0x0d, 0x0a, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(build_pyc_header(magic, c.mode), c.expected);
  }
}

} // namespace
} // namespace vivireve::packaging
