#include "packaging/bytecode_compiler.h"

#include "platform/file_descriptor.h"
#include "platform/filesystem.h"
#include "platform/os_str.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

namespace vivireve::packaging {
namespace {

using platform::Deadline;
using platform::PipeEnd;

constexpr std::string_view kScriptName = "bytecode-compiler.py";

// The child's side of the exchange. It reads and writes bytes only, and keeps
// serving after a failed compilation; anything it does not understand ends it.
constexpr std::string_view kScript =
    R"PY(# Compiles Python source to bytecode for the process that started it.
#
# Requests arrive on standard input, replies leave on standard output; see the
# host's bytecode compiler for the exchange.
import importlib._bootstrap_external
import importlib.util
import marshal
import os
import re
import sys

if marshal.version != 4:
    raise Exception("unexpected marshal version: %d" % marshal.version)

stdin = sys.__stdin__.buffer
stdout = sys.__stdout__.buffer

# PEP 263, matched from the start of each of the first two lines.
CODING = re.compile(rb"^[ \t\f]*#.*?coding[:=][ \t]*([-_.a-zA-Z0-9]+)")
UTF8_BOM = b"\xef\xbb\xbf"


def read_line():
    return stdin.readline().rstrip()


def source_encoding(source):
    for line in source.splitlines()[:2]:
        match = CODING.match(line)
        if match:
            return match.group(1).decode("ascii")
    return "utf-8"


def compiled(source, filename, optimize, mode):
    encoding = source_encoding(source)
    if source.startswith(UTF8_BOM):
        encoding = "utf-8"
        source = source[len(UTF8_BOM):]
    code = compile(source.decode(encoding), filename, "exec", optimize=optimize)
    if mode == b"bytecode":
        return marshal.dumps(code)
    if mode in (b"pyc-checked-hash", b"pyc-unchecked-hash"):
        return bytes(importlib._bootstrap_external._code_to_hash_pyc(
            code, importlib.util.source_hash(source), mode == b"pyc-checked-hash"))
    raise Exception("unknown output mode: %s" % mode)


def reply(code, payload):
    stdout.write(b"%d\n%d\n" % (code, len(payload)))
    stdout.write(payload)


def handle_compile():
    try:
        filename_length = int(read_line())
        source_length = int(read_line())
        optimize = int(read_line())
        mode = read_line()
        filename = os.fsdecode(stdin.read(filename_length))
        source = stdin.read(source_length)
        reply(0, compiled(source, filename, optimize, mode))
    except Exception as error:
        # An exception without a message is named by its type.
        message = str(error) or type(error).__name__
        reply(1, message.encode("utf-8", errors="replace"))


while True:
    command = read_line()
    if command == b"exit":
        sys.exit(0)
    elif command == b"magic_number":
        stdout.write(importlib._bootstrap_external.MAGIC_NUMBER)
    elif command == b"compile":
        handle_compile()
    else:
        raise Exception("invalid command: %s" % command)
    stdout.flush()
)PY";

// Reply lines hold one decimal number; anything longer is not a reply.
constexpr std::size_t kMaxReplyLine = 64;
// Announced lengths beyond this are not believed (no module is this large).
constexpr std::uint64_t kMaxReplyLength = 0xFFFFFFFFu;

std::string quoted(std::string_view bytes) {
  std::string text = "\"";
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F && c != '"' && c != '\\') {
      text += c;
    } else {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      text += escaped;
    }
  }
  return text + "\"";
}

std::string_view trim_trailing_space(std::string_view text) {
  while (!text.empty() &&
         std::string_view(" \t\n\v\f\r").find(text.back()) != std::string_view::npos)
    text.remove_suffix(1);
  return text;
}

// A reply line as a decimal number no larger than `max`.
Result<std::uint64_t> decimal(std::string_view line, std::uint64_t max, const char* what) {
  const std::string_view digits = trim_trailing_space(line);
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty()) {
    return fail(std::string("no ") + what + " in the reply: the compiler process ended its output");
  }
  if (error != std::errc() || end != digits.data() + digits.size() || value > max) {
    return fail(std::string("expected a decimal ") + what + ", got " + quoted(line));
  }
  return value;
}

// Reads one reply through a buffer of its own; the child sends nothing
// between replies, so nothing is lost when the reader goes.
class ReplyReader {
public:
  ReplyReader(PipeEnd& pipe, const Deadline& deadline) : pipe_(pipe), deadline_(deadline) {}

