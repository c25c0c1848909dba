/*
 * Builds errors that keep a copy of the error they came from, so the caller's own may go away.
 * wrap puts a prefix before the text, while the helpers built on typed keep the text and attach a
 * payload such as a hint or an exit code.
 */
#include "base/error.hpp"

namespace quillora {

// No separator is added, so the prefix must bring its own.
Error Error::wrap(std::string_view prefix, const Error& cause) {
  Error e(std::string(prefix) + cause.message());
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

Error Error::typed(std::string message, std::shared_ptr<const ErrorPayload> payload,
                   const Error* cause) {
  Error e(std::move(message));
  e.payload_ = std::move(payload);
  if (cause != nullptr) e.cause_ = std::make_shared<const Error>(*cause);
  return e;
}

Error attachHint(const Error& err, std::string hint) {
  return Error::typed(err.message(), std::make_shared<const Hint>(std::move(hint)), &err);
}

Error withExitCode(const Error& err, int code) {
  return Error::typed(err.message(), std::make_shared<const ExitError>(err, code), &err);
}

Error shownInText(const Error& err, int code) {
  return Error::typed(err.message(),
                      std::make_shared<const ExitError>(err, code, FailureKind::ShownInText), &err);
}

Error usageError(const Error& err) {
  // An error that already carries an ExitError comes back unchanged, so its code is not replaced
  // by 2.
  if (errorAs<ExitError>(err) != nullptr) return err;
  return Error::typed(err.message(), std::make_shared<const ExitError>(err, 2, FailureKind::Usage),
                      &err);
}

Error plainError(const Error& err) {
  if (errorAs<ExitError>(err) != nullptr) return err;
  return Error::typed(err.message(), std::make_shared<const ExitError>(err, 2, FailureKind::Plain),
                      &err);
}

}  // namespace quillora
