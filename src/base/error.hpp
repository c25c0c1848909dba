// Errors as values: a message, an optional typed payload and an optional cause.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace quillora {

// Base of typed errors (APIError, ExitError, ...) that callers look for in a chain.
class ErrorPayload {
 public:
  virtual ~ErrorPayload() = default;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  // An error whose text is `prefix` followed by the cause's text; the cause stays reachable.
  static Error wrap(std::string_view prefix, const Error& cause);
  // An error carrying a typed payload, optionally wrapping a cause.
  static Error typed(std::string message, std::shared_ptr<const ErrorPayload> payload,
                     const Error* cause = nullptr);

  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }
  const ErrorPayload* payload() const { return payload_.get(); }

 private:
  std::string message_;
  std::shared_ptr<const ErrorPayload> payload_;
  std::shared_ptr<const Error> cause_;
};

// Finds the first payload of type T in the chain of `e`.
template <class T>
const T* errorAs(const Error& e) {
  for (const Error* cur = &e; cur != nullptr; cur = cur->cause()) {
    if (auto* p = dynamic_cast<const T*>(cur->payload())) return p;
  }
  return nullptr;
}

// Formats a message ("{}" placeholders, fmt syntax) into a plain error.
template <class... Args>
Error errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// "prefix: %w" style wrapping: the formatted prefix, then the cause's text.
template <class... Args>
Error wrapf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error::wrap(fmt::format(f, std::forward<Args>(args)...), cause);
}

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

// How a failure reaches the user. The executor prints every failure once, by its kind.
enum class FailureKind {
  Runtime,  // in the run's output mode, exit status 1 unless ExitError says another
  Usage,    // "Error: <message>" on standard error, exit status 2
  Plain,    // the same, then "Run with --help for usage information.", exit status 2
  // Its text form is the last line a command showed as it went (a wait's end, a stop): the
  // JSON modes, which show no such lines, still get the failure's document.
  ShownInText,
};

// An error that carries the process exit status and how it is shown.
struct ExitError : ErrorPayload {
  Error Err;
  int Code = 1;
  FailureKind Kind = FailureKind::Runtime;
  ExitError(Error err, int code, FailureKind kind = FailureKind::Runtime)
      : Err(std::move(err)), Code(code), Kind(kind) {}
};

// Advice printed under a failure of our own ("  Hint: ..."); a service error keeps its advice in
// APIError::Hint.
struct Hint : ErrorPayload {
  std::string Text;
  explicit Hint(std::string text) : Text(std::move(text)) {}
};

// The same failure with `hint` attached.
Error attachHint(const Error& err, std::string hint);

// A failure reported as usual that exits with `code`.
Error withExitCode(const Error& err, int code);
// Exits with `code`; in the text modes the failure was already shown.
Error shownInText(const Error& err, int code);
// Marks a usage error (exit status 2), printed as "Error: <message>".
Error usageError(const Error& err);
// Marks a usage error printed with the line that points to --help.
Error plainError(const Error& err);

}  // namespace quillora
