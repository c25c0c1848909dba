/*
 * Checks the parsers that turn chapter, cut and segment arguments and chapter files into values,
 * mostly through tables whose rows pair an input with the wanted value or the exact error text.
 * Table rows end in expectResult or errorText, which compare whole messages, so rewording an error
 * in a parser breaks rows here. Chapter files come from the test data folder; those for the length
 * limit are written into a temporary folder owned by the fixture.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "flags/parsers.hpp"
#include "flags_test_helpers.hpp"
#include "support/temp_dir.hpp"

namespace quillora::flags {
namespace {

using flagstest::errorText;
using flagstest::expectResult;
using nlohmann::json;

// An empty name gives the path of the chapters folder itself, which later tests use as an input
// that opens but cannot be read.
std::string fixture(const std::string& name) {
  return std::string(QUILLORA_TEST_DATA) + "/chapters/" + name;
}

TEST(ParseChapterTest, Records) {
  // Whole ChapterFlag values are compared, so a field not named in a row must keep its default. A
  // number before the first '=' is the start and the rest is the title: "1=a=b" gives 1 and "a=b".
  // Text with no '=' is a title, commas included. In " 12.5 = Intro " the blanks around the number
  // and at the end go, while the one after '=' stays.
  const std::vector<std::pair<std::string, ChapterFlag>> cases = {
      {"12.5=Intro", {.Start = 12.5, .Title = "Intro"}},
      {"12.5=Intro, part 1", {.Start = 12.5, .Title = "Intro, part 1"}},
      {"90=", {.Start = 90.0}},
      {"1=a=b", {.Start = 1.0, .Title = "a=b"}},
      {" 12.5 = Intro ", {.Start = 12.5, .Title = " Intro"}},
      {"-5=Pre", {.Start = -5.0, .Title = "Pre"}},
      {"start=30,title=Main,url=https://example.com/c?a=1",
       {.Start = 30.0, .Title = "Main", .URL = "https://example.com/c?a=1"}},
      {"title=Cover,image=https://example.com/i.png,start=0",
       {.Start = 0.0, .Title = "Cover", .Image = "https://example.com/i.png"}},
      {"Intro", {.Title = "Intro"}},
      {"Intro, Outro", {.Title = "Intro, Outro"}},
      {"title=a,b", {.Title = "a,b"}},
  };
  for (const auto& [value, want] : cases) {
    // A failure inside expectResult is reported at the helper's own line, so this trace is what
    // names the row.
    SCOPED_TRACE(value);
    expectResult(ParseChapter(value), want, "");
  }
}

TEST(ParseChapterTest, Errors) {
  // "1,5=x" has no number before its '=', so it is split as a key=value list, where "1" has no
  // key. A number too large for a double counts as a key in the short form, while 1e300 is a valid
  // number and fails only as a timestamp.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"start=abc,title=x", R"(invalid chapter start "abc": parsing "abc": invalid syntax)"},
      {"=Intro", R"(parsing --chapter: empty key in structured value: "=Intro")"},
      {"1,5=x", R"(parsing --chapter: unexpected token without key: "1" in "1,5=x")"},
      {"", "parsing --chapter: empty structured value"},
      {"start=1,foo=2", R"(unknown --chapter key "foo")"},
      // The short form takes finite decimal numbers only; anything else is a key.
      {"inf=x", R"(unknown --chapter key "inf")"},
      {"1e400=x", R"(unknown --chapter key "1e400")"},
      // A start must still be writable as a timestamp.
      {"1e300=x", R"(invalid chapter start "1e300": timestamp out of range)"},
      {"start=-1e300", R"(invalid chapter start "-1e300": timestamp out of range)"},
  };
  for (const auto& [value, err] : cases) {
    SCOPED_TRACE(value);
    EXPECT_EQ(errorText(ParseChapter(value)), err);
  }
}

TEST(ParseChaptersFileTest, Files) {
  const json twoChapters = json::array({
      {{"start", "00:00:00.000"}, {"title", "Intro"}},
      {{"start", "00:10:00.000"}, {"title", "Part 2"}, {"url", "https://example.com/part2"}},
  });
  // A copy, so that the third chapter is expected of crlf.txt alone.
  json crlf = twoChapters;
  crlf.push_back({{"start", "01:02:03.500"}, {"title", "Outro"}});
  // A chapter without a title or link lacks the key instead of holding an empty string. The list
  // is not sorted by start either: 00:01:30 stands before 00:00:05.
  const json forms = json::array({
      {{"start", "00:01:30.000"}, {"url", "https://example.com/only-link"}},
      {{"start", "00:00:05.000"}, {"title", "a < b"}},
      {{"start", "00:00:07.000"}, {"title", "Title"}},
      {{"start", "00:00:08.000"}, {"title", "a <b> c"}, {"url", "https://example.com/c"}},
      {{"start", "00:00:09.000"},
       {"title", "Trailing blank link"},
       {"url", "https://example.com/x "}},
      {{"start", "00:00:12.500"}, {"title", "Twelve"}},
      {{"start", "01:00:00.000"}},
  });
  struct Case {
    std::string file;
    json want;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"basic.txt", twoChapters, ""},
      {"crlf.txt", crlf, ""},
      {"forms.txt", forms, ""},
      {"no_chapters.txt", json::array(), ""},
      {"bad_timestamp.txt", nullptr,
       R"(line 4: invalid timestamp "1:02.5": expected HH:MM:SS[.mmm] format)"},
      {"tab.txt", nullptr,
       R"(line 1: invalid timestamp "0\tIntro": expected HH:MM:SS[.mmm] format)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    expectResult(ParseChaptersFile(fixture(c.file)), c.want, c.err);
  }
}

TEST(ParseChaptersFileTest, URLsAreNotRead) {
  // The URL comes back as a plain JSON string, not as an array of chapters, so the caller can tell
  // the two apart by type.
  for (const char* url : {"https://example.com/chapters.txt", "http://127.0.0.1:1/none"}) {
    expectResult(ParseChaptersFile(url), json(url), "");
  }
  // The scheme test is exact: anything else is a path.
  EXPECT_EQ(errorText(ParseChaptersFile("HTTPS://example.com/c.txt")),
            "opening chapters file: HTTPS://example.com/c.txt: No such file or directory");
}

TEST(ParseChaptersFileTest, UnreadableFiles) {
  const std::string missing = fixture("missing.txt");
  EXPECT_EQ(errorText(ParseChaptersFile(missing)),
            "opening chapters file: " + missing + ": No such file or directory");
  // A folder can be opened for reading and fails only at the first read, hence "reading" here and
  // "opening" for the missing file.
  EXPECT_EQ(errorText(ParseChaptersFile(fixture(""))), "reading chapters file: Is a directory");
}

class ChaptersFileLimitTest : public testing::Test {
 protected:
  std::string write(const std::string& content) {
    const std::string path = dir_ + "/chapters.txt";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before a parser opens it. Each call replaces the content of the same path.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    return path;
  }

  test::TempDir tmp_;
  // Members are initialised in the order they are declared, so tmp_ has to stay above dir_.
  std::string dir_ = tmp_.path();
};

// A line holds at most 65536 bytes, its line end included.
TEST_F(ChaptersFileLimitTest, LongLines) {
  // Builds a line of the given length without its line end: "0 " takes two bytes and the title the
  // rest, so line(65535) has a title of 65533. A count below 2 would wrap around.
  auto line = [](std::size_t bytes) { return "0 " + std::string(bytes - 2, 'x'); };
  struct Case {
    std::string name, content;
    std::size_t titleBytes;  // of the last chapter, when it succeeds
    std::string err;
  };
  const std::vector<Case> cases = {
      {"LF at the limit", "1 a\n" + line(65535) + "\n", 65533, ""},
      {"LF one over", "1 a\n" + line(65536) + "\n2 b\n", 0,
       "reading chapters file: line 2 is longer than 65536 bytes"},
      {"CRLF at the limit", line(65534) + "\r\n", 65532, ""},
      {"CRLF one over", line(65535) + "\r\n", 0,
       "reading chapters file: line 1 is longer than 65536 bytes"},
      {"last line at the limit", "1 a\n" + line(65536), 65534, ""},
      {"last line one over", "1 a\n\n" + line(65537), 0,
       "reading chapters file: line 3 is longer than 65536 bytes"},
      {"far over", line(1 << 20), 0, "reading chapters file: line 1 is longer than 65536 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseChaptersFile(write(c.content));
    if (!c.err.empty()) {
      EXPECT_EQ(errorText(got), c.err);
      continue;
    }
    // The assertions leave the test at once, because reading the value of a failed result, or
    // back() of an empty array, is undefined.
    ASSERT_TRUE(got.has_value()) << got.error().message();
    ASSERT_FALSE(got->empty());
    EXPECT_EQ(got->back()["title"].get<std::string>().size(), c.titleBytes);
  }
}

// The file is closed on every path: the lowest free descriptor is the same before and after.
TEST_F(ChaptersFileLimitTest, ClosesTheFile) {
  auto nextFd = [] {
    const int fd = ::open("/dev/null", O_RDONLY);
    ::close(fd);
    return fd;
  };
  const int before = nextFd();
  // The four calls leave the parser by different ways: success, a bad timestamp, a line that is
  // too long and a read that fails.
  EXPECT_TRUE(ParseChaptersFile(fixture("basic.txt")).has_value());
  EXPECT_FALSE(ParseChaptersFile(fixture("bad_timestamp.txt")).has_value());
  EXPECT_FALSE(ParseChaptersFile(write("0 " + std::string(70000, 'x'))).has_value());
  EXPECT_FALSE(ParseChaptersFile(fixture("")).has_value());
  // A descriptor left open by one of the calls would occupy the number in `before`, and the probe
  // would get a higher one. This holds only while nothing else in the process opens or closes
  // files in between.
  EXPECT_EQ(nextFd(), before);
}

TEST(ParseCutTest, Cases) {
  using Cut = std::pair<double, double>;
  struct Case {
    std::string value;
    Cut want;
    std::string err;
  };
  // The value is split at its first ':', so "1:2:3" has the start 1 and the end "2:3", which is no
  // number. Neither the order nor the sign is checked: 30:10 and -1:0 pass. In an error the first
  // quote shows the text as given and the second the trimmed text that was parsed.
  const std::vector<Case> cases = {
      {"10.5:30.2", {10.5, 30.2}, ""},
      {"30:10", {30, 10}, ""},
      {" 1 : 2 ", {1, 2}, ""},
      {"-1:0", {-1, 0}, ""},
      {"10.5", {}, R"(--cut must be in START:END format, got "10.5")"},
      {"", {}, R"(--cut must be in START:END format, got "")"},
      {"1:2:3", {}, R"(invalid cut end "2:3": parsing "2:3": invalid syntax)"},
      {"00:01:00:00:02:00",
       {},
       R"(invalid cut end "01:00:00:02:00": parsing "01:00:00:02:00": invalid syntax)"},
      {"a:3", {}, R"(invalid cut start "a": parsing "a": invalid syntax)"},
      {" x :3", {}, R"(invalid cut start " x ": parsing "x": invalid syntax)"},
      {":5", {}, R"(invalid cut start "": parsing "": invalid syntax)"},
      {"5:", {}, R"(invalid cut end "": parsing "": invalid syntax)"},
      {"inf:5", {}, R"(invalid cut start "inf": parsing "inf": invalid syntax)"},
      {"0:1e400", {}, R"(invalid cut end "1e400": parsing "1e400": value out of range)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    expectResult(ParseCut(c.value), c.want, c.err);
  }
}

TEST(ParseSegmentTest, Cases) {
  struct Case {
    std::string value;
    SegmentFlag want;
    std::string err;
  };
  // When both times are missing, 'start' is the one reported. A lone "0" passes the splitting and
  // fails as an unknown empty key, while "x,start=0" already fails in the splitting. The three
  // amounts take whole numbers, negative ones included, so 1.5 is refused.
  const std::vector<Case> cases = {
      {"start=0,stop=20,denoisemethod=music",
       {.Start = 0, .Stop = 20, .DenoiseMethod = "music"},
       ""},
      {"start=1.5,stop=2.5,denoisemethod=static,denoiseamount=12,deverbamount=0,"
       "debreathamount=-1,filtermethod=hipfilter",
       {.Start = 1.5,
        .Stop = 2.5,
        .DenoiseMethod = "static",
        .DenoiseAmount = 12,
        .DeverbAmount = 0,
        .DebreathAmount = -1,
        .FilterMethod = "hipfilter"},
       ""},
      {"stop=5,start=9", {.Start = 9, .Stop = 5}, ""},  // order is the service's concern
      {"stop=20", {}, "--segment requires 'start' key"},
      {"start=0", {}, "--segment requires 'stop' key"},
      {"denoisemethod=static", {}, "--segment requires 'start' key"},
      {"start=0,stop=20,gain=3", {}, R"(unknown --segment key "gain")"},
      {"0", {}, R"(unknown --segment key "")"},
      {"start=x,stop=1", {}, R"(invalid segment start "x": parsing "x": invalid syntax)"},
      {"start=0,stop=", {}, R"(invalid segment stop "": parsing "": invalid syntax)"},
      {"start=0,stop=1,denoiseamount=loud",
       {},
       R"(invalid denoiseamount "loud": parsing "loud": invalid syntax)"},
      {"start=0,stop=1,deverbamount=1.5",
       {},
       R"(invalid deverbamount "1.5": parsing "1.5": invalid syntax)"},
      {"start=0,stop=1,debreathamount=x",
       {},
       R"(invalid debreathamount "x": parsing "x": invalid syntax)"},
      {"", {}, "parsing --segment: empty structured value"},
      {"x,start=0", {}, R"(parsing --segment: unexpected token without key: "x" in "x,start=0")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    expectResult(ParseSegment(c.value), c.want, c.err);
  }
}

}  // namespace
}  // namespace quillora::flags
