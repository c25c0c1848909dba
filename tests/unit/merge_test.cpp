// Merging the options' body into a --from-json document, and reading the document.
#include "builder/merge.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "json/json.hpp"

namespace quillora::builder {
namespace {

using nlohmann::json;

// The macro is a string literal joined at compile time. The trailing slash lets file names be
// appended directly, and the bare value serves below as a path that is a directory.
const std::string kData = QUILLORA_TEST_DATA "/merge/";

// Object keys come out sorted, so comparing strings does not depend on the order in which keys
// were merged. A value that cannot be written becomes a marker text that no expected result
// equals.
std::string compact(const json& v) {
  auto s = quillora::json::WriteJSON(v, false);
  return s ? *s : "<unwritable: " + s.error().message() + ">";
}

// Returns a value, so it cannot use ASSERT: bad input records a failure and the test goes on with
// null.
json parse(const std::string& text) {
  auto v = quillora::json::ParseJSON(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json();
}

// The document is the base and the body built from options is laid over it. Lists are joined,
// sections are merged one level deep, and other values are replaced. In the tag case
// ["x",1,"x",1.0,true,null,null] plus ["z"], 1.0 equals 1 and is dropped, while true is a
// different type and stays, giving ["x",1,true,null,"z"].
TEST(MergeBody, Table) {
  struct Case {
    // The expected text must be compact with sorted keys, as compact() writes it.
    std::string name, document, body, want;
  };
  const std::vector<Case> cases = {
      {"lists: document entries first", R"({"output_files":[{"format":"wav"}]})",
       R"({"output_files":[{"format":"mp3"}]})",
       R"({"output_files":[{"format":"wav"},{"format":"mp3"}]})"},
      {"every list key concatenates",
       R"({"outgoing_services":[1],"multi_input_files":[1],"chapters":[1],"cuts":[[1,2]]})",
       R"({"outgoing_services":[2],"multi_input_files":[2],"chapters":[2],"cuts":[[3,4]]})",
       R"({"chapters":[1,2],"cuts":[[1,2],[3,4]],"multi_input_files":[1,2],)"
       R"("outgoing_services":[1,2]})"},
      {"a document list that is not an array counts as empty", R"({"cuts":"x"})",
       R"({"cuts":[[0,5]]})", R"({"cuts":[[0,5]]})"},
      {"a chapters URL replaces the document's chapters", R"({"chapters":[{"title":"Doc"}]})",
       R"({"chapters":"https://example.com/c.txt"})",
       R"({"chapters":"https://example.com/c.txt"})"},
      {"options' chapters after a document URL", R"({"chapters":"https://example.com/c.txt"})",
       R"({"chapters":[{"title":"Opt"}]})", R"({"chapters":[{"title":"Opt"}]})"},
      {"an empty chapters file keeps the document's chapters", R"({"chapters":[{"title":"Doc"}]})",
       R"({"chapters":null})", R"({"chapters":[{"title":"Doc"}]})"},
      {"sections merge key by key", R"({"metadata":{"title":"A","artist":"B"}})",
       R"({"metadata":{"title":"C"}})", R"({"metadata":{"artist":"B","title":"C"}})"},
      {"options win inside algorithms", R"({"algorithms":{"denoise":false,"leveler":false}})",
       R"({"algorithms":{"denoise":true}})", R"({"algorithms":{"denoise":true,"leveler":false}})"},
      {"a section that is not an object is dropped", R"({"metadata":"text"})",
       R"({"metadata":{"title":"C"}})", R"({"metadata":{"title":"C"}})"},
      {"nested section values are replaced, not merged",
       R"({"metadata":{"location":{"latitude":1,"longitude":2}}})",
       R"({"metadata":{"location":{"latitude":3}}})",
       R"({"metadata":{"location":{"latitude":3}}})"},
      {"tags are united", R"({"metadata":{"tags":["x","y"]}})",
       R"({"metadata":{"tags":["y","z"]}})", R"({"metadata":{"tags":["x","y","z"]}})"},
      {"tags: repetitions inside the document go too, by JSON equality",
       R"({"metadata":{"tags":["x",1,"x",1.0,true,null,null]}})", R"({"metadata":{"tags":["z"]}})",
       R"({"metadata":{"tags":["x",1,true,null,"z"]}})"},
      {"tags: a document value that is not an array", R"({"metadata":{"tags":"x"}})",
       R"({"metadata":{"tags":["z","z"]}})", R"({"metadata":{"tags":["z"]}})"},
      {"tags outside metadata are a plain value", R"({"speech_recognition":{"tags":["x"]}})",
       R"({"speech_recognition":{"tags":["y"]}})", R"({"speech_recognition":{"tags":["y"]}})"},
      {"single values: the options win", R"({"preset":"P","webhook":"w"})", R"({"preset":"Q"})",
       R"({"preset":"Q","webhook":"w"})"},
      {"keys only the document has stay", R"({"preset":"P","x":{"y":[1,{"z":2}]}})", R"({})",
       R"({"preset":"P","x":{"y":[1,{"z":2}]}})"},
      {"keys only the options have are added", R"({})",
       R"({"is_multitrack":true,"metadata":{"title":"T"}})",
       R"({"is_multitrack":true,"metadata":{"title":"T"}})"},
      {"integers stay exact",
       R"({"algorithms":{"big":12345678901234567890,"n":-9007199254740993}})",
       R"({"algorithms":{"loudnesstarget":-16}})",
       R"({"algorithms":{"big":12345678901234567890,"loudnesstarget":-16,"n":-9007199254740993}})"},
  };
  for (const Case& c : cases) {
    // Names the row in each failure, since all rows share one assertion.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(compact(mergeBody(parse(c.document), parse(c.body))), c.want);
  }
}

// Equality is that of JSON values: 2.0 repeats 2, but the string "2" does not, and the second [1]
// is dropped because arrays compare by content. The order of first occurrences is kept.
TEST(DeduplicateSlice, KeepsFirstOccurrences) {
  EXPECT_EQ(compact(deduplicateSlice(parse(R"(["b","a","b",2,2.0,"2",false,false,[1],[1]])"))),
            R"(["b","a",2,"2",false,[1]])");
  // An empty list must stay a list and not turn into null.
  EXPECT_EQ(compact(deduplicateSlice(json::array())), "[]");
}

struct Source {
  // Either a file path or "-", which stands for standard input.
  std::string source;
  // Handed over for file sources too, where it is left empty.
  std::string stdinText;
  // Selects which check the loop applies to the text in want.
  enum { Merged, Error, ErrorPrefix } kind;
  // The merged body, the error text, or the start of an error text whose rest is the JSON
  // reader's own wording.
  std::string want;
};

// The output streams live only for this call, and what is written to them is not examined. The
// input is a pointer so that a test can pass null for a program without standard input.
Result<json> mergeFrom(const std::string& source, const json& body, std::istream* in) {
  std::ostringstream out, err;
  IO io{&out, &err, in};
  return MergeFromJSON(source, body, io);
}

// Each stage has its own prefix: a missing file fails on opening, a directory opens but fails on
// reading, and bad content fails on parsing. Valid JSON that is not an object is refused with its
// type named. A leading UTF-8 byte order mark is skipped.
TEST(MergeFromJSON, ReadsAFileOrStandardInput) {
  const json body = parse(R"({"metadata":{"title":"C"}})");
  const std::string atStart = "parsing --from-json: parse error at line 1, column 1: ";
  const std::vector<Source> cases = {
      {"-", R"({"metadata":{"artist":"B"}})", Source::Merged,
       R"({"metadata":{"artist":"B","title":"C"}})"},
      {"-", "\xEF\xBB\xBF{}", Source::Merged, R"({"metadata":{"title":"C"}})"},
      {kData + "missing.json", "", Source::Error,
       "opening --from-json file: " + kData + "missing.json: No such file or directory"},
      {kData, "", Source::Error, "reading --from-json: Is a directory"},
      {kData + "array.json", "", Source::Error,
       "parsing --from-json: expected a JSON object, got array"},
      {kData + "null.json", "", Source::Error,
       "parsing --from-json: expected a JSON object, got null"},
      {"-", R"("text")", Source::Error, "parsing --from-json: expected a JSON object, got string"},
      {kData + "empty.json", "", Source::ErrorPrefix, atStart},
      {"-", "", Source::ErrorPrefix, atStart},
      {"-", " \n", Source::ErrorPrefix, "parsing --from-json: parse error at line 2, column 1: "},
      {kData + "trailing.json", "", Source::ErrorPrefix,
       "parsing --from-json: parse error at line 1, column 32: "},
  };
  for (const Source& c : cases) {
    SCOPED_TRACE(c.source + " <- " + c.stdinText);
    // A new stream for each case, since reading uses it up.
    std::istringstream in(c.stdinText);
    auto got = mergeFrom(c.source, body, &in);
    if (c.kind == Source::Merged) {
      // The streamed text is evaluated only when the assertion fails, so error() is not called on
      // a result that holds a value. The assertion for failures below relies on the same for *got.
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(compact(*got), c.want);
      continue;
    }
    ASSERT_FALSE(got.has_value()) << compact(*got);
    if (c.kind == Source::Error) {
      EXPECT_EQ(got.error().message(), c.want);
    } else {
      // Only the start is compared, so a change in the JSON library's wording does not break the
      // test.
      EXPECT_TRUE(got.error().message().starts_with(c.want)) << got.error().message();
      // The reader's exception tag is not part of the message.
      EXPECT_EQ(got.error().message().find("json.exception"), std::string::npos);
    }
  }
}

// An empty options body must change no value. The numbers are chosen at the limits:
// 12345678901234567890 fits only an unsigned 64-bit integer, -9223372036854775808 is the smallest
// signed one, and either would lose digits if it passed through a double. The expected keys are
// sorted because that is how compact() writes them.
TEST(MergeFromJSON, WithoutOptionsTheDocumentComesBackAsIs) {
  std::istringstream unused;
  auto got = mergeFrom(kData + "production.json", json::object(), &unused);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(compact(*got),
            R"({"algorithms":{"denoise":false,"leveler":false},"big":12345678901234567890,)"
            R"("chapters":[{"start":"00:00:00.000","title":"Doc"}],)"
            R"("metadata":{"artist":"B","tags":["x","y"],"title":"A"},)"
            R"("multi_input_files":[{"algorithms":{"segments":[{"start":0,"stop":20}]},)"
            R"("id":"host","type":"multitrack"}],"negative":-9223372036854775808,)"
            R"("output_files":[{"format":"wav"}],"preset":"P","ratio":0.1})");
}

TEST(MergeFromJSON, StandardInputAlreadyConsumed) {
  std::istringstream in("audio bytes");
  // Reads the stream to its end, as an earlier consumer would. The extra parentheses around the
  // first argument keep the line from being parsed as a function declaration. What is left is
  // empty input, so the merge reports a parse error instead of taking the document for an empty
  // object.
  std::string drained((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto got = mergeFrom("-", json::object(), &in);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().message().starts_with("parsing --from-json: ")) << got.error().message();

  // A null stream is a permitted input and must give an error at the reading stage, before any
  // parsing.
  auto none = mergeFrom("-", json::object(), nullptr);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "reading --from-json: no standard input");
}

}  // namespace
}  // namespace quillora::builder
