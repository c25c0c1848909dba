// Unicode-aware text forms: quoting, trimming, case mapping, folding and display width.
#include "text/text.hpp"

#include <utf8proc.h>

#include <array>

namespace quillora::text {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes exactly `digits` digits, highest first, and drops higher bits. 0x1B with two digits takes
// shift 4, then shift 0, and gives "1b".
void appendHex(std::string& out, std::uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

// Letters, marks, numbers, punctuation, symbols and the ASCII space.
bool isPrint(char32_t c) {
  if (c < 0x80) return c >= 0x20 && c < 0x7F;
  // The range test relies on the order of utf8proc's category constants, where separators,
  // controls, format characters and private use come after SO and unassigned comes before LU. A
  // no-break space therefore counts as not printable.
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  return cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_SO;
}

bool isSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // The range ends at U+200A, so the zero-width space U+200B is not trimmed.
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Applies `map` to every valid character; bytes that are not valid UTF-8 pass unchanged.
template <class F>
std::string mapRunes(std::string_view s, F map) {
  std::string out;
  // Only a first guess: a mapped character may encode to more or fewer bytes than the original.
  out.reserve(s.size());
  while (!s.empty()) {
    Rune r = DecodeRune(s);
    if (r.valid) {
      AppendRune(out, map(r.cp));
    } else {
      out += s[0];
    }
    // len is at least 1 for non-empty text, also for an invalid byte, so the loops built on
    // DecodeRune always move on.
    s.remove_prefix(r.len);
  }
  return out;
}

// The representative of a character's simple case-folding class. Upper- then lower-casing
// merges every class (K k U+212A, s S U+017F, sigma forms, DZ digraphs) except the Turkic
// dotted and dotless i, which fold only to themselves.
std::int64_t foldKey(char32_t c) {
  // Without this exception both characters would end up as a plain i in the step below.
  if (c == 0x130 || c == 0x131) return c;
  auto v = static_cast<utf8proc_int32_t>(c);
  // The order matters: U+017F goes up to S and then down to s, whereas lower-casing alone would
  // leave it unchanged.
  return utf8proc_tolower(utf8proc_toupper(v));
}

}  // namespace

// The lead byte fixes the length and the allowed range of the second byte, then each further byte
// adds six bits. E2 82 AC starts as 0x2, becomes 0x82 and ends as 0x20AC.
Rune DecodeRune(std::string_view s) {
  if (s.empty()) return {0xFFFD, 0, false};
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1, true};
  const Rune bad{0xFFFD, 1, false};
  int need = 0;
  char32_t cp = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // C0 and C1 are left out because they could only start overlong forms; they end in the last
  // branch with stray continuation bytes and F5 to FF.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    need = 1;
    cp = c0 & 0x1F;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    need = 2;
    cp = c0 & 0x0F;
    if (c0 == 0xE0) lo = 0xA0;  // overlong
    if (c0 == 0xED) hi = 0x9F;  // surrogates
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    need = 3;
    cp = c0 & 0x07;
    if (c0 == 0xF0) lo = 0x90;  // overlong
    if (c0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return bad;
  }
  // A sequence cut off by the end of the text reports one bad byte, and the caller then decodes
  // the bytes after it on their own.
  if (s.size() < static_cast<std::size_t>(need) + 1) return bad;
  for (int k = 1; k <= need; ++k) {
    unsigned char c = b(k);
    // Only the second byte has the narrowed range. On failure just the lead byte is consumed, so
    // in E2 28 the "(" survives as a character.
    if (k == 1 ? (c < lo || c > hi) : (c & 0xC0) != 0x80) return bad;
    cp = (cp << 6) | (c & 0x3F);
  }
  return {cp, need + 1, true};
}

// Picks the shortest form by size: U+00E9 gives C3 A9. It does not check for surrogates or values
// above U+10FFFF, so callers must pass valid code points.
void AppendRune(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    Rune r = DecodeRune(s);
    // Tests the valid flag and not the code point, so a real U+FFFD in the text is kept as it is.
    if (!r.valid) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[0]), 2);
    } else if (r.cp == '"' || r.cp == '\\') {
      out += '\\';
      out += static_cast<char>(r.cp);
    } else if (isPrint(r.cp)) {
      out.append(s.substr(0, r.len));
    } else {
      switch (r.cp) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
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
        case '\v':
          out += "\\v";
          break;
        default:
          if (r.cp < 0x20 || r.cp == 0x7F) {
            out += "\\x";
            appendHex(out, r.cp, 2);
          } else if (r.cp < 0x10000) {
            out += "\\u";
            appendHex(out, r.cp, 4);
          } else {
            out += "\\U";
            appendHex(out, r.cp, 8);
          }
      }
    }
    s.remove_prefix(r.len);
  }
  out += '"';
  return out;
}

