// --jq: a jq program run over every JSON result before it reaches standard output. libjq is
// loaded on first use, like libcurl, so that commands without --jq never pay for it.
#pragma once

#include <memory>
#include <optional>
#include <ostream>
#include <string_view>

#include "base/error.hpp"

struct jq_state;

namespace quillora::output {

// The libjq functions the filter calls (jq.cpp). jq.h stays out of this header: it defines
// functions that would call into the library from every file that includes it.
struct JqApi;

#ifdef __APPLE__
inline constexpr const char* kJqLibrary = "libjq.1.dylib";
#else
inline constexpr const char* kJqLibrary = "libjq.so.1";
#endif

// Loads `library` and resolves the functions; every call loads anew. The filter goes through
// the process's copy, loaded once.
Result<std::shared_ptr<const JqApi>> LoadJq(const char* library);

// A compiled jq program. Each value it is given is run through the program and every result
// goes on its own line: strings as they are (no quotes, no escapes), anything else as compact
// JSON in jq's own form. After the first run-time error nothing more is written.
class JqFilter {
 public:
  // Compiles `program`; a program jq refuses is a usage error with jq's message. Modules are
  // not searched for: `import` and `include` find nothing.
  static Result<std::unique_ptr<JqFilter>> Compile(std::string_view program);
  ~JqFilter();
  JqFilter(const JqFilter&) = delete;
  JqFilter& operator=(const JqFilter&) = delete;

  // Runs the program on one JSON text (white space alone is no value and gives nothing).
  // Fails with jq's message on a run-time error, or when the text is not JSON; the error is
  // kept in failure() and later calls write nothing.
  Status Print(std::ostream& out, std::string_view jsonText);

  const std::optional<Error>& failure() const { return failure_; }

 private:
  JqFilter(const JqApi& api, jq_state* state) : api_(api), state_(state) {}
  Status run(std::ostream& out, std::string_view jsonText);

  const JqApi& api_;
  jq_state* state_;
  std::optional<Error> failure_;
};

}  // namespace quillora::output
