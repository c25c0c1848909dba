#include "json/json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <iterator>
#include <nlohmann/json.hpp>
#include <ostream>
#include <vector>

#include "text/text.hpp"

namespace quillora::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes exactly four hex digits, highest first, so cp must not exceed 0xFFFF; the largest the
// callers pass is 0x2029. For 0x2028 the shifts 12, 8, 4 and 0 pick 2, 0, 2 and 8.
void appendUnicodeEscape(std::string& out, unsigned cp) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xF];
}

// Printable ASCII that is written as it is.
bool plain(char c) {
  return c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

void appendString(std::string& out, std::string_view s) {
  out += '"';
  while (!s.empty()) {
    // Runs of plain bytes in one piece: most text is nothing else.
    std::size_t run = 0;
    while (run < s.size() && plain(s[run])) ++run;
    out.append(s.substr(0, run));
    s.remove_prefix(run);
    if (s.empty()) break;
    // The byte here is a character to escape, DEL, or the start of a multi-byte or broken
    // sequence. The loop moves on by r.len in each case, so at least one byte must be reported
    // even for invalid input.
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
  // Very small and very large magnitudes take exponent form: the digits 15 with exponent -7 give
  // 1.5e-7, and 1e21 becomes 1e+21. Zero is also below 1e-6, so it is excluded by its own test.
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

// Iterative, so that no nesting depth of a document can exhaust the stack. With a `sink`, the
// text goes there whenever a piece of it is ready, so a large document is never held twice.
Status appendValue(std::string& out, const nlohmann::json& root, bool indent,
                   std::ostream* sink = nullptr) {
  constexpr std::size_t kPiece = 64 * 1024;
  struct Frame {
    const nlohmann::json* container;
    nlohmann::json::const_iterator next;
    bool first;
  };
  std::vector<Frame> stack;
  // Writes a leaf or an empty container whole. For a filled container it writes only the opening
  // bracket and pushes a frame, leaving the members and the closing bracket to the loop below.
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
    if (sink != nullptr && out.size() >= kPiece) {
      sink->write(out.data(), static_cast<std::streamsize>(out.size()));
      out.clear();
    }
    Frame& f = stack.back();
    const bool isObject = f.container->is_object();
    if (f.next == f.container->cend()) {
      stack.pop_back();
      // The frame is gone already, so the stack size is the depth of the container itself and the
      // bracket lines up with the line that opened it. For [1] the item comes at depth 1, after
      // two spaces, and the closing bracket at depth 0, after none.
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

// The writer's error for the first value of `v` it cannot write, checked before a printer
// writes anything: a failure leaves no partial output.
Status encodable(const nlohmann::json& v) {
  std::vector<const nlohmann::json*> todo = {&v};
  std::string scratch;
  while (!todo.empty()) {
    const nlohmann::json& x = *todo.back();
    todo.pop_back();
    if (x.is_structured()) {
      // Last first, so that values come off the stack in the writer's order.
      for (auto it = x.crbegin(); it != x.crend(); ++it) todo.push_back(&*it);
    } else if (x.is_binary() || x.is_discarded() ||
               (x.is_number_float() && !std::isfinite(x.get<double>()))) {
      // Reached only for values that appendScalar() refuses, so the check and the writer share one
      // error text and nothing lands in scratch.
      return appendScalar(scratch, x);
    }
  }
  return {};
}

// "[json.exception.parse_error.101] parse error at ...": the text after the tag.
std::string readerMessage(const nlohmann::detail::exception& e) {
  std::string_view what = e.what();
  if (auto pos = what.find("] "); what.starts_with("[json.exception.") && pos != what.npos) {
    what.remove_prefix(pos + 2);
  }
  return std::string(what);
}

// Builds the value of a JSON text for nlohmann's reader, as its own reader does, but refusing
// nesting deeper than kMaxJSONDepth and keeping "-0" negative zero.
class Builder {
 public:
  using json = nlohmann::json;

  explicit Builder(json& root) : root_(root) {}
  // Leaves the root object's member `key` out when it is an array or an object, and notes where
  // its text starts and ends; `consumed` counts the bytes the reader has taken.
  Builder(json& root, std::string_view key, const std::size_t* consumed)
      : root_(root), cutKey_(key), consumed_(consumed) {}

  bool null() { return add(nullptr); }
  bool boolean(bool v) { return add(v); }
  // The reader hands non-negative integers to number_unsigned, so a signed zero was "-0".
  bool number_integer(json::number_integer_t v) { return v == 0 ? add(-0.0) : add(v); }
  bool number_unsigned(json::number_unsigned_t v) { return add(v); }
  bool number_float(json::number_float_t v, const json::string_t&) { return add(v); }
  bool string(json::string_t& v) { return add(v); }
  bool binary(json::binary_t& v) { return add(std::move(v)); }
  bool start_object(std::size_t) { return open(json::value_t::object); }
  bool key(json::string_t& k) {
    if (skipping_ > 0) return true;
    if (consumed_ != nullptr && stack_.size() == 1 && k == cutKey_) {
      // A repeated key takes the later value, whatever that is.
      cut_ = false;
      cutNext_ = true;
    }
    member_ = &(*stack_.back())[k];
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(json::value_t::array); }
  bool end_array() { return close(); }

  // Where the member left out lies in the text, if one was.
  std::optional<std::pair<std::size_t, std::size_t>> cut() const {
    if (!cut_) return std::nullopt;
    return std::pair(cutStart_, cutEnd_);
  }
  // The value without the member left out.
  void dropCut() {
    if (cut_) root_.erase(std::string(cutKey_));
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = readerMessage(e);
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  template <class V>
  bool add(V&& v) {
    if (skipping_ > 0) return true;
    cutNext_ = false;
    place(json(std::forward<V>(v)));
    return true;
  }
  json* place(json&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    if (stack_.back()->is_array()) {
      stack_.back()->push_back(std::move(v));
      return &stack_.back()->back();
    }
    *member_ = std::move(v);
    return member_;
  }
  bool open(json::value_t type) {
    if (stack_.size() + skipping_ >= static_cast<std::size_t>(kMaxJSONDepth)) {
      error_ = fmt::format("nesting deeper than {} levels", kMaxJSONDepth);
      return false;
    }
    if (skipping_ > 0 || cutNext_) {
      // The reader has just taken the opening bracket.
      if (skipping_++ == 0) cutStart_ = *consumed_ - 1;
      cutNext_ = false;
      return true;
    }
    stack_.push_back(place(json(type)));
    return true;
  }
  bool close() {
    if (skipping_ > 0) {
      if (--skipping_ == 0) {
        cutEnd_ = *consumed_;  // the closing bracket included
        cut_ = true;
      }
      return true;
    }
    stack_.pop_back();
    return true;
  }

  json& root_;
  std::vector<json*> stack_;
  json* member_ = nullptr;
  std::string error_;
  std::string_view cutKey_;
  const std::size_t* consumed_ = nullptr;
  bool cutNext_ = false;      // the next value is the member to leave out
  std::size_t skipping_ = 0;  // nesting within the member being left out
  bool cut_ = false;
  std::size_t cutStart_ = 0, cutEnd_ = 0;
};

// Reads a chunked text one byte at a time for nlohmann's reader. With `release` it lets go of
// each chunk once it has read past it; `consumed`, when given, counts the bytes read.
class ChunkIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  ChunkIterator() = default;  // the end
  ChunkIterator(std::deque<std::string>& chunks, bool release, std::size_t* consumed = nullptr)
      : chunks_(&chunks), release_(release), consumed_(consumed) {
    load();
  }

  reference operator*() const { return *p_; }
  ChunkIterator& operator++() {
    if (consumed_ != nullptr) ++*consumed_;
    if (++p_ == end_) {
      next();
      load();
    }
    return *this;
  }
  bool operator==(const ChunkIterator& o) const { return p_ == o.p_; }

 private:
  void next() {
    if (release_) {
      chunks_->pop_front();
    } else {
      ++index_;
    }
  }
  void load() {
    while (index_ < chunks_->size() && (*chunks_)[index_].empty()) next();
    p_ = index_ < chunks_->size() ? (*chunks_)[index_].data() : nullptr;
    end_ = p_ == nullptr ? nullptr : p_ + (*chunks_)[index_].size();
  }

  std::deque<std::string>* chunks_ = nullptr;
  bool release_ = false;
  std::size_t* consumed_ = nullptr;
  std::size_t index_ = 0;  // always 0 with `release`
  const char* p_ = nullptr;
  const char* end_ = nullptr;
};

// The first JSON value from `first`; with `whole`, nothing but white space may follow it.
template <class It>
Result<nlohmann::json> read(It first, It last, bool whole) {
  nlohmann::json v;
  Builder builder(v);
  if (!nlohmann::json::sax_parse(std::move(first), std::move(last), &builder,
                                 nlohmann::json::input_format_t::json, whole)) {
    // The message was set by parse_error() or, for nesting that is too deep, by open().
    return fail(Error(builder.error()));
  }
  return v;
}

}  // namespace

void ChunkedText::append(const char* data, std::size_t n) {
  constexpr std::size_t kChunk = 64 * 1024;
  size_ += n;
  while (n > 0) {
    if (chunks_.empty() || chunks_.back().size() == chunks_.back().capacity()) {
      chunks_.emplace_back();
      chunks_.back().reserve(kChunk);
    }
    std::string& last = chunks_.back();
    // Takes no more than the chunk has room for, so the string never reallocates. With a capacity
    // of 65536, 100000 bytes appended to an empty text fill one chunk and put 34464 in a second.
    std::size_t take = std::min(n, last.capacity() - last.size());
    last.append(data, take);
    data += take;
    n -= take;
  }
}

std::string ChunkedText::takeFront() {
  std::string piece = std::move(chunks_.front());
  chunks_.pop_front();
  size_ -= piece.size();
  return piece;
}

Result<nlohmann::json> ReadJSON(std::string_view text) {
  return read(text.data(), text.data() + text.size(), false);
}

Result<nlohmann::json> ReadJSON(ChunkedText text) {
  return read(ChunkIterator(text.chunks_, true), ChunkIterator(), false);
}

// Builds only what `need` asks for (ReadJSONPruned), checking the rest as Builder does.
class PrunedBuilder {
 public:
  using json = nlohmann::json;

  PrunedBuilder(json& root, Need top, const NeedFn& need) : root_(root), top_(top), need_(need) {}

  bool null() { return add(nullptr); }
  bool boolean(bool v) { return add(v); }
  bool number_integer(json::number_integer_t v) { return v == 0 ? add(-0.0) : add(v); }
  bool number_unsigned(json::number_unsigned_t v) { return add(v); }
  bool number_float(json::number_float_t v, const json::string_t&) { return add(v); }
  bool string(json::string_t& v) { return add(std::move(v)); }
  bool binary(json::binary_t& v) { return add(std::move(v)); }
  bool start_object(std::size_t) { return open(json::value_t::object); }
  bool key(json::string_t& k) {
    if (skipping_ > 0) return true;
    Frame& top = stack_.back();
    memberNeed_ = top.need == Need::Whole ? Need::Whole : need_(stack_.size(), k, -1);
    if (memberNeed_ != Need::Nothing) member_ = &(*top.value)[k];
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(json::value_t::array); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = readerMessage(e);
    return false;
  }

  const std::string& error() const { return error_; }
  int maxDepth() const { return maxDepth_; }

 private:
  struct Frame {
    json* value;
    Need need;
    long long next = 0;  // an array's next index
  };

  // What the next value is asked for; an array keeps null in place of one it does not need.
  Need nextNeed() {
    if (stack_.empty()) return top_;
    Frame& top = stack_.back();
    if (!top.value->is_array()) return memberNeed_;
    if (top.need == Need::Whole) return Need::Whole;
    Need n = need_(stack_.size(), {}, top.next++);
    if (n == Need::Nothing) top.value->push_back(nullptr);
    return n;
  }
  json* place(json&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    json& top = *stack_.back().value;
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    *member_ = std::move(v);
    return member_;
  }
  template <class V>
  bool add(V&& v) {
    if (skipping_ == 0 && nextNeed() != Need::Nothing) place(json(std::forward<V>(v)));
    return true;
  }
  bool open(json::value_t type) {
    const std::size_t depth = stack_.size() + skipping_ + 1;
    if (depth > static_cast<std::size_t>(kMaxJSONDepth)) {
      error_ = fmt::format("nesting deeper than {} levels", kMaxJSONDepth);
      return false;
    }
    maxDepth_ = std::max(maxDepth_, static_cast<int>(depth));
    if (skipping_ > 0) return ++skipping_, true;
    Need n = nextNeed();
    if (n == Need::Nothing) return skipping_ = 1, true;
    stack_.push_back({place(json(type)), n});
    return true;
  }
  bool close() {
    if (skipping_ > 0) return --skipping_, true;
    stack_.pop_back();
    return true;
  }

  json& root_;
  Need top_;
  const NeedFn& need_;
  std::vector<Frame> stack_;
  json* member_ = nullptr;
  Need memberNeed_ = Need::Nothing;
  std::size_t skipping_ = 0;  // nesting within a value left out
  int maxDepth_ = 0;
  std::string error_;
};

class ChunkAccess {
 public:
  static std::deque<std::string>& chunks(ChunkedText& t) { return t.chunks_; }
  // For reading only: an iterator without `release` changes nothing.
  static std::deque<std::string>& chunks(const ChunkedText& t) {
    return const_cast<std::deque<std::string>&>(t.chunks_);
  }
  static void push(ChunkedText& t, std::string piece) {
    t.size_ += piece.size();
    t.chunks_.push_back(std::move(piece));
  }
};

Result<std::optional<ChunkedText>> ReadJSONSplit(ChunkedText text, std::string_view key,
                                                 nlohmann::json& value) {
  std::size_t consumed = 0;
  Builder builder(value, key, &consumed);
  if (!nlohmann::json::sax_parse(ChunkIterator(ChunkAccess::chunks(text), false, &consumed),
                                 ChunkIterator(), &builder, nlohmann::json::input_format_t::json,
                                 false)) {
    return fail(Error(builder.error()));
  }
  auto range = builder.cut();
  if (!range) return std::optional<ChunkedText>();
  builder.dropCut();
  // The member's text: the chunks it covers, those at its ends cut to it.
  std::optional<ChunkedText> out;
  ChunkedText& member = out.emplace();
  std::size_t at = 0;
  for (std::string& chunk : ChunkAccess::chunks(text)) {
    const std::size_t size = chunk.size();
    const std::size_t from = std::max(at, range->first), to = std::min(at + size, range->second);
    if (from == at && to == at + size) {
      ChunkAccess::push(member, std::move(chunk));
    } else if (from < to) {
      member.append(chunk.data() + (from - at), to - from);
    }
    at += size;
    chunk = std::string();
  }
  return out;
}

Result<nlohmann::json> ReadJSONPruned(const ChunkedText& text, Need top, const NeedFn& need,
                                      int& maxDepth) {
  nlohmann::json value;
  PrunedBuilder builder(value, top, need);
  const bool ok =
      nlohmann::json::sax_parse(ChunkIterator(ChunkAccess::chunks(text), false), ChunkIterator(),
                                &builder, nlohmann::json::input_format_t::json, false);
  maxDepth = builder.maxDepth();
  if (!ok) return fail(Error(builder.error()));
  return value;
}

Result<nlohmann::json> ReadWholeJSON(std::string_view text) {
  return read(text.data(), text.data() + text.size(), true);
}

std::optional<nlohmann::json> ParseJSON(std::string_view text) {
  auto v = ReadWholeJSON(text);
  if (!v) return std::nullopt;
  return std::move(*v);
}

// Text that is not one complete JSON value, empty text included, is kept as a binary value, which
// WriteJSON() and WriteJSONLine() refuse.
nlohmann::json ParseData(std::string_view text) {
  if (auto v = ParseJSON(text)) return std::move(*v);
  return RawBytes(text);
}

nlohmann::json RawBytes(std::string_view text) {
  return nlohmann::json::binary(nlohmann::json::binary_t::container_type(text.begin(), text.end()));
}

Result<std::string> WriteJSON(const nlohmann::json& v, bool indent) {
  std::string out;
  // Text built before a failure is dropped with out, so the caller gets a whole document or an
  // error.
  if (auto st = appendValue(out, v, indent); !st) return fail(st.error());
  return out;
}

Status WriteJSONLine(std::ostream& os, const nlohmann::json& v, bool indent) {
  if (auto st = encodable(v); !st) return st;
  std::string out;
  (void)appendValue(out, v, indent, &os);  // cannot fail once checked
  out += '\n';
  os.write(out.data(), static_cast<std::streamsize>(out.size()));
  return {};
}

std::string JSONString(std::string_view s) {
  std::string out;
  appendString(out, s);
  return out;
}

// Treats an explicit null like a missing key, so the getters answer both with their default and
// without calling fail().
const nlohmann::json* Reader::member(const char* key) const {
  auto it = obj_.find(key);
  return it == obj_.end() || it->is_null() ? nullptr : &*it;
}

std::string Reader::text(const char* key) {
  const nlohmann::json* v = member(key);
  if (v == nullptr) return "";
  if (!v->is_string()) return fail(), "";
  return v->get<std::string>();
}

bool Reader::boolean(const char* key) {
  const nlohmann::json* v = member(key);
  if (v == nullptr) return false;
  if (!v->is_boolean()) return fail(), false;
  return v->get<bool>();
}

double Reader::number(const char* key) {
  const nlohmann::json* v = member(key);
  if (v == nullptr) return 0;
  if (!v->is_number()) return fail(), 0;
  return v->get<double>();
}

std::int64_t Reader::integerIn(const char* key, std::int64_t min, std::int64_t max) {
  const nlohmann::json* v = member(key);
  if (v == nullptr) return 0;
  // Holds for signed and unsigned storage but not for floats, so 3.0 is refused.
  if (!v->is_number_integer()) return fail(), 0;
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    // Compared before the cast, which would turn 18446744073709551615 into -1.
    if (u > static_cast<std::uint64_t>(max)) return fail(), 0;
    return static_cast<std::int64_t>(u);
  }
  const auto i = v->get<std::int64_t>();
  if (i < min || i > max) return fail(), 0;
  return i;
}

void Reader::object(const char* key, const std::function<void(Reader&)>& f) {
  const nlohmann::json* v = member(key);
  if (v == nullptr) return;
  if (!v->is_object()) return fail();
  Reader r(*v);
  f(r);
  // A failure inside f marks this reader too, and a later good object cannot clear it.
  ok_ = ok_ && r.ok_;
}

void Reader::eachObject(const char* key, const std::function<void(Reader&)>& f) {
  const nlohmann::json* v = member(key);
  if (v == nullptr) return;
  if (!v->is_array()) return fail();
  for (const nlohmann::json& e : *v) {
    // Stops at the first element that is not an object; f has already run for those before it, and
    // its effects stay.
    if (!e.is_object()) return fail();
    Reader r(e);
    f(r);
    ok_ = ok_ && r.ok_;
  }
}

}  // namespace quillora::json