  // One line through its line feed; a line the stream ends in comes back as
  // far as it goes. A line longer than kMaxReplyLine (its line feed not
  // counted) is an error, however its bytes arrived.
  Result<std::string> line() {
    std::string text;
    for (;;) {
      if (begin_ == end_) {
        auto more = fill();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) return text;
      }
      const auto* start = buffer_.data() + begin_;
      const auto* stop = buffer_.data() + end_;
      const auto* newline = std::find(start, stop, std::uint8_t{'\n'});
      const auto* taken = newline == stop ? stop : newline + 1;
      text.append(start, taken);
      begin_ += static_cast<std::size_t>(taken - start);
      if (text.size() - (newline != stop ? 1 : 0) > kMaxReplyLine) {
        return fail("reply line longer than " + std::to_string(kMaxReplyLine) + " bytes");
      }
      if (newline != stop) return text;
    }
  }

  // `count` bytes, or fewer when the stream ends first.
  Result<ByteString> bytes_up_to(std::size_t count) {
    ByteString bytes;
    // Grow with what arrives rather than trusting the announced size.
    bytes.reserve(std::min<std::size_t>(count, 1u << 20));
    while (bytes.size() < count) {
      if (begin_ == end_) {
        auto more = fill();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
      }
      const std::size_t take = std::min(count - bytes.size(), end_ - begin_);
      bytes.insert(bytes.end(), buffer_.data() + begin_, buffer_.data() + begin_ + take);
      begin_ += take;
    }
    return bytes;
  }

private:
  Result<bool> fill() {
    auto got = pipe_.read_some(buffer_, deadline_);
    if (!got) return std::unexpected(std::move(got.error()));
    begin_ = 0;
    end_ = *got;
    return *got > 0;
  }

  PipeEnd& pipe_;
  const Deadline& deadline_;
  std::array<std::uint8_t, 8192> buffer_{};
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// Collects small writes and sends them in blocks; large ones go straight out.
class RequestWriter {
public:
  RequestWriter(PipeEnd& pipe, const Deadline& deadline) : pipe_(pipe), deadline_(deadline) {}

