/*
 * Pins how the text of a --track flag, and of the --intro, --outro and --insert flags, turns into
 * a record, and the exact message when it does not. The key sets and the conversion of single
 * values come first, then ParseTrack and ParseMultiInput run over tables of whole flag texts. An
 * expected record names just the fields its text sets, so the fields left out must come back with
 * their defaults. Messages are compared in full, so a change of wording in the parsers has to be
 * made here too.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "flagdefs/algo.hpp"
#include "flags/parsers.hpp"
#include "flags_test_helpers.hpp"

namespace quillora::flags {
namespace {

using flagstest::errorText;
using flagstest::expectResult;
using Keys = std::set<std::string, std::less<>>;

// The three sets are compared whole, so a key that is added, dropped or moved to another kind
// fails here. The kind matters because it decides how the text after the key is converted.
TEST(TrackAlgoKeysTest, SetsByKind) {
  const auto& keys = flagdefs::TrackAlgoKeys();
  EXPECT_EQ(keys.Bool, (Keys{"denoise", "filtering", "loop_trim"}));
  EXPECT_EQ(keys.Int,
            (Keys{"backgroundgain", "debreathamount", "dehum", "dehumamount", "denoiseamount",
                  "deverbamount", "ducking_fadetime", "gain", "levelerstrength"}));
  EXPECT_EQ(keys.Text, (Keys{"backforeground", "compressor", "denoisemethod", "filtermethod",
                             "msclassifier", "pan"}));
  // The sets above have 3, 9 and 6 keys with none in common, which makes 18. With the size fixed
  // and each of those keys found in All, there is no room in All for a key without a kind.
  EXPECT_EQ(keys.All.size(), 18u);
  for (const Keys* part : {&keys.Bool, &keys.Int, &keys.Text}) {
    for (const std::string& k : *part) EXPECT_TRUE(keys.All.contains(k)) << k;
  }
}

// The key alone selects the conversion: "0" is false for loop_trim, while a number key would read
// it as an integer. A number may have a space in front, so " -3" gives -3, but a text keeps its
// space.
TEST(ConvertTrackAlgoValueTest, Cases) {
  struct Case {
    std::string key, value;
    // In a row with an error text this is only a filler: expectResult compares the message and
    // returns before it looks at the value.
    TrackAlgoValue want;
    std::string err;
  };
  // Integers are written as int64_t and texts as std::string so that each row states the type it
  // expects along with the value. "50Hz" must fail as a whole rather than give the 50 it starts
  // with.
  const std::vector<Case> cases = {
      {"denoise", "On", true, ""},
      {"loop_trim", "0", false, ""},
      {"gain", " -3", std::int64_t{-3}, ""},
      {"pan", " L10", std::string(" L10"), ""},  // texts are kept as given
      {"backforeground", "Ducking", std::string("Ducking"), ""},
      {"filtering", "maybe", false, R"(invalid boolean value: "maybe")"},
      {"dehum", "50Hz", std::int64_t{0}, R"(parsing "50Hz": invalid syntax)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + "=" + c.value);
    expectResult(convertTrackAlgoValue(c.key, c.value), c.want, c.err);
  }
}

// The keys id, file, input_file, service, offset and keep_offset fill fields of their own, with
// file and input_file both ending in InputFile. The algorithm keys go into Algorithms under their
// own names, as a bool, an integer or a text.
TEST(ParseTrackTest, Records) {
  struct Case {
    std::string value;
    TrackFlag want;
  };
  const std::vector<Case> cases = {
      {"id=host,file=host.wav,denoise=true,pan=L10",
       {.ID = "host",
        .InputFile = "host.wav",
        .Algorithms = {{"denoise", true}, {"pan", std::string("L10")}}}},
      {"id=a,denoiseamount=12,loop_trim=yes",
       {.ID = "a", .Algorithms = {{"denoiseamount", std::int64_t{12}}, {"loop_trim", true}}}},
      {"id=a,offset=1.5,keep_offset=true", {.ID = "a", .Offset = 1.5, .KeepOffset = true}},
      {"id=a,offset=-2,keep_offset=off", {.ID = "a", .Offset = -2.0, .KeepOffset = false}},
      {"input_file=https://example.com/a.wav,service=svc1",
       {.InputFile = "https://example.com/a.wav", .Service = "svc1"}},
      {"id=a", {.ID = "a"}},
      // Track values are held to no list, unlike intros and outros.
      {"id=a,filtering=off,filtermethod=autoeq,levelerstrength=80,compressor=soft,"
       "msclassifier=speech,denoisemethod=dynamic,deverbamount=6,debreathamount=-1,dehum=50,"
       "dehumamount=3,backforeground=whatever,backgroundgain=7,ducking_fadetime=33,gain=-3",
       {.ID = "a",
        .Algorithms = {{"filtering", false},
                       {"filtermethod", std::string("autoeq")},
                       {"levelerstrength", std::int64_t{80}},
                       {"compressor", std::string("soft")},
                       {"msclassifier", std::string("speech")},
                       {"denoisemethod", std::string("dynamic")},
                       {"deverbamount", std::int64_t{6}},
                       {"debreathamount", std::int64_t{-1}},
                       {"dehum", std::int64_t{50}},
                       {"dehumamount", std::int64_t{3}},
                       {"backforeground", std::string("whatever")},
                       {"backgroundgain", std::int64_t{7}},
                       {"ducking_fadetime", std::int64_t{33}},
                       {"gain", std::int64_t{-3}}}}},
  };
  for (const Case& c : cases) {
    // A failure inside expectResult is reported at a line of the helper, so the trace is what
    // tells which row it came from. The ASSERT there leaves only the helper, and the loop goes on
    // to the next row.
    SCOPED_TRACE(c.value);
    expectResult(ParseTrack(c.value), c.want, "");
  }
}

// The wording shows which step refused the text. Faults in the key=value structure start with
// "parsing --track:", offset and keep_offset name themselves, and a bad algorithm value brings the
// bare conversion error.
TEST(ParseTrackTest, Errors) {
  // Keys are case-sensitive, so "ID" is unknown next to "id". A lone "host.wav" is reported as an
  // unknown empty key, but the same kind of bare token in front of a pair, as in "x,id=a", is
  // already a structural error. An offset must be finite: "inf" is refused like any other text
  // that is no number.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"id=a,denoise=maybe", R"(invalid boolean value: "maybe")"},
      {"id=a,gain=loud", R"(parsing "loud": invalid syntax)"},
      {"id=a,hipfilter=true", R"(unknown --track key "hipfilter")"},
      {"id=a,ID=b", R"(unknown --track key "ID")"},
      {"host.wav", R"(unknown --track key "")"},
      {"id=a,offset=x", R"(invalid track offset "x": parsing "x": invalid syntax)"},
      {"id=a,offset=inf", R"(invalid track offset "inf": parsing "inf": invalid syntax)"},
      {"id=a,keep_offset=2", R"(invalid track keep_offset "2": invalid boolean value: "2")"},
      {"", "parsing --track: empty structured value"},
      {"id=a,=b", R"(parsing --track: empty key in structured value: "id=a,=b")"},
      {"x,id=a", R"(parsing --track: unexpected token without key: "x" in "x,id=a")"},
  };
  for (const auto& [value, err] : cases) {
    SCOPED_TRACE(value);
    EXPECT_EQ(errorText(ParseTrack(value)), err);
  }
}

// The kind is passed in by the caller, ends up in Type and also decides which keys are allowed.
TEST(ParseMultiInputTest, Records) {
  struct Case {
    std::string value, kind;
    MultiInputFlag want;
  };
  // A text without any key is taken whole as the file name, commas included, so "a.wav,b.wav" is
  // one input and not two. The backforeground value is matched without regard to case and stored
  // in lower case: "Ducking" becomes "ducking", where a track keeps the text as typed.
  const std::vector<Case> cases = {
      {"intro.wav", "intro", {.Type = "intro", .InputFile = "intro.wav"}},
      {"file=i.wav,backforeground=Ducking,backgroundgain=-20,ducking_fadetime=750",
       "intro",
       {.Type = "intro",
        .InputFile = "i.wav",
        .Backforeground = "ducking",
        .Backgroundgain = -20,
        .DuckingFadetime = 750}},
      {"file=o.wav,backforeground=BACKGROUND,backgroundgain=-3",
       "outro",
       {.Type = "outro",
        .InputFile = "o.wav",
        .Backforeground = "background",
        .Backgroundgain = -3}},
      {"file=o.wav,backforeground=foreground",
       "outro",
       {.Type = "outro", .InputFile = "o.wav", .Backforeground = "foreground"}},
      {"input_file=https://example.com/i.wav,service=s1,id=i1,offset=-2.5",
       "intro",
       {.Type = "intro",
        .InputFile = "https://example.com/i.wav",
        .Service = "s1",
        .Offset = -2.5,
        .ID = "i1"}},
      {"file=j.wav,offset=120.5",
       "insert",
       {.Type = "insert", .InputFile = "j.wav", .Offset = 120.5}},
      {"a.wav,b.wav", "insert", {.Type = "insert", .InputFile = "a.wav,b.wav"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.value);
    expectResult(ParseMultiInput(c.value, c.kind), c.want, "");
  }
}

// Three sorts of rule are covered: which keys a kind accepts, which values are listed, and which
// keys need a certain backforeground. Inserts refuse the three ducking and background keys
// outright, even with values that an intro would take.
TEST(ParseMultiInputTest, Errors) {
  struct Case {
    std::string value, kind, err;
  };
  // Rows about a wrong combination use listed values such as -20 and 500, so only the combination
  // can be at fault. Rows about a value outside the list have a fitting backforeground for the
  // same reason: 600 is refused, not moved to 500 or 750. A refused word is quoted as typed, so
  // "Middle" keeps its capital.
  const std::vector<Case> cases = {
      {"file=o.wav,backgroundgain=-20", "outro",
       "--outro backgroundgain requires backforeground=background or backforeground=ducking"},
      {"file=o.wav,backforeground=foreground,backgroundgain=-20", "outro",
       "--outro backgroundgain requires backforeground=background or backforeground=ducking"},
      {"file=i.wav,backforeground=background,ducking_fadetime=500", "intro",
       "--intro ducking_fadetime requires backforeground=ducking"},
      {"file=i.wav,ducking_fadetime=500", "intro",
       "--intro ducking_fadetime requires backforeground=ducking"},
      // Both combinations wrong: the gain is checked first.
      {"file=i.wav,ducking_fadetime=500,backgroundgain=-3", "intro",
       "--intro backgroundgain requires backforeground=background or backforeground=ducking"},
      {"file=i.wav,backforeground=background,backgroundgain=-5", "intro",
       "invalid intro backgroundgain -5: must be one of "
       "[-3 -6 -8 -10 -12 -14 -16 -18 -20 -22 -24 -26] dB"},
      {"file=o.wav,backforeground=ducking,ducking_fadetime=600", "outro",
       "invalid outro ducking_fadetime 600: must be one of "
       "[125 250 375 500 750 1000 1500 2000] ms"},
      {"file=i.wav,backgroundgain=loud", "intro",
       R"(invalid intro backgroundgain "loud": parsing "loud": invalid syntax)"},
      {"file=o.wav,ducking_fadetime=1.5", "outro",
       R"(invalid outro ducking_fadetime "1.5": parsing "1.5": invalid syntax)"},
      {"file=i.wav,backforeground=Middle", "intro",
       R"(invalid intro backforeground "Middle": must be foreground, background, or ducking)"},
      {"file=i.wav,offset=abc", "intro",
       R"(invalid intro offset "abc": parsing "abc": invalid syntax)"},
      {"file=j.wav,offset=NaN", "insert",
       R"(invalid insert offset "NaN": parsing "NaN": invalid syntax)"},
      {"file=j.wav,backforeground=ducking", "insert",
       "--insert does not support backforeground (only intros and outros do)"},
      {"file=j.wav,backgroundgain=-3", "insert",
       "--insert does not support backgroundgain (only intros and outros do)"},
      {"file=j.wav,ducking_fadetime=500", "insert",
       "--insert does not support ducking_fadetime (only intros and outros do)"},
      {"file=o.wav,volume=3", "outro", R"(unknown --outro key "volume")"},
      {"file=j.wav,File=k.wav", "insert", R"(unknown --insert key "File")"},
      {"", "insert", "parsing --insert: empty structured value"},
      {"=i.wav", "intro", R"(parsing --intro: empty key in structured value: "=i.wav")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.value);
    EXPECT_EQ(errorText(ParseMultiInput(c.value, c.kind)), c.err);
  }
}

}  // namespace
}  // namespace quillora::flags
