/*
 * Turns a jq program that is only a path into a list of steps, and walks those steps over a JSON
 * value, printing in jq's text form. The parser declines with nullopt whatever it does not take.
 * The run recurses from the first step to the last, forks where a step iterates, and gathers
 * results in a buffer that reaches the stream in large pieces and when the run ends. Two helpers
 * serve the callers before a run: one checks a whole value, the other tells a pruning reader which
 * parts to build.
 */
#include "output/jq_path.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <nlohmann/json.hpp>
#include <utility>

#include "text/text.hpp"

namespace quillora::output {

namespace {

// ---------------------------------------------------------------------------------------------
// The reader. It takes a narrow form of each step and leaves the rest to libjq: white space
// only around `|` and inside brackets, whole-number indexes, plain escapes in key strings.

class PathReader {
 public:
  explicit PathReader(std::string_view p) : p_(p) {}

  // Reads one term per turn. The steps of piped terms go into one list, because `.a | .b` gives
  // the same results as `.a.b`. Text left after a term that is not a pipe, as in `.a .b`, declines
  // the whole program.
  std::optional<std::vector<PathStep>> read() {
    skipSpace();
    while (true) {
      if (!term()) return std::nullopt;
      skipSpace();
      if (at_ == p_.size()) return std::move(steps_);
      if (p_[at_] != '|') return std::nullopt;
      ++at_;
      skipSpace();
    }
  }

 private:
  static bool identStart(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  }
  static bool identChar(char c) { return identStart(c) || (c >= '0' && c <= '9'); }

  // Gives NUL past the end, so lookahead needs no bounds check of its own: NUL matches none of the
  // characters the callers look for.
  char peek(std::size_t ahead = 0) const {
    return at_ + ahead < p_.size() ? p_[at_ + ahead] : '\0';
  }
  void skipSpace() {
    while (at_ < p_.size() &&
           (p_[at_] == ' ' || p_[at_] == '\t' || p_[at_] == '\n' || p_[at_] == '\r'))
      ++at_;
  }

  // `.` alone, or `.` and its first step, then any further steps.
  bool term() {
    if (peek() != '.') return false;
    ++at_;
    if (identStart(peek())) {
      if (!field()) return false;
    } else if (peek() == '"') {
      if (!quotedKey()) return false;
    } else if (peek() == '[') {
      if (!bracket()) return false;
    } else {
      // `.` itself; `..` is recursion and `.?` a try, neither a path here.
      return peek() != '.' && peek() != '?';
    }
    while (true) {
      // The dot is taken only with a name or a quote behind it. In `.a.[0]` the loop stops before
      // the second dot, and read() then declines because it is not a pipe.
      if (peek() == '.' && identStart(peek(1))) {
        ++at_;
        if (!field()) return false;
      } else if (peek() == '.' && peek(1) == '"') {
        ++at_;
        if (!quotedKey()) return false;
      } else if (peek() == '[') {
        if (!bracket()) return false;
      } else {
        return true;
      }
    }
  }

  bool field() {
    std::size_t start = at_;
    while (identChar(peek())) ++at_;
    return push({PathStep::Kind::Key, std::string(p_.substr(start, at_ - start)), 0, false});
  }

  bool quotedKey() {
    auto key = stringLiteral();
    return key && push({PathStep::Kind::Key, std::move(*key), 0, false});
  }

  // Entered on the `[`. An empty pair iterates, a quoted string is a key, and otherwise a whole
  // number must stand directly after an optional minus.
  bool bracket() {
    ++at_;  // [
    skipSpace();
    if (peek() == ']') {
      ++at_;
      return push({PathStep::Kind::Each, {}, 0, false});
    }
    PathStep step;
    if (peek() == '"') {
      auto key = stringLiteral();
      if (!key) return false;
      step = {PathStep::Kind::Key, std::move(*key), 0, false};
    } else {
      bool negative = peek() == '-';
      if (negative) ++at_;
      std::size_t start = at_;
      long long n = 0;
      while (peek() >= '0' && peek() <= '9' && at_ - start < 9) n = n * 10 + (p_[at_++] - '0');
      // No more than nine digits are read, so the number fits an int. A tenth digit, or none at
      // all as in `[-]` or `[1:2]` after its first part, must not pass as an index; the slice
      // fails at the closing bracket check below.
      if (at_ == start || (peek() >= '0' && peek() <= '9')) return false;
      step = {PathStep::Kind::Index, {}, static_cast<int>(negative ? -n : n), false};
    }
    skipSpace();
    if (peek() != ']') return false;
    ++at_;
    return push(std::move(step));
  }

