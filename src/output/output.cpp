// Colours, tables, labelled blocks, status names and the error report.
#include "output/output.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ostream>

#include "client/client.hpp"
#include "json/json.hpp"
#include "text/text.hpp"

namespace quillora::output {

namespace {

// Read by the spinner thread as well, hence atomic.
std::atomic<bool> gColor{false};

// The SGR code that undoes one attribute: bold and faint share 22, colours fall back to 0.
int resetOf(int attr) {
  switch (attr) {
    case 1:
    case 2:
      return 22;
    case 3:
      return 23;
    case 4:
      return 24;
    case 5:
    case 6:
      return 25;
    case 7:
      return 27;
    case 8:
      return 28;
    case 9:
      return 29;
    default:
      return 0;
  }
}

std::string sgr(const std::vector<int>& codes) {
  return fmt::format("\x1b[{}m", fmt::join(codes, ";"));
}

// The result has at least one line: empty text gives one empty line, and a final line break gives
// an empty last line. Callers may therefore use the first line unchecked.
std::vector<std::string> splitLines(std::string_view s) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    std::size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.emplace_back(s.substr(start));
      return lines;
    }
    lines.emplace_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

bool digitOrSpace(char c) { return (c >= '0' && c <= '9') || c == ' '; }

// Header text as shown: "_" and non-numeric "." become spaces, trimmed, upper case.
std::string headerTitle(std::string_view name) {
  // "created_at" becomes "CREATED AT" and "a.b" becomes "A B", while "2.5" keeps its dot.
  std::string t(name);
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '_') {
      t[i] = ' ';
    } else if (t[i] == '.') {
      // A dot between digits (2.5) is part of a number; the left neighbour is the already
      // transformed one.
      bool leftOK = i == 0 || digitOrSpace(t[i - 1]);
      // The right neighbour is still untransformed, unlike the left one. In "a_.5" the underscore
      // is already a space, so the dot stays; in "5._a" the underscore is not yet one, so the dot
      // turns into a space.
      bool rightOK = i + 1 == t.size() || digitOrSpace(t[i + 1]);
      if (!leftOK || !rightOK) t[i] = ' ';
    }
  }
  std::string trimmed = text::TrimSpace(t);
  // A name made up only of underscores is trimmed to nothing; one space keeps its title from being
  // empty.
  if (trimmed.empty() && !name.empty()) trimmed = " ";
  return text::ToUpper(trimmed);
}

// A null result means no style: the callers then give the name without escape codes. Codes 9 to 11
// and those outside 0 to 14 end there.
const Style* statusStyle(int code) {
  switch (code) {
    case 0:
    case 1:
      return &Yellow;
    case 2:
      return &Red;
    case 3:
      return &Green;
    case 4:
    case 5:
    case 6:
    case 7:
    case 8:
    case 12:
    case 13:
    case 14:
      return &Blue;
    default:
      return nullptr;
  }
}

}  // namespace

void InitColor(bool stdoutIsTerminal) {
  const char* noColor = std::getenv("NO_COLOR");
  const char* term = std::getenv("TERM");
  // An empty NO_COLOR does not count as set. The one flag also governs what goes to the error
  // stream, so sending standard output to a file takes the colour from warnings too.
  bool off = (noColor != nullptr && *noColor != '\0') ||
             (term != nullptr && std::string_view(term) == "dumb") || !stdoutIsTerminal;
  gColor.store(!off);
}

void SetColorEnabled(bool on) { gColor.store(on); }

bool ColorEnabled() { return gColor.load(); }

std::string Style::Wrap(std::string_view text) const {
  if (!ColorEnabled()) return std::string(text);
  std::vector<int> resets;
  resets.reserve(attrs.size());
  // One reset for each attribute, in the same order: Green, with 32 and 1, ends with 0;22.
  for (int a : attrs) resets.push_back(resetOf(a));
  return sgr(attrs) + std::string(text) + sgr(resets);
}

