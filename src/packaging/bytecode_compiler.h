// Compiling Python source to bytecode in a separate interpreter.
//
// The collector never compiles in the embedded interpreter: it starts a Python
// interpreter running our script "bytecode-compiler.py" and sends it one
// request per compilation over the child's standard input, reading each reply
// from its standard output. The exchange, host side:
//
//   "magic_number\n"                      -> 4 bytes, the interpreter's magic number
//   "compile\n" N "\n" M "\n" level "\n" mode "\n" <N bytes filename> <M bytes source>
//                                         -> "0\n" L "\n" <L bytes>  (bytecode or .pyc)
//                                         or "1\n" L "\n" <L bytes UTF-8 error text>
//   "exit\n"                              -> the child exits with status 0
//
// Numbers are ASCII decimal. Every wait for the child is bounded, and a reply
// that ends early is an error, never a shorter result.
#pragma once

#include "packaging/model.h"
#include "platform/child_process.h"
#include "support/error.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vivireve::packaging {

// What a compile request returns: marshalled code only, or a whole bytecode
// file whose header carries the source hash (checked or not).
enum class CompileOutputMode : std::uint8_t {
  Bytecode = 0,
  PycCheckedHash = 1,
  PycUncheckedHash = 2,
};

// The mode's text on the wire: "bytecode", "pyc-checked-hash", "pyc-unchecked-hash".
std::string_view wire_text(CompileOutputMode mode);

// How a bytecode file's header validates it against its source.
struct PycModificationTime {
  std::uint32_t modification_time;
  std::uint32_t source_size;
};
struct PycCheckedHash {
  std::uint64_t source_hash;
};
struct PycUncheckedHash {
  std::uint64_t source_hash;
};
using PycHeaderMode = std::variant<PycModificationTime, PycCheckedHash, PycUncheckedHash>;

// The 16-byte header of a bytecode file (PEP 552 layout, little-endian):
// magic, flags (0, 3 or 1), then the time and size or the 8-byte hash.
std::array<std::uint8_t, 16> build_pyc_header(std::uint32_t magic, const PycHeaderMode& mode);

// What the collector compiles through.
class BytecodeCompiler {
public:
  // Releasing a compiler stops it.
  virtual ~BytecodeCompiler() = default;
  // The magic number of the compiling interpreter, as its 4 bytes read
  // little-endian.
  virtual std::uint32_t magic_number() const = 0;
  // Compiles `source` as a module whose code objects carry `filename`, at
  // optimisation `level`.
  virtual Result<ByteString> compile_in_child(std::span<const std::uint8_t> source,
                                              std::string_view filename, BytecodeOptLevel level,
                                              CompileOutputMode mode) = 0;
};

// How long the host waits for the child.
struct CompilerTimeouts {
  // For the magic number at start-up: the interpreter's whole start.
  std::chrono::milliseconds start{30000};
  // For one request to be taken and answered.
  std::chrono::milliseconds reply{120000};
  // For the child to exit after "exit" before it is killed.
  std::chrono::milliseconds exit{5000};
};

// What the host checks while it drives the child, beyond the exchange.
struct CompilerChecks {
  // Asked while the host waits for the child (platform::InterruptCheck): an
  // error ends the wait with it, and the child is killed at once.
  platform::InterruptCheck interrupt;
  // The magic number the child must answer with (the running interpreter's):
  // bytecode of another version would not load, so such a child is refused
  // at start-up, the error naming both numbers.
  std::optional<std::uint32_t> magic_number;
};

class BytecodeCompilerProcess final : public BytecodeCompiler {
public:
  BytecodeCompilerProcess(platform::ChildProcess child, std::uint32_t magic,
                          CompilerTimeouts timeouts, platform::InterruptCheck interrupt = {})
      : child_(std::move(child)), magic_(magic), timeouts_(timeouts),
        interrupt_(std::move(interrupt)) {}
  // Sends "exit" and waits for the child (killed if it does not end in time).
  // A child left in the middle of an exchange (a failed or interrupted
  // request) is killed at once.
  ~BytecodeCompilerProcess() override;

  std::uint32_t magic_number() const override { return magic_; }
  Result<ByteString> compile_in_child(std::span<const std::uint8_t> source,
                                      std::string_view filename, BytecodeOptLevel level,
                                      CompileOutputMode mode) override;

  // Stops the child now: "exit", then a bounded wait, then a kill. Fails with
  // "compiler process did not exit" when the child cannot be waited for.
  // Later calls do nothing.
  Status stop();
  pid_t pid() const { return child_.pid(); }

private:
  Status send_request(std::span<const std::uint8_t> source, std::string_view filename,
                      BytecodeOptLevel level, CompileOutputMode mode,
                      const platform::Deadline& deadline);
  platform::Deadline deadline_after(std::chrono::milliseconds span) const;

  platform::ChildProcess child_;
  std::uint32_t magic_;
  CompilerTimeouts timeouts_;
  platform::InterruptCheck interrupt_;
  // Set while a request is under way and left set when it fails part-way:
  // the child may still be reading or writing, and is not asked again.
  bool mid_exchange_ = false;
};

// Starts `python_exe` running the compiler script, which is written into
// `folder` (a scratch folder of the caller's) for the start and deleted once
// the child has answered with its magic number. A child started before a
// failure is stopped and reaped. Fails at once, naming python_exe, when
// python_exe is the running executable: that program runs its own
// application and would never answer.
Result<std::unique_ptr<BytecodeCompilerProcess>>
start_bytecode_compiler(const std::filesystem::path& python_exe,
                        const std::filesystem::path& folder, CompilerTimeouts timeouts = {},
                        CompilerChecks checks = {});

// The script the child runs, as written to "bytecode-compiler.py".
std::string_view bytecode_compiler_script();

} // namespace vivireve::packaging