  // The step, and its `?` if one follows.
  bool push(PathStep step) {
    if (peek() == '?') {
      step.optional = true;
      ++at_;
    }
    steps_.push_back(std::move(step));
    return true;
  }

  static int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Entered on the opening quote, and leaves at_ just past the closing one. Gives the key with its
  // escapes resolved, or nullopt for a raw control character, invalid UTF-8, an escape not listed
  // below or a missing closing quote.
  std::optional<std::string> stringLiteral() {
    ++at_;  // "
    std::string out;
    while (at_ < p_.size()) {
      const char c = p_[at_];
      if (c == '"') {
        ++at_;
        return out;
      }
      if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
      if (c != '\\') {
        text::Rune r = text::DecodeRune(p_.substr(at_));
        if (!r.valid) return std::nullopt;
        out.append(p_.substr(at_, static_cast<std::size_t>(r.len)));
        at_ += static_cast<std::size_t>(r.len);
        continue;
      }
      const char e = peek(1);
      at_ += 2;
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out += e;
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          unsigned cp = 0;
          for (int k = 0; k < 4; ++k) {
            int h = hexValue(peek());
            if (h < 0) return std::nullopt;
            cp = cp * 16 + static_cast<unsigned>(h);
            ++at_;
          }
          // Surrogate pairs are libjq's to join.
          if (cp >= 0xD800 && cp <= 0xDFFF) return std::nullopt;
          text::AppendRune(out, cp);
          break;
        }
        default:  // interpolation and anything else
          return std::nullopt;
      }
    }
    return std::nullopt;
  }

  std::string_view p_;
  std::size_t at_ = 0;
  std::vector<PathStep> steps_;
};

// ---------------------------------------------------------------------------------------------
// jq's text forms.

void appendJqNumber(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "null";
    return;
  }
  // An infinity becomes the largest finite number of its sign. NaN has to be gone by now, since
  // clamping would not change it.
  v = std::clamp(v, -DBL_MAX, DBL_MAX);
  const text::ShortestDecimal d = text::Shortest(v);
  const int digits = static_cast<int>(d.Digits.size());
  int point = d.Exp + 1;  // digits before the decimal point
  if (d.Negative) out += '-';
  // The exponent form is for numbers below 0.0001 in size, or with more than 15 zeros to add after
  // the digits. For 0.00001 the digit is "1" and point is -4, giving 1e-05; 0.0001 has point -3
  // and is written out. 1e15 is written out too, while 1e16 has point 17, above 1 + 15, and
  // becomes 1e+16.
  if (point <= -4 || point > digits + 15) {
    out += d.Digits[0];
    if (digits > 1) {
      out += '.';
      out.append(d.Digits, 1);
    }
    const int e = point - 1;
    out += e < 0 ? "e-" : "e+";
    std::string exp = std::to_string(std::abs(e));
    // The exponent has at least two digits, so 5 is written as 05.
    if (exp.size() < 2) out += '0';
    out += exp;
  } else if (point <= 0) {
    out += "0.";
    // For 0.0001, point is -3: three zeros go between "0." and the digit.
    out.append(static_cast<std::size_t>(-point), '0');
    out += d.Digits;
  } else if (point >= digits) {
    // For 1200 the digits are "12" and point is 4, so two zeros are added.
    out += d.Digits;
    out.append(static_cast<std::size_t>(point - digits), '0');
  } else {
    // For 12.5 the digits are "125" and point is 2, so the dot goes after "12".
    out.append(d.Digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(d.Digits, static_cast<std::size_t>(point));
  }
}