void Style::Write(std::ostream& os, std::string_view text) const {
  if (!ColorEnabled()) {
    os << text;
    return;
  }
  // Ends with the full reset whatever the attributes were, unlike Wrap, which undoes them one by
  // one.
  os << sgr(attrs) << text << "\x1b[0m";
}

const Style Green{{32, 1}};
const Style Red{{31, 1}};
const Style Yellow{{33, 1}};
const Style Blue{{34, 1}};
const Style Bold{{1}};

void PrintSuccess(const IO& io, std::string_view message) {
  Green.Write(*io.err, std::string(message) + "\n");
}

void PrintWarning(const IO& io, std::string_view message) {
  Yellow.Write(*io.err, "Warning: " + std::string(message) + "\n");
}

// Lays out the table in two passes, first splitting cells into lines and measuring them, then
// building the text in one string that is written at the end. Widths are display widths, not
// bytes, so that wide characters line up. With neither headers nor cells nothing is printed.
void PrintTable(const IO& io, const std::vector<std::string>& headers,
                const std::vector<std::vector<std::string>>& rows) {
  std::size_t columns = headers.size();
  // A row may be longer than the headers; the extra columns get an empty title.
  for (const auto& row : rows) columns = std::max(columns, row.size());
  if (columns == 0) return;

  // Every row as lines per cell; missing cells are empty.
  std::vector<std::vector<std::vector<std::string>>> cells;
  cells.reserve(rows.size());
  std::vector<std::size_t> widths(columns, 0);
  for (std::size_t c = 0; c < headers.size(); ++c) {
    for (const auto& line : splitLines(headers[c])) {
      widths[c] = std::max(widths[c], text::DisplayWidth(line));
    }
  }
  for (const auto& row : rows) {
    auto& split = cells.emplace_back(columns);
    for (std::size_t c = 0; c < columns; ++c) {
      split[c] = splitLines(c < row.size() ? std::string_view(row[c]) : std::string_view());
      for (const auto& line : split[c]) widths[c] = std::max(widths[c], text::DisplayWidth(line));
    }
  }

  std::string out;
  auto appendLine = [&](const std::vector<std::string_view>& line) {
    out += "  ";
    for (std::size_t c = 0; c < columns; ++c) {
      if (c > 0) out += "    ";
      out += line[c];
      // Widths were measured on the raw header, and its title may come out wider after
      // upper-casing. The min keeps the unsigned subtraction from wrapping round to a huge
      // padding.
      out.append(widths[c] - std::min(widths[c], text::DisplayWidth(line[c])), ' ');
    }
    out += "  \n";
  };

  // Owns the title texts. The header row holds only views into them, so this vector must keep its
  // size and outlive the call that prints the row.
  std::vector<std::string> titles(columns);
  std::vector<std::string_view> header(columns);
  for (std::size_t c = 0; c < columns; ++c) {
    if (c < headers.size()) titles[c] = headerTitle(headers[c]);
    header[c] = titles[c];
  }
  appendLine(header);

  out += '-';
  for (std::size_t c = 0; c < columns; ++c) {
    out.append(widths[c] + 2, '-');
    out += c + 1 < columns ? '+' : '-';
  }
  out += '\n';

  for (const auto& row : cells) {
    // A row is as tall as its tallest cell. With "a\nb" beside "c" it takes two lines; on the
    // second the other cell is an empty view, padded to the column's width.
    std::size_t height = 1;
    for (const auto& cell : row) height = std::max(height, cell.size());
    for (std::size_t l = 0; l < height; ++l) {
      std::vector<std::string_view> line(columns);
      for (std::size_t c = 0; c < columns; ++c) {
        if (l < row[c].size()) line[c] = row[c][l];
      }
      appendLine(line);
    }
  }
  *io.out << out;
}

void PrintLabeled(const IO& io, const std::vector<LabeledPair>& pairs) {
  // The padding makes the values start in one column: for "ID" and "Name" the width is 4, so "ID:"
  // gets four spaces and "Name:" two, and both values follow seven characters. Lengths are in
  // bytes, which fits ASCII labels.
  std::size_t width = 0;
  for (const auto& p : pairs) width = std::max(width, p.Label.size());
  for (const auto& p : pairs) {
    Bold.Write(*io.out, p.Label + ":");
    *io.out << std::string(width - p.Label.size() + 2, ' ') << p.Value << '\n';
  }
}