// The highest match is U+009F, so the two hex digits Printable writes are enough for each of them.
bool IsControl(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

// Unlike Quote, it adds no surrounding quotes and leaves quotes and backslashes alone, so the
// result is for display and cannot be decoded back without ambiguity.
std::string Printable(std::string_view s, Newlines newlines) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    Rune r = DecodeRune(s);
    if (!r.valid || (IsControl(r.cp) && !(r.cp == '\n' && newlines == Newlines::Keep))) {
      out += "\\x";
      appendHex(out, r.valid ? r.cp : static_cast<unsigned char>(s[0]), 2);
    } else {
      out.append(s.substr(0, r.len));
    }
    s.remove_prefix(r.len);
  }
  return out;
}

std::string TrimSpace(std::string_view s) {
  // Leading: decode forwards.
  while (!s.empty()) {
    Rune r = DecodeRune(s);
    // An invalid byte is not white space and stops the trimming, even if its value is 85 or A0.
    if (!r.valid || !isSpace(r.cp)) break;
    s.remove_prefix(r.len);
  }
  // Trailing: every white space character is 1 to 3 bytes long; find where the last
  // character starts by trying those lengths.
  while (!s.empty()) {
    bool trimmed = false;
    for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
      Rune r = DecodeRune(s.substr(s.size() - len));
      // The length test makes sure the character fills the whole suffix. In "x a" the last two
      // bytes decode to a space of length 1; without the test the "a" would be cut off with it.
      if (r.valid && static_cast<std::size_t>(r.len) == len && isSpace(r.cp)) {
        s.remove_suffix(len);
        trimmed = true;
        break;
      }
    }
    if (!trimmed) break;
  }
  return std::string(s);
}

std::string ToLower(std::string_view s) {
  // Each character is mapped without looking at its neighbours, so a capital sigma becomes the
  // ordinary small sigma even at the end of a word.
  return mapRunes(s, [](char32_t c) {
    return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c)));
  });
}

std::string ToUpper(std::string_view s) {
  return mapRunes(s, [](char32_t c) {
    // Sharp s has no single-character upper case of its own; utf8proc maps it to U+1E9E.
    if (c == 0xDF) return c;
    return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(c)));
  });
}

bool EqualFold(std::string_view a, std::string_view b) {
  // The texts are walked in step but advance by their own lengths, because equal characters can
  // differ in size: k takes one byte and U+212A three. Comparing sizes up front would be wrong for
  // that reason.
  while (!a.empty() && !b.empty()) {
    Rune ra = DecodeRune(a), rb = DecodeRune(b);
    if (ra.valid != rb.valid) return false;
    if (!ra.valid) {
      // Invalid bytes match only the identical byte, never a character.
      if (a[0] != b[0]) return false;
    } else if (ra.cp != rb.cp && foldKey(ra.cp) != foldKey(rb.cp)) {
      return false;
    }
    a.remove_prefix(ra.len);
    b.remove_prefix(rb.len);
  }
  // If one text ends first, the other has characters left and they differ.
  return a.empty() && b.empty();
}

std::size_t DisplayWidth(std::string_view s) {
  std::size_t width = 0;
  while (!s.empty()) {
    if (s[0] == '\x1b' && s.size() > 1 && s[1] == '[') {
      std::size_t i = 2;
      while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == ';')) ++i;
      // Only a complete sequence is skipped: ESC [31m before "ok" leaves a width of 2. With
      // another or missing final byte, the text after ESC is measured like ordinary characters.
      if (i < s.size() && (s[i] == 'm' || s[i] == 'K')) {
        s.remove_prefix(i + 1);
        continue;
      }
    }
    Rune r = DecodeRune(s);
    if (r.valid) {
      int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(r.cp));
      // Combining marks and control characters have width 0 and add nothing.
      if (w > 0) width += static_cast<std::size_t>(w);
    } else {
      // An invalid byte counts as one cell.
      width += 1;
    }
    s.remove_prefix(r.len);
  }
  return width;
}

namespace {

std::string percentEncode(std::string_view s, bool spaceAsPlus) {
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  std::string out;
  // Works on bytes, so each byte of a multi-byte character gets its own %XX: U+00E9 becomes
  // %C3%A9. The type must be unsigned, or bytes from 80 up could give a negative index into the
  // hex table.
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ' && spaceAsPlus) {
      out += '+';
    } else {
      out += '%';
      out += kUpperHex[c >> 4];
      out += kUpperHex[c & 15];
    }
  }
  return out;
}

}  // namespace

// A slash is encoded too, so this is for a single path segment: "a/b c" becomes "a%2Fb%20c".
std::string PathEscape(std::string_view s) { return percentEncode(s, false); }
// A literal plus becomes %2B, which keeps it apart from an encoded space.
std::string QueryEscape(std::string_view s) { return percentEncode(s, true); }

}  // namespace quillora::text
