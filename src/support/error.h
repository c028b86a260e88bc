// Error values shared by every native subsystem.
//
// An Error is a message with the chain of context it passed through, outermost
// first. Layers whose texts are fixed pass errors up unchanged; layers that own
// their context wrap the inner error with `context()`.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace vivireve {

class [[nodiscard]] Error {
public:
  explicit Error(std::string message) : chain_{std::move(message)} {}

  // Wraps this error in an outer message; the old message becomes a cause.
  [[nodiscard]] Error context(std::string outer) &&;

  const std::string& message() const { return chain_.front(); }
  std::span<const std::string> causes() const { return std::span(chain_).subspan(1); }

  // The outermost message, then "Caused by:" and every cause, one per line,
  // indented; several causes are numbered from 0.
  std::string full_report() const;

  friend bool operator==(const Error&, const Error&) = default;

private:
  std::vector<std::string> chain_;
};

template <class T> using Result = std::expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}

// Drops an error on purpose; the reason documents why that is safe.
inline void ignore(const Error&, const char* /*why*/) {}

} // namespace vivireve