  Status write(std::span<const std::uint8_t> bytes) {
    if (buffer_.size() + bytes.size() > kCapacity) {
      if (auto sent = flush(); !sent) return sent;
    }
    if (bytes.size() >= kCapacity) return pipe_.write_all(bytes, deadline_);
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    return {};
  }
  Status write(std::string_view text) {
    return write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
  Status flush() {
    if (buffer_.empty()) return {};
    Status sent = pipe_.write_all(buffer_, deadline_);
    buffer_.clear();
    return sent;
  }

private:
  static constexpr std::size_t kCapacity = 8192;
  PipeEnd& pipe_;
  const Deadline& deadline_;
  ByteString buffer_;
};

Status with_context(Status status, std::string context) {
  if (status) return status;
  return std::unexpected(std::move(status.error()).context(std::move(context)));
}

Result<ByteString> read_reply_text(ReplyReader& reader, const char* length_context,
                                   const char* body_context, const char* what) {
  auto line = reader.line();
  if (!line) return std::unexpected(std::move(line.error()).context(length_context));
  auto length = decimal(*line, kMaxReplyLength, what);
  if (!length) return std::unexpected(std::move(length.error()).context(length_context));
  auto body = reader.bytes_up_to(static_cast<std::size_t>(*length));
  if (!body) return std::unexpected(std::move(body.error()).context(body_context));
  if (body->size() < *length) {
    return std::unexpected(Error("the compiler process ended its output after " +
                                 std::to_string(body->size()) + " of " + std::to_string(*length) +
                                 " bytes")
                               .context(body_context));
  }
  return body;
}

Status write_file(const std::filesystem::path& path, std::string_view content) {
  const platform::FileDescriptor file(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!file) return fail(platform::os_error_text(errno));
  while (!content.empty()) {
    const ssize_t written = ::write(file.get(), content.data(), content.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return fail(platform::os_error_text(errno));
    content.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

Result<std::uint32_t> read_magic_number(PipeEnd& output, const Deadline& deadline) {
  std::array<std::uint8_t, 4> magic{};
  std::size_t got = 0;
  while (got < magic.size()) {
    auto read = output.read_some(std::span(magic).subspan(got), deadline);
    if (!read) return std::unexpected(std::move(read.error()));
    if (*read == 0) {
      return fail("the process ended its output after " + std::to_string(got) + " of 4 bytes");
    }
    got += *read;
  }
  return static_cast<std::uint32_t>(magic[0]) | static_cast<std::uint32_t>(magic[1]) << 8 |
         static_cast<std::uint32_t>(magic[2]) << 16 | static_cast<std::uint32_t>(magic[3]) << 24;
}

// The magic number as CPython numbers it: its first two bytes, little-endian
// (the other two are always "\r\n").
std::string magic_text(std::uint32_t magic) {
  return std::to_string(magic & 0xFFFFu);
}

void put_le(std::uint8_t* out, std::uint64_t value, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i)
    out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

} // namespace

std::string_view bytecode_compiler_script() {
  return kScript;
}

std::string_view wire_text(CompileOutputMode mode) {
  switch (mode) {
  case CompileOutputMode::Bytecode:
    return "bytecode";
  case CompileOutputMode::PycCheckedHash:
    return "pyc-checked-hash";
  case CompileOutputMode::PycUncheckedHash:
    return "pyc-unchecked-hash";
  }
  return "bytecode";
}

std::array<std::uint8_t, 16> build_pyc_header(std::uint32_t magic, const PycHeaderMode& mode) {
  std::array<std::uint8_t, 16> header{};
  put_le(header.data(), magic, 4);
  if (const auto* time = std::get_if<PycModificationTime>(&mode)) {
    put_le(header.data() + 8, time->modification_time, 4);
    put_le(header.data() + 12, time->source_size, 4);
  } else if (const auto* checked = std::get_if<PycCheckedHash>(&mode)) {
    put_le(header.data() + 4, 3, 4);
    put_le(header.data() + 8, checked->source_hash, 8);
  } else {
    put_le(header.data() + 4, 1, 4);
    put_le(header.data() + 8, std::get<PycUncheckedHash>(mode).source_hash, 8);
  }
  return header;
}

Result<std::unique_ptr<BytecodeCompilerProcess>>
start_bytecode_compiler(const std::filesystem::path& python_exe,
                        const std::filesystem::path& folder, CompilerTimeouts timeouts,
                        CompilerChecks checks) {
  const std::string exe_text = python_exe.native();
  // A bare name is the program PATH gives for it, as for the spawn below.
  const auto program = platform::find_program(python_exe);
  if (program && platform::is_running_executable(*program)) {
    return std::unexpected(
        Error(exe_text +
              " is this program itself, which runs its own application instead of compiling "
              "bytecode: pass python_exe naming a separate Python interpreter of the same version")
            .context("spawning " + exe_text));
  }

  const std::filesystem::path script = folder / kScriptName;
  if (auto written = write_file(script, kScript); !written) {
    return std::unexpected(
        std::move(written.error()).context("writing Python script to " + script.native()));
  }

  auto child = platform::ChildProcess::spawn_piped(python_exe, {script.native()});
  if (!child) return std::unexpected(std::move(child.error()).context("spawning " + exe_text));
  // From here a failure drops `child`, which closes the pipes, waits briefly
  // and kills and reaps it.

  if (!child->input().is_open()) {
    return std::unexpected(
        Error("unable to get stdin").context("obtaining stdin from " + exe_text + " process"));
  }
  const Deadline start =
      Deadline::after(timeouts.start, checks.interrupt ? &checks.interrupt : nullptr);
  if (auto sent = child->input().write_all("magic_number\n", start); !sent) {
    return std::unexpected(
        std::move(sent.error())
            .context("writing magic_number command request to " + exe_text + " process"));
  }
  // Each write goes straight to the pipe: nothing is left to flush.
  if (!child->output().is_open()) return fail("unable to get stdout");

  auto magic = read_magic_number(child->output(), start);
  if (!magic) {
    // A child that did not answer in time, or whose wait was interrupted, is
    // not given another grace.
    if (auto killed = child->finish(std::chrono::milliseconds(0)); !killed) {
      ignore(killed.error(), "the child is gone either way");
    }
    return std::unexpected(
        std::move(magic.error())
            .context("reading magic number from invoked " + exe_text + " process"));
  }

  if (::unlink(script.c_str()) != 0) {
    return std::unexpected(
        Error(platform::os_error_text(errno)).context("deleting " + script.native()));
  }
  auto compiler = std::make_unique<BytecodeCompilerProcess>(std::move(*child), *magic, timeouts,
                                                            std::move(checks.interrupt));
  if (checks.magic_number && *checks.magic_number != *magic) {
    // Released here: the child is told to exit.
    return fail("the bytecode magic number of " + exe_text + " is " + magic_text(*magic) +
                ", not the running interpreter's " + magic_text(*checks.magic_number) +
                ": its bytecode would not load here; python_exe must name an interpreter of the "
                "running version");
  }
  return compiler;
}

// ---------------------------------------------------------------- requests

BytecodeCompilerProcess::~BytecodeCompilerProcess() {
  if (auto stopped = stop(); !stopped) ignore(stopped.error(), "the child is reaped either way");
}

platform::Deadline BytecodeCompilerProcess::deadline_after(std::chrono::milliseconds span) const {
  return Deadline::after(span, interrupt_ ? &interrupt_ : nullptr);
}

Status BytecodeCompilerProcess::stop() {
  if (child_.reaped()) return {};
  if (mid_exchange_) {
    if (auto killed = child_.finish(std::chrono::milliseconds(0)); !killed) {
      return fail("compiler process did not exit");
    }
    return {};
  }
  if (child_.input().is_open()) {
    // A child that has gone already cannot take "exit"; the wait below decides.
    Status told = child_.input().write_all("exit\n", Deadline::after(timeouts_.exit));
    if (!told) ignore(told.error(), "the wait decides");
  }
  if (auto finished = child_.finish(timeouts_.exit); !finished) {
    return fail("compiler process did not exit");
  }
  return {};
}

Status BytecodeCompilerProcess::send_request(std::span<const std::uint8_t> source,
                                             std::string_view filename, BytecodeOptLevel level,
                                             CompileOutputMode mode, const Deadline& deadline) {
  if (!child_.input().is_open()) return fail("failed to get stdin");
  RequestWriter out(child_.input(), deadline);
  const std::string line_feed = "\n";
  if (auto s = with_context(out.write("compile\n"), "writing compile command"); !s) return s;
  if (auto s = with_context(out.write(std::to_string(filename.size())), "writing filename length");
      !s)
    return s;
  if (auto s = out.write(line_feed); !s) return s;
  if (auto s = with_context(out.write(std::to_string(source.size())), "writing source code length");
      !s)
    return s;
  if (auto s = out.write(line_feed); !s) return s;
  if (auto s = out.write(std::to_string(to_int(level)) + line_feed); !s) return s;
  if (auto s = with_context(out.write(wire_text(mode)), "writing format"); !s) return s;
  if (auto s = out.write(line_feed); !s) return s;
  if (auto s = with_context(out.write(filename), "writing filename"); !s) return s;
  if (auto s = with_context(out.write(source), "writing source code"); !s) return s;
  return with_context(out.flush(), "flushing");
}

Result<ByteString> BytecodeCompilerProcess::compile_in_child(std::span<const std::uint8_t> source,
                                                             std::string_view filename,
                                                             BytecodeOptLevel level,
                                                             CompileOutputMode mode) {
  const Deadline deadline = deadline_after(timeouts_.reply);
  mid_exchange_ = true;
  if (auto sent = send_request(source, filename, level, mode, deadline); !sent) {
    return std::unexpected(std::move(sent.error()));
  }
  if (!child_.output().is_open()) return fail("failed to get stdout");
  ReplyReader reader(child_.output(), deadline);
  auto code_line = reader.line();
  if (!code_line)
    return std::unexpected(std::move(code_line.error()).context("reading result code"));
  auto code = decimal(*code_line, 255, "result code");
  if (!code) return std::unexpected(std::move(code.error()).context("reading result code"));
  if (*code == 0) {
    auto payload = read_reply_text(reader, "reading output size line", "reading bytecode result",
                                   "output size");
    mid_exchange_ = !payload;
    return payload;
  }
  if (*code == 1) {
    auto message = read_reply_text(reader, "reading error string length line",
                                   "reading error message", "error string length");
    if (!message) return std::unexpected(std::move(message.error()));
    mid_exchange_ = false;
    const std::string text(message->begin(), message->end());
    if (!platform::is_valid_utf8(text)) return fail("error message is not valid UTF-8");
    return fail("compiling error: " + text);
  }
  return fail("unexpected result code from compile command: " + std::to_string(*code));
}

} // namespace vivireve::packaging
