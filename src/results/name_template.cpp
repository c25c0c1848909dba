/*
 * Turns a template into the parts of a relative path in two steps. Parse checks the syntax once
 * and splits the text at slashes into parts, each a list of literal and field pieces; render then
 * fills in the pieces for one file and passes each joined part through the caller's cleaner. A
 * piece with an empty field name is a literal, and both steps depend on that. ParseServiceTime
 * stands apart and reads a timestamp into a std::tm.
 */
#include "results/name_template.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>

#include "text/text.hpp"

namespace quillora::results {

namespace {

// A new text field needs an entry in kText too, or textField falls back to the name member.
constexpr std::array<std::string_view, 9> kFields = {"title",  "stem", "uuid", "format", "ext",
                                                     "suffix", "name", "date", "created"};
constexpr std::string_view kDefaultDateForm = "%Y-%m-%d";

Error refused(std::string_view text, std::string_view why) {
  return usageError(errorf("--name-template {}: {}", text::Quote(text), why));
}

// The member a field of text names (Parse let only known fields through).
std::string NameFields::*textField(std::string_view field) {
  static constexpr std::pair<std::string_view, std::string NameFields::*> kText[] = {
      {"title", &NameFields::title},   {"stem", &NameFields::stem}, {"uuid", &NameFields::uuid},
      {"format", &NameFields::format}, {"ext", &NameFields::ext},   {"suffix", &NameFields::suffix},
      {"name", &NameFields::name}};
  for (auto [name, member] : kText)
    if (name == field) return member;
  return &NameFields::name;
}

std::string formatTime(const std::tm& t, const std::string& form) {
  // strftime returns 0 when the result does not fit in the buffer, so an overlong time becomes an
  // empty string.
  std::string out(256, '\0');
  std::size_t n = std::strftime(out.data(), out.size(), form.c_str(), &t);
  out.resize(n);
  return out;
}

}  // namespace

Result<NameTemplate> NameTemplate::Parse(std::string_view text) {
  NameTemplate t;
  t.text_ = std::string(text);
  if (text.empty()) return fail(refused(text, "the template is empty"));
  // A drive letter is refused even without a slash after it: "C:out" as well as "C:\out".
  if (text.front() == '/' || text.front() == '\\' ||
      (text.size() >= 2 && text[1] == ':' && std::isalpha(static_cast<unsigned char>(text[0]))))
    return fail(refused(text, "names stay inside the download folder; remove the leading " +
                                  std::string(text.substr(0, text[1] == ':' ? 2 : 1))));
  std::vector<Piece> part;
  // Neighbouring characters join one piece, escaped braces included: "a{{b" becomes the single
  // literal "a{b". The check for "." and ".." in endPart needs this, as it looks at a lone piece.
  auto literal = [&](char c) {
    if (part.empty() || !part.back().field.empty()) part.push_back({});
    part.back().literal += c;
  };
  auto endPart = [&]() -> Status {
    // Reached by "a//b", and by "a/" through the call after the loop.
    if (part.empty()) return fail(refused(text, "a folder name is empty"));
    if (part.size() == 1 && part[0].field.empty() &&
        (part[0].literal == "." || part[0].literal == ".."))
      return fail(refused(text, text::Quote(part[0].literal) + " is not allowed as a folder name"));
    t.parts_.push_back(std::move(part));
    part.clear();
    return {};
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '/' || c == '\\') {
      if (auto st = endPart(); !st) return fail(st.error());
      continue;
    }
    if (c == '}') {
      if (i + 1 < text.size() && text[i + 1] == '}') {
        literal('}');
        ++i;
        continue;
      }
      return fail(refused(text, "a \"}\" without its \"{\" (write \"}}\" for a brace)"));
    }
    if (c != '{') {
      literal(c);
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '{') {
      literal('{');
      ++i;
      continue;
    }
    // The first "}" ends the field, so a form cannot contain one. Slashes inside the braces do not
    // split folders here: "{date:%Y/%m}" gives the field "date" with the form "%Y/%m".
    auto close = text.find('}', i);
    if (close == std::string_view::npos)
      return fail(refused(text, "a \"{\" without its \"}\" (write \"{{\" for a brace)"));
    std::string_view inner = text.substr(i + 1, close - i - 1);
    auto colon = inner.find(':');
    Piece p;
    p.field = std::string(inner.substr(0, colon));
    // This also refuses "{}", whose empty name would otherwise pass for a literal piece.
    if (std::ranges::find(kFields, p.field) == kFields.end())
      return fail(refused(text, fmt::format("unknown field {{{}}} (fields: {})", p.field,
                                            fmt::join(kFields, ", "))));
    const bool timed = p.field == "date" || p.field == "created";
    if (colon != std::string_view::npos) {
      if (!timed)
        return fail(
            refused(text, fmt::format("{{{}}} takes no form; only date and created do", p.field)));
      p.form = std::string(inner.substr(colon + 1));
      if (p.form.empty())
        return fail(refused(text, fmt::format("{{{}:}} has an empty form", p.field)));
    } else if (timed) {
      p.form = std::string(kDefaultDateForm);
    }
    part.push_back(std::move(p));
    // The loop's own step then moves past the closing brace.
    i = close;
  }
  if (auto st = endPart(); !st) return fail(st.error());
  return t;
}

Result<std::vector<std::string>> NameTemplate::render(const NameFields& fields,
                                                      const CleanPart& clean) const {
  std::vector<std::string> out;
  for (const auto& part : parts_) {
    std::string raw;
    for (const auto& p : part) {
      if (p.field.empty()) {
        raw += p.literal;
      } else if (p.field == "date") {
        raw += formatTime(fields.date, p.form);
      } else if (p.field == "created") {
        // Without a creation time the field adds nothing, and the rest of the part still counts.
        if (fields.created) raw += formatTime(*fields.created, p.form);
      } else {
        raw += fields.*textField(p.field);
      }
    }
    // The part is cleaned as a whole, after joining. The dots are tested again because field
    // values can produce them: a title of ".." passes Parse as "{title}" and is refused here.
    std::string cleaned = clean(raw);
    if (cleaned.empty() || cleaned == "." || cleaned == "..")
      return fail(errorf("--name-template {} leaves nothing of the name {}", text::Quote(text_),
                         text::Quote(raw)));
    out.push_back(std::move(cleaned));
  }
  return out;
}

std::optional<std::tm> ParseServiceTime(std::string_view text) {
  std::tm t{};
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  // The first 19 characters end with the seconds, as in "2026-01-02T14:30:00".
  std::string copy(text.substr(0, 19));
  int got = std::sscanf(copy.c_str(), "%4d-%2d-%2d%*1[T ]%2d:%2d:%2d", &y, &mo, &d, &h, &mi, &s);
  // The separator is matched but not counted, so a date alone gives 3 and leaves the time at
  // midnight. "2026-01-02" becomes tm_year 126, tm_mon 0 and tm_mday 2.
  if (got < 3) return std::nullopt;
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  return t;
}

}  // namespace quillora::results