std::string StatusColor(int code, std::string_view name) {
  const Style* style = statusStyle(code);
  // The two spaces take the place of the marker and its space, so names with and without a style
  // line up.
  if (style == nullptr) return "  " + std::string(name);
  return style->Wrap("\xe2\x97\x8f ") + style->Wrap(name);
}

std::string StatusColorName(int code, std::string_view name) {
  const Style* style = statusStyle(code);
  if (style == nullptr) return std::string(name);
  return style->Wrap(name);
}

namespace {

// "  Hint: " before the first line, the others indented below it.
std::string hintLines(const std::string& hint) {
  auto lines = splitLines(hint);
  std::string out = fmt::format("  Hint: {}\n", lines[0]);
  // Eight spaces, the length of "  Hint: ", put the later lines under the first one's text.
  for (std::size_t i = 1; i < lines.size(); ++i) out += fmt::format("        {}\n", lines[i]);
  return out;
}

}  // namespace

// Reports an error on the error stream, as one JSON object in the JSON modes and as text
// otherwise. A service error supplies its own type, status and form errors; any other error gives
// its message alone, with a hint if it carries one.
void PrintError(const IO& io, OutputMode mode, const Error& err) {
  const auto* api = errorAs<client::APIError>(err);
  const bool json = mode == OutputMode::ModeJSON || mode == OutputMode::ModeJSONL;
  const auto* exit = errorAs<ExitError>(err);
  // The JSON modes do not take this exit, so there the same error still yields an object.
  if (!json && exit != nullptr && exit->Kind == FailureKind::ShownInText) return;
  if (json) {
    // Both branches set error_message, error_type and status_code, so a reader can count on those
    // three; hint and form_errors are left out when the error has none.
    nlohmann::json obj;
    if (api != nullptr) {
      obj["error_message"] = api->ErrorMessage;
      obj["error_type"] = api->ErrorType;
      if (!api->formErrors.empty()) obj["form_errors"] = api->formErrors;
      if (!api->Hint.empty()) obj["hint"] = api->Hint;
      obj["status_code"] = api->StatusCode;
    } else {
      obj["error_message"] = err.message();
      obj["error_type"] = "CLIError";
      if (const auto* hint = errorAs<Hint>(err)) obj["hint"] = hint->Text;
      obj["status_code"] = 0;
    }
    // Only texts and integers: writing cannot fail.
    *io.err << json::WriteJSON(obj, true).value_or("{}") << '\n';
    return;
  }

  // Service text is escaped. Our own messages keep their line breaks ("download errors:\n  ...")
  // and escape every other control character of the service text they carry.
  if (api == nullptr) {
    std::string out = "Error: " + text::Printable(err.message(), text::Newlines::Keep) + '\n';
    if (const auto* hint = errorAs<Hint>(err)) out += hintLines(hint->Text);
    *io.err << out;
    return;
  }
  std::string out;
  const std::string type = text::Printable(api->ErrorType);
  // Without a positive status there is no number to show, and the type stands alone.
  if (api->StatusCode > 0) {
    out += fmt::format("Error: {} {}\n", api->StatusCode, type);
  } else {
    out += fmt::format("Error: {}\n", type);
  }
  if (!api->ErrorMessage.empty()) out += fmt::format("  {}\n", text::Printable(api->ErrorMessage));
  for (const auto& [field, messages] : api->formErrors) {
    std::string joined;
    // Messages for one field share a line: "too long" and "taken" for "name" give "  name: too
    // long; taken".
    for (const auto& m : messages) joined += (joined.empty() ? "" : "; ") + text::Printable(m);
    out += fmt::format("  {}: {}\n", text::Printable(field), joined);
  }
  if (!api->Hint.empty()) out += hintLines(api->Hint);
  *io.err << out;
}

}  // namespace quillora::output
