// Our JSON writer and the JSON printers.
#include <cmath>
#include <cstdlib>
#include <ostream>
#include <vector>

#include "output/output.hpp"
#include "text/text.hpp"

namespace quillora::output {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, unsigned cp) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xF];
}

void appendString(std::string& out, std::string_view s) {
  out += '"';
  while (!s.empty()) {
    text::Rune r = text::DecodeRune(s);
    if (!r.valid) {
      out += "\\ufffd";
    } else {
      switch (r.cp) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        // Kept out of HTML and JavaScript contexts that might embed the output.
        case '<':
        case '>':
        case '&':
        case 0x2028:
        case 0x2029:
          appendUnicodeEscape(out, r.cp);
          break;
        default:
          if (r.cp < 0x20) {
            appendUnicodeEscape(out, r.cp);
          } else {
            out.append(s.substr(0, r.len));
          }
      }
    }
    s.remove_prefix(r.len);
  }
  out += '"';
}

Status appendNumber(std::string& out, double v) {
  if (!std::isfinite(v)) return fail("json: unsupported value: " + text::FormatFloat(v));
  text::ShortestDecimal d = text::Shortest(v);
  double a = std::fabs(v);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    if (d.Negative) out += '-';
    out += d.Digits[0];
    if (d.Digits.size() > 1) {
      out += '.';
      out.append(d.Digits, 1);
    }
    out += d.Exp < 0 ? "e-" : "e+";
    out += std::to_string(std::abs(d.Exp));
  } else {
    out += text::PlainDecimal(d);
  }
  return {};
}

void newline(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

Status appendScalar(std::string& out, const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
      out += "null";
      return {};
    case T::boolean:
      out += v.get<bool>() ? "true" : "false";
      return {};
    case T::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      return {};
    case T::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      return {};
    case T::number_float:
      return appendNumber(out, v.get<double>());
    case T::string:
      appendString(out, v.get_ref<const std::string&>());
      return {};
    case T::binary:
      return fail("json: unsupported type: binary");
    default:
      return fail("json: unsupported value: discarded");
  }
}

// Iterative, so that no nesting depth of a service document can exhaust the stack.
Status appendValue(std::string& out, const nlohmann::json& root, bool indent) {
  struct Frame {
    const nlohmann::json* container;
    nlohmann::json::const_iterator next;
    bool first;
  };
  std::vector<Frame> stack;
  auto open = [&](const nlohmann::json& v) -> Status {
    if (!v.is_array() && !v.is_object()) return appendScalar(out, v);
    if (v.empty()) {
      out += v.is_array() ? "[]" : "{}";
      return {};
    }
    out += v.is_array() ? '[' : '{';
    stack.push_back({&v, v.cbegin(), true});
    return {};
  };

  if (auto st = open(root); !st) return st;
  while (!stack.empty()) {
    Frame& f = stack.back();
    const bool isObject = f.container->is_object();
    if (f.next == f.container->cend()) {
      stack.pop_back();
      if (indent) newline(out, static_cast<int>(stack.size()));
      out += isObject ? '}' : ']';
      continue;
    }
    if (!f.first) out += ',';
    f.first = false;
    if (indent) newline(out, static_cast<int>(stack.size()));
    // nlohmann keeps object members in a std::map: already in ascending byte order.
    if (isObject) {
      appendString(out, f.next.key());
      out += indent ? ": " : ":";
    }
    const nlohmann::json& item = *f.next;
    ++f.next;  // before open(), which may move the stack
    if (auto st = open(item); !st) return st;
  }
  return {};
}

// The text with every number token "-0" written "-0.0". nlohmann::json reads "-0" as the integer
// zero, which would print as "0"; as written it is negative zero.
std::optional<std::string> negativeZeroAsReal(std::string_view text) {
  std::optional<std::string> out;
  bool inString = false;
  std::size_t copied = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
      continue;
    }
    if (c != '-' || i + 1 >= text.size() || text[i + 1] != '0') continue;
    // A number starts a value: at the start, or after "[", "," or ":" (not in "1e-0").
    std::size_t p = i;
    while (p > 0 && (text[p - 1] == ' ' || text[p - 1] == '\t' || text[p - 1] == '\n' ||
                     text[p - 1] == '\r')) {
      --p;
    }
    if (p > 0 && text[p - 1] != '[' && text[p - 1] != ',' && text[p - 1] != ':') continue;
    char next = i + 2 < text.size() ? text[i + 2] : ' ';
    if ((next >= '0' && next <= '9') || next == '.' || next == 'e' || next == 'E') continue;
    if (!out) out.emplace();
    out->append(text.substr(copied, i + 2 - copied)).append(".0");
    copied = i + 2;
  }
  if (out) out->append(text.substr(copied));
  return out;
}

// The raw text re-encoded, or nothing when it is not JSON or cannot be written again.
std::optional<std::string> reencode(std::string_view data, bool indent) {
  auto v = ParseJSON(data);
  if (!v) return std::nullopt;
  auto s = WriteJSON(*v, indent);
  if (!s) return std::nullopt;
  return *s;
}

}  // namespace

Result<std::string> WriteJSON(const nlohmann::json& v, bool indent) {
  std::string out;
  if (auto st = appendValue(out, v, indent); !st) return fail(st.error());
  return out;
}

std::string JSONString(std::string_view s) {
  std::string out;
  appendString(out, s);
  return out;
}

std::optional<nlohmann::json> ParseJSON(std::string_view text) {
  auto patched = negativeZeroAsReal(text);
  if (patched) text = *patched;
  auto v = nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

void PrintJSON(const IO& io, const nlohmann::json& v) {
  auto s = WriteJSON(v, true);
  if (s) *io.out << *s << '\n';
}

void PrintJSONRaw(const IO& io, std::string_view data) {
  auto s = reencode(data, true);
  *io.out << (s ? std::string_view(*s) : data) << '\n';
}

void PrintJSONL(const IO& io, const nlohmann::json& v) {
  auto s = WriteJSON(v, false);
  if (s) {
    *io.out << *s << '\n';
  } else {
    *io.err << "Error marshaling JSON: " << s.error().message() << '\n';
  }
}

void PrintJSONLRaw(const IO& io, std::string_view data) {
  auto s = reencode(data, false);
  *io.out << (s ? std::string_view(*s) : data) << '\n';
}

}  // namespace quillora::output
