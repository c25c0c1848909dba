// --jq: a jq program run over every JSON result before it reaches standard output. libjq is
// loaded on first use, like libcurl, so that commands without --jq never pay for it.
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <ostream>
#include <string_view>

#include "base/error.hpp"
#include "json/json.hpp"
#include "output/jq_path.hpp"

namespace quillora::output {

// The libjq functions the filter calls (jq.cpp). jq.h stays out of this header: it defines
// functions that would call into the library from every file that includes it.
struct JqApi;
// A program compiled by libjq (jq.cpp).
struct JqProgram;
struct JqProgramDeleter {
  void operator()(JqProgram* p) const;
};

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
// JSON in jq's own form. After the first run-time error nothing more is written. A program
// that is only a path runs without libjq (output/jq_path.hpp); libjq is loaded and the program
// compiled by it only for the others, or for a value that only libjq reads as it does.
class JqFilter {
 public:
  // Compiles `program`; a program jq refuses is a usage error with jq's message. Modules are
  // not searched for: `import` and `include` find nothing. `withoutLibjq` false sends path
  // programs to libjq too (to compare the two).
  static Result<std::unique_ptr<JqFilter>> Compile(std::string_view program,
                                                   bool withoutLibjq = true);
  ~JqFilter();
  JqFilter(const JqFilter&) = delete;
  JqFilter& operator=(const JqFilter&) = delete;

  // Runs the program on one JSON text (white space alone is no value and gives nothing).
  // Fails with jq's message on a run-time error, or when the text is not JSON; the error is
  // kept in failure() and later calls write nothing.
  Status Print(std::ostream& out, std::string_view jsonText);
  // The same for a value of ours, as our writer would give it to the program.
  Status PrintValue(std::ostream& out, const nlohmann::json& value);
  // The same for JSON text that our reader has already taken whole (the data of an answer),
  // let go of as it is read.
  Status PrintChunks(std::ostream& out, quillora::json::ChunkedText jsonText);

  // Whether the program runs without libjq.
  bool pathOnly() const { return path_.has_value(); }
  const std::optional<Error>& failure() const { return failure_; }

 private:
  JqFilter() = default;
  // libjq's compiled program, made on first need.
  Result<JqProgram*> libjq();
  Status keep(Status st);

  std::string program_;
  std::optional<std::vector<PathStep>> path_;
  std::unique_ptr<JqProgram, JqProgramDeleter> compiled_;
  std::optional<Error> failure_;
};

// The libjq side (jq.cpp; the Windows build's jq_win.cpp has no libjq and fails).
Result<std::unique_ptr<JqProgram, JqProgramDeleter>> CompileJq(std::string_view program);
// Runs a compiled program on a JSON text, whole or in chunks.
Status RunJq(JqProgram& program, std::ostream& out, std::string_view jsonText);
Status RunJq(JqProgram& program, std::ostream& out, quillora::json::ChunkedText jsonText);

}  // namespace quillora::output