// Control characters and DEL escaped, everything else as it is (the text is valid UTF-8).
void appendJqString(std::string& out, std::string_view s) {
  constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char c : s) {
    // Where char is signed, bytes from 0x80 up are negative and would count as control characters
    // without this cast.
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u != 0x7f) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
      continue;
    }
    switch (c) {
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        out += "\\u00";
        out += kHex[u >> 4];
        out += kHex[u & 0xF];
    }
  }
  out += '"';
}

const char* kindName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return "boolean";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::object:
      return "object";
    // Signed, unsigned and floating numbers are one kind to jq.
    default:
      return "number";
  }
}

bool validUTF8(std::string_view s) {
  while (!s.empty()) {
    if (static_cast<unsigned char>(s[0]) < 0x80) {
      s.remove_prefix(1);
      continue;
    }
    text::Rune r = text::DecodeRune(s);
    if (!r.valid) return false;
    s.remove_prefix(static_cast<std::size_t>(r.len));
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// The run.

class PathRun {
 public:
  PathRun(const std::vector<PathStep>& steps, std::ostream& out) : steps_(steps), out_(out) {}
  // Writes what is still buffered, also when a step has failed, so the results before an error
  // reach the stream.
  ~PathRun() { flush(); }
  PathRun(const PathRun&) = delete;
  PathRun& operator=(const PathRun&) = delete;

  // Applies the steps from i on to v; past the last step v itself is a result. The recursion is as
  // deep as the path is long, however deep the value is nested.
  Status from(std::size_t i, const nlohmann::json& v) {
    // Stands in for a missing member or element, and the later steps run on it: on {}, `.a.b`
    // prints null, but `.a[]` fails because null cannot be iterated over. It is static so that the
    // reference handed down stays valid.
    static const nlohmann::json kNull;
    if (i == steps_.size()) return emit(v), Status{};
    const PathStep& step = steps_[i];
    switch (step.kind) {
      case PathStep::Kind::Key:
        if (v.is_object()) {
          auto it = v.find(step.key);
          return from(i + 1, it == v.end() ? kNull : *it);
        }
        if (v.is_null()) return from(i + 1, v);
        // Silences this step alone. On {"a":1}, `.a?.b` still fails, as the error comes from `.b`.
        if (step.optional) return {};
        return fail(keyError(v, step.key));
      case PathStep::Kind::Index:
        if (v.is_array()) {
          long long at = step.index;
          // In an array of three, -1 becomes 2; -4 becomes -1, which is outside and gives null.
          if (at < 0) at += static_cast<long long>(v.size());
          const bool inside = at >= 0 && at < static_cast<long long>(v.size());
          return from(i + 1, inside ? v[static_cast<std::size_t>(at)] : kNull);
        }
        if (v.is_null()) return from(i + 1, v);
        if (step.optional) return {};
        return fail(std::string("Cannot index ") + kindName(v) + " with number");
      case PathStep::Kind::Each:
        if (v.is_array() || v.is_object()) {
          // The first element to fail ends the loop; results from the elements before it stay in
          // the buffer.
          for (const nlohmann::json& e : v)
            if (auto st = from(i + 1, e); !st) return st;
          return {};
        }
        if (step.optional) return {};
        return fail(iterateError(v));
    }
    return {};
  }

 private:
  static std::string keyError(const nlohmann::json& v, const std::string& key) {
    std::string message = std::string("Cannot index ") + kindName(v) + " with string";
    // libjq names short keys only, as C text (up to a NUL).
    if (key.size() < 30) message += " \"" + std::string(key.c_str()) + "\"";
    return message;
  }

  // The value in at most 14 bytes, the last three "..." when it is cut.
  static std::string iterateError(const nlohmann::json& v) {
    std::string shown;
    AppendJqJSON(shown, v);
    // A string of the letters a to p takes 18 bytes with its quotes. It is cut to 14, and the last
    // three are overwritten, leaving the opening quote, a to j and "...".
    if (shown.size() > 14) {
      shown.resize(14);
      shown.replace(11, 3, "...");
    }
    return std::string("Cannot iterate over ") + kindName(v) + " (" + shown + ")";
  }

  void emit(const nlohmann::json& v) {
    if (v.is_string()) {
      buf_ += v.get_ref<const std::string&>();
    } else {
      AppendJqJSON(buf_, v);
    }
    buf_ += '\n';
    // Keeps memory bounded when a path gives many results, without a stream write for each of
    // them.
    if (buf_.size() >= 64 * 1024) flush();
  }

  void flush() {
    out_.write(buf_.data(), static_cast<std::streamsize>(buf_.size()));
    buf_.clear();
  }

  const std::vector<PathStep>& steps_;
  std::ostream& out_;
  std::string buf_;
};

}  // namespace

std::optional<std::vector<PathStep>> ParsePath(std::string_view program) {
  return PathReader(program).read();
}

bool PathReady(const nlohmann::json& v) {
  // A stack of its own instead of recursion, so that very deep input cannot exhaust the call stack
  // before its depth is judged. The outermost value has depth 1. Only arrays and objects are held
  // to the limit, so a number inside 256 nested arrays, at depth 257, still passes.
  std::vector<std::pair<const nlohmann::json*, int>> todo = {{&v, 1}};
  while (!todo.empty()) {
    auto [x, depth] = todo.back();
    todo.pop_back();
    switch (x->type()) {
      case nlohmann::json::value_t::object:
        if (depth > kJqMaxDepth) return false;
        for (auto it = x->begin(); it != x->end(); ++it) {
          if (!validUTF8(it.key())) return false;
          todo.emplace_back(&*it, depth + 1);
        }
        break;
      case nlohmann::json::value_t::array:
        if (depth > kJqMaxDepth) return false;
        for (const nlohmann::json& e : *x) todo.emplace_back(&e, depth + 1);
        break;
      case nlohmann::json::value_t::string:
        if (!validUTF8(x->get_ref<const std::string&>())) return false;
        break;
      case nlohmann::json::value_t::number_float:
        if (!std::isfinite(x->get<double>())) return false;
        break;
      case nlohmann::json::value_t::binary:
      case nlohmann::json::value_t::discarded:
        return false;
      default:
        break;
    }
  }
  return true;
}

Status RunPath(const std::vector<PathStep>& steps, const nlohmann::json& v, std::ostream& out) {
  PathRun run(steps, out);
  return run.from(0, v);
}

quillora::json::Need PathNeed(const std::vector<PathStep>& steps, std::size_t depth,
                              std::string_view key, long long index) {
  // Depth counts from 1 and must not exceed the number of steps, so an empty path must never ask;
  // the filter requests the whole value for that one. With `.a[0]`, member "a" at depth 1 is
  // needed in part and element 0 at depth 2 whole.
  const PathStep& step = steps[depth - 1];
  bool needed = false;
  switch (step.kind) {
    case PathStep::Kind::Each:
      needed = true;
      break;
    case PathStep::Kind::Key:
      // A negative index marks an object member, for which the key counts.
      needed = index < 0 && key == step.key;
      break;
    case PathStep::Kind::Index:
      // Counted from the end, any element may be the one.
      needed = index >= 0 && (step.index < 0 || index == step.index);
      break;
  }
  if (!needed) return quillora::json::Need::Nothing;
  return depth == steps.size() ? quillora::json::Need::Whole : quillora::json::Need::Part;
}

void AppendJqJSON(std::string& out, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      out += "null";
      return;
    case nlohmann::json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::number_integer:
      // Integers beyond 2^53 may change in the conversion to double: 9007199254740993 is printed
      // as 9007199254740992.
      return appendJqNumber(out, static_cast<double>(v.get<std::int64_t>()));
    case nlohmann::json::value_t::number_unsigned:
      return appendJqNumber(out, static_cast<double>(v.get<std::uint64_t>()));
    case nlohmann::json::value_t::number_float:
      return appendJqNumber(out, v.get<double>());
    case nlohmann::json::value_t::string:
      return appendJqString(out, v.get_ref<const std::string&>());
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const nlohmann::json& e : v) {
        if (!first) out += ',';
        first = false;
        // Recurses once per nesting level, which the filter's depth checks bound before a run.
        AppendJqJSON(out, e);
      }
      out += ']';
      return;
    }
    case nlohmann::json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        appendJqString(out, it.key());
        out += ':';
        AppendJqJSON(out, *it);
      }
      out += '}';
      return;
    }
    default:
      out += "null";
  }
}

}  // namespace quillora::output
