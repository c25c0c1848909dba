// JSON parse and write: our reader (exact integers, bounded nesting), our writer (sorted keys,
// exact integers, shortest reals) and the typed reader of service answers.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace quillora::json {

// Our JSON writer: keys in byte order, \u003c \u003e \u0026 \u2028 \u2029 escapes, exact
// integers, shortest reals. Fails on infinities and NaN.
Result<std::string> WriteJSON(const nlohmann::json& v, bool indent);
// The same text and a line break on `os`, handed over in pieces as it is made so that a large
// document is never held twice. Nothing is written when `v` cannot be.
Status WriteJSONLine(std::ostream& os, const nlohmann::json& v, bool indent);
// A text as a JSON string literal, quotes included.
std::string JSONString(std::string_view s);

// The deepest nesting of arrays and objects that the JSON reader accepts.
inline constexpr int kMaxJSONDepth = 512;

// A text that arrives in pieces, such as an answer being received.
class ChunkedText {
 public:
  void append(const char* data, std::size_t n);
  std::size_t size() const { return size_; }
  bool empty() const { return chunks_.empty(); }
  // Lets go of the first piece and hands it over.
  std::string takeFront();

 private:
  friend Result<nlohmann::json> ReadJSON(ChunkedText text);
  friend class ChunkAccess;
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

// ReadJSON's value into `value`, except that when it is an object whose member `key` is an
// array or an object, that member is left out of it and handed over as its text: checked by
// the reader like the rest (syntax, nesting), never built. A key given twice takes the later
// member.
Result<std::optional<ChunkedText>> ReadJSONSplit(ChunkedText text, std::string_view key,
                                                 nlohmann::json& value);

// How much of a value ReadJSONPruned builds. For the member `key` of an object (index -1) or
// the element `index` of an array, at nesting `depth` (1: those of the top value), `need`
// answers Nothing (left out; an array keeps null in its place, so that indexes hold), Part
// (built, its own members and elements asked about in turn) or Whole.
enum class Need { Nothing, Part, Whole };
using NeedFn = std::function<Need(std::size_t depth, std::string_view key, long long index)>;

// ReadJSON's value of the chunked text (which stays whole) with only what `need` asks for
// (`top`: the top value itself), checked all the same; `maxDepth` gets the deepest nesting
// of the whole text.
Result<nlohmann::json> ReadJSONPruned(const ChunkedText& text, Need top, const NeedFn& need,
                                      int& maxDepth);

// A whole JSON text: nothing but white space may follow the value. ReadWholeJSON fails with
// the reader's message.
Result<nlohmann::json> ReadWholeJSON(std::string_view text);
std::optional<nlohmann::json> ParseJSON(std::string_view text);

// Data for the printers: a JSON value, or bytes that are not JSON (a binary value), which
// they write as they are.
nlohmann::json RawBytes(std::string_view text);
// The value of a JSON text, or its bytes when it is not one.
nlohmann::json ParseData(std::string_view text);

// Typed reads of the optional members of an object from the service. An absent or null
// member gives the default ("", 0, false, nothing); a member of another type gives the default
// and marks the read failed, so that the caller can show the answer as it came instead.
class Reader {
 public:
  explicit Reader(const nlohmann::json& obj) : obj_(obj) {}

  bool ok() const { return ok_; }
  void fail() { ok_ = false; }

  // The member, or nullptr when it is absent or null.
  const nlohmann::json* member(const char* key) const;
  std::string text(const char* key);
  bool boolean(const char* key);
  // Any number, as a real.
  double number(const char* key);
  // A whole number within the range of T.
  template <class T>
  T integer(const char* key) {
    return static_cast<T>(
        integerIn(key, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
  }
  // An object member read by `f`; its failures are this reader's.
  void object(const char* key, const std::function<void(Reader&)>& f);
  // Each element of an array member, which must hold objects, read by `f`.
  void eachObject(const char* key, const std::function<void(Reader&)>& f);

 private:
  std::int64_t integerIn(const char* key, std::int64_t min, std::int64_t max);

  const nlohmann::json& obj_;
  bool ok_ = true;
};

}  // namespace quillora::json
