// Checksum lines and name templates.
#include <gmock/gmock.h>

#include "base/sha256.hpp"
#include "engine/engine.hpp"
#include "results/checksums.hpp"
#include "results/name_template.hpp"

namespace quillora::results {
namespace {

using quillora::Sha256;
using quillora::Sha256Behind;

// 64 characters, as long as a SHA-256 digest in hex. The parentheses matter: braces would make a
// string of two characters, the first with code 64.
const std::string kDigest(64, 'a');

TEST(Sha256, BehindGivesTheSameDigestsAsInline) {
  Sha256 plain;
  plain.update("abc");
  EXPECT_EQ(plain.hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Calling hex() finishes the digest and starts a new one, so the second call gives the digest of
  // no bytes at all. The comparison further down relies on this when it uses the same object
  // again.
  EXPECT_EQ(plain.hex(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  // Pieces of every size around the queue's limit, a reset halfway.
  std::string data;
  // Three times the limit, so the data cannot all wait in the queue at once. The values vary from
  // byte to byte, so pieces lost or out of order would change the digest.
  for (std::size_t i = 0; i < 3 * Sha256Behind::kQueued; ++i) data += static_cast<char>(i * 7);
  Sha256Behind behind;
  behind.update("discarded", 9);
  behind.reset();
  // The sizes grow as 1, 4, 13, 40 and so on. The position moves by the old size before the next
  // one is worked out, and the last piece is cut to what is left.
  for (std::size_t at = 0, n = 1; at < data.size(); at += n, n = n * 3 + 1)
    behind.update(data.data() + at, std::min(n, data.size() - at));
  plain.update(data);
  EXPECT_EQ(behind.hex(), plain.hex());
}

TEST(ChecksumLine, EscapesWhatSha256sumEscapes) {
  struct Case {
    std::string path, line;
  };
  // A line feed, carriage return or backslash in the path is written as an escape, and a backslash
  // before the digest marks the line as escaped. A plain space needs neither.
  const std::vector<Case> cases = {
      {"/out/ep 1.mp3", kDigest + "  /out/ep 1.mp3\n"},
      {"/out/a\nb.mp3", "\\" + kDigest + "  /out/a\\nb.mp3\n"},
      {"/out/a\\b.mp3", "\\" + kDigest + "  /out/a\\\\b.mp3\n"},
      {"/out/a\rb", "\\" + kDigest + "  /out/a\\rb\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(ChecksumLine(kDigest, c.path), c.line) << c.path;
}

// The two times differ in year, day and hour, so a template that used one for the other would show
// it.
NameFields sample() {
  NameFields f;
  f.title = "My Show";
  f.stem = "take 1";
  f.uuid = "U1";
  f.format = "mp3";
  f.ext = "mp3";
  f.suffix = "-web";
  f.name = "take 1-web.mp3";
  f.date = *ParseServiceTime("2027-01-02T10:20:30Z");
  f.created = ParseServiceTime("2026-12-31T23:59:00Z");
  return f;
}

// Parses and renders in one go. Either failure is recorded against the template and gives an empty
// list, so the caller's comparison fails too instead of reading a missing value.
std::vector<std::string> render(const std::string& tmpl, const NameFields& f = sample()) {
  auto t = NameTemplate::Parse(tmpl);
  EXPECT_TRUE(t) << tmpl << ": " << t.error().message();
  if (!t) return {};
  auto parts = t->render(f, [](std::string_view p) { return engine::SafeFileName(p, true); });
  EXPECT_TRUE(parts) << tmpl;
  return parts ? *parts : std::vector<std::string>{};
}

TEST(NameTemplate, RendersFieldsAndFolders) {
  using V = std::vector<std::string>;
  struct Case {
    std::string tmpl;
    V parts;
  };
  // A slash or a backslash in the template starts a new part. Doubled braces stand for one literal
  // brace, so {{{stem}}} gives the stem between braces. A date without a format comes out as
  // 2026-12-31.
  const std::vector<Case> cases = {
      {"{title}/{date:%Y-%m-%d} {stem}{suffix}.{ext}", V{"My Show", "2027-01-02 take 1-web.mp3"}},
      {"{uuid}-{format}", V{"U1-mp3"}},
      {"{name}", V{"take 1-web.mp3"}},
      {"{created}/{created:%H%M}.{ext}", V{"2026-12-31", "2359.mp3"}},
      {"{{{stem}}}", V{"{take 1}"}},
      {"a\\b", V{"a", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(render(c.tmpl), c.parts) << c.tmpl;
}

TEST(NameTemplate, ValuesNeverMakeFoldersOrUnsafeNames) {
  NameFields f = sample();
  f.title = "../a/b:c?";
  // The slashes come from the value, not from the template, so they turn into underscores and the
  // result stays a single part.
  EXPECT_EQ(render("{title}.{ext}", f), std::vector<std::string>{"_a_b_c_.mp3"});
  // CON is a reserved device name on Windows, so it gets an underscore in front.
  f.title = "CON";
  EXPECT_EQ(render("{title}/x", f), (std::vector<std::string>{"_CON", "x"}));
  f.title = "..";
  // The template itself is valid. It is the value that leaves no usable name, which shows only
  // when rendering, so callers have to check both steps.
  auto t = NameTemplate::Parse("{title}/x");
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->render(f, [](std::string_view p) { return engine::SafeFileName(p, true); }));
}

TEST(NameTemplate, RefusesBadTemplates) {
  // Besides unknown fields and unbalanced braces, this covers absolute paths, parts that are
  // empty, "." or "..", a time format on a field that is not a time, and an empty time format.
  for (const std::string tmpl : {"", "{nope}", "{title", "title}", "/abs", "\\abs", "C:/x", "../x",
                                 "a/./b", "a//b", "a/", "{stem:%Y}", "{date:}"}) {
    auto t = NameTemplate::Parse(tmpl);
    EXPECT_FALSE(t) << tmpl;
    if (!t) {
      EXPECT_THAT(t.error().message(), ::testing::HasSubstr("--name-template")) << tmpl;
    }
  }
}

}  // namespace
}  // namespace quillora::results
