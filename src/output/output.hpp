// Results and failures as text: JSON, tables, labelled blocks, colours, relative times, errors.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/io.hpp"

namespace quillora::json {
class ChunkedText;
}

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

// Indented (PrintJSON, PrintJSONRaw) or on one line (PrintJSONL, PrintJSONLRaw), then a line
// break. The Raw forms take data (json::ParseData, json::RawBytes) and write bytes that are
// not JSON as they are. A value the writer refuses (NaN, infinities) prints nothing and fails
// with "marshaling JSON: ...", for the command to return. With a --jq program on `io` (io.jq),
// every one of them prints the program's results instead.
Status PrintJSON(const IO& io, const nlohmann::json& v);
Status PrintJSONRaw(const IO& io, const nlohmann::json& data);
Status PrintJSONL(const IO& io, const nlohmann::json& v);
Status PrintJSONLRaw(const IO& io, const nlohmann::json& data);
// JSON text that our reader has already taken whole (client::DataText), indented as PrintJSON
// prints its value. A --jq program gets the text itself, with no value of ours built for it.
Status PrintJSONText(const IO& io, quillora::json::ChunkedText text);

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
