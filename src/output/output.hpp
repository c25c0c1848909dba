// Results and failures as text: JSON, tables, labelled blocks, colours, relative times, errors.
#pragma once

#include <deque>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "io.hpp"

namespace quillora::output {

enum class OutputMode { ModeText, ModeJSON, ModeJSONL, ModeQuiet };

// The one process-wide switch. InitColor decides it from NO_COLOR, TERM and whether standard
// output is a terminal; --no-color turns it off later.
void InitColor(bool stdoutIsTerminal);
void SetColorEnabled(bool on);
bool ColorEnabled();

struct Style {
  std::vector<int> attrs;
  // The text between the style's start and end sequences (bare text when colour is off).
  std::string Wrap(std::string_view text) const;
  // Start sequence, text, ESC[0m (bare text when colour is off).
  void Write(std::ostream& os, std::string_view text) const;
};
extern const Style Green, Red, Yellow, Blue, Bold;

// A success confirmation ("%s\n" in Green) and a warning ("Warning: %s\n" in Yellow), both on
// standard error.
void PrintSuccess(const IO& io, std::string_view message);
void PrintWarning(const IO& io, std::string_view message);

// Our JSON writer: keys in byte order, \u003c \u003e \u0026 \u2028 \u2029 escapes, exact
// integers, shortest reals. Fails on infinities and NaN.
Result<std::string> WriteJSON(const nlohmann::json& v, bool indent);
// A text as a JSON string literal, quotes included.
std::string JSONString(std::string_view s);

// The deepest nesting of arrays and objects that the JSON reader accepts.
inline constexpr int kMaxJSONDepth = 512;

// A text that arrives in pieces, such as an answer being received.
class ChunkedText {
 public:
  void append(const char* data, std::size_t n);
  std::size_t size() const { return size_; }

 private:
  friend Result<nlohmann::json> ReadJSON(ChunkedText text);
  std::deque<std::string> chunks_;
  std::size_t size_ = 0;
};

// The JSON reader. Integers that fit 64 bits stay exact and "-0" is negative zero; nesting
// deeper than kMaxJSONDepth fails.
//
// ReadJSON: the first JSON value of the text, whatever follows it; fails with the reader's
// message. The chunked form lets go of each chunk once read, so a large text and its value
// are never both held whole.
Result<nlohmann::json> ReadJSON(std::string_view text);
Result<nlohmann::json> ReadJSON(ChunkedText text);
// A whole JSON text: nothing but white space may follow the value.
std::optional<nlohmann::json> ParseJSON(std::string_view text);

// Data for the printers below: a JSON value, or bytes that are not JSON (a binary value),
// which they write as they are.
nlohmann::json RawBytes(std::string_view text);
// The value of a JSON text, or its bytes when it is not one.
nlohmann::json ParseData(std::string_view text);

// Indented (PrintJSON, PrintJSONRaw) or on one line (PrintJSONL, PrintJSONLRaw), then a line
// break. The Raw forms take data and write bytes that are not JSON as they are. A value the
// writer refuses prints nothing (PrintJSONL: the error on standard error).
void PrintJSON(const IO& io, const nlohmann::json& v);
void PrintJSONRaw(const IO& io, const nlohmann::json& data);
void PrintJSONL(const IO& io, const nlohmann::json& v);
void PrintJSONLRaw(const IO& io, const nlohmann::json& data);

void PrintTable(const IO& io, const std::vector<std::string>& headers,
                const std::vector<std::vector<std::string>>& rows);

struct LabeledPair {
  std::string Label;
  std::string Value;
};
void PrintLabeled(const IO& io, const std::vector<LabeledPair>& pairs);

std::string StatusColor(int code, std::string_view name);
std::string StatusColorName(int code, std::string_view name);

// "just now", "5m ago", ... relative to `now`; unparseable text comes back unchanged.
std::string RelativeTime(std::string_view timestamp, Clock::TimePoint now);

// The error report that ends a failed command, on standard error, in the run's mode.
void PrintError(const IO& io, OutputMode mode, const Error& err);

}  // namespace quillora::output
