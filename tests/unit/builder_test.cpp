// The option tables, the mode check and the JSON forms of the option records.
#include "builder/builder.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "builder/algo_registry.hpp"
#include "builder/simple_flags.hpp"
#include "cli/command.hpp"
#include "cmd/body.hpp"
#include "json/json.hpp"

namespace quillora::builder {
namespace {

using nlohmann::json;

// Checks the layer below the request body: how option values become JSON sections, which algorithm
// options suit which mode, and how single records are written. TableCommand parses words with the
// real option set but runs an empty command, so the tests hand the parsed values to
// BuildSimpleFlagsJSON, BuildAlgoJSON and ValidateAlgoMode themselves. The record and Builder
// tests skip the parser and start from filled structs. Results are compared as compact text with
// sorted keys, and a value that can't be written turns into a marker that matches nothing
// expected.
std::string compact(const json& v) {
  auto s = quillora::json::WriteJSON(v, false);
  return s ? *s : "<unwritable: " + s.error().message() + ">";
}

// Parses `words` into the values of both tables (and --track) on a command of the production set.
class TableCommand {
 public:
  // Parsing happens in the constructor, so check exit() before trusting the values: 0 means the
  // words were accepted, 2 that the parser refused them.
  explicit TableCommand(const std::vector<std::string>& words) {
    cli::Command& c = root_.Add("cmd", "test");
    cmd::addProductionFlags(c, values_, run_);
    // Run does nothing, so exit() reflects the parsing alone. No body is built and no mode check
    // runs, which lets a test parse a forbidden mix such as --gate without --track and then
    // validate it.
    c.Run = [](cli::Invocation&) -> Status { return {}; };
    std::vector<std::string> all{"cmd"};
    all.insert(all.end(), words.begin(), words.end());
    exit_ = cli::Execute(root_, all, io_);
  }
  const SimpleValues& simple() const { return values_.simple; }
  const AlgoValues& algos() const { return values_.algos; }
  // One --track is enough to make the production multitrack; its value is not parsed here.
  bool multitrack() const { return !values_.track->empty(); }
  int exit() const { return exit_; }
  std::string err() const { return err_.str(); }

 private:
  // io_ points to the streams, run_ is built from io_, and root_ holds options bound to values_,
  // so this order has to be kept and the object must not be moved.
  std::ostringstream out_, err_;
  IO io_{&out_, &err_, nullptr};
  cmd::Run run_{io_, systemClock()};
  cmd::BodyOptions values_;
  cli::Command root_{"quillora", "test"};
  int exit_ = -1;
};

// The same values are built twice, once as a production and once as a preset. The preset form
// leaves out preset, location and the speaker names and keeps the rest. An empty name between two
// commas is kept, so "A,,B" gives three entries.
TEST(SimpleFlags, SectionsAndPresets) {
  TableCommand t({"--title", "T", "--location-lon", "2.5", "--preset", "P", "--webhook", "w",
                  "--speech-language", "de", "--speaker-diarization-names", "A,,B", "--tag", "x"});
  ASSERT_EQ(t.exit(), 0) << t.err();

  SimpleFlagsJSON production = BuildSimpleFlagsJSON(t.simple(), false);
  EXPECT_EQ(compact(production.TopLevel), R"({"preset":"P","webhook":"w"})");
  EXPECT_EQ(compact(production.Metadata),
            R"({"location":{"longitude":2.5},"tags":["x"],"title":"T"})");
  EXPECT_EQ(compact(production.SpeechRecognition),
            R"({"language":"de","speaker_diarization_names":["A","","B"]})");

  SimpleFlagsJSON preset = BuildSimpleFlagsJSON(t.simple(), true);
  EXPECT_EQ(compact(preset.TopLevel), R"({"webhook":"w"})");
  EXPECT_EQ(compact(preset.Metadata), R"({"tags":["x"],"title":"T"})");
  EXPECT_EQ(compact(preset.SpeechRecognition), R"({"language":"de"})");
}

// The speech section is empty too: the "auto" language is not added at this level.
TEST(SimpleFlags, NothingSetGivesEmptyObjects) {
  TableCommand t({});
  SimpleFlagsJSON s = BuildSimpleFlagsJSON(t.simple(), false);
  EXPECT_EQ(compact(s.TopLevel) + compact(s.Metadata) + compact(s.SpeechRecognition), "{}{}{}");
  EXPECT_EQ(compact(BuildAlgoJSON(t.algos())), "{}");
}

// The JSON key can't be computed from the option name: --max-peak gives maxpeak, but --cut-mode
// gives cut_mode. The fade time is 2^53 + 1, which a double can't hold and would round to
// 9007199254740992, so a detour through floating point would show up here.
TEST(AlgoFlags, ValuesByType) {
  TableCommand t({"--dual-mono", "--max-lra", "12", "--max-peak", "-1", "--loudness-method",
                  "dialog", "--fade-time", "9007199254740993", "--denoise=false"});
  ASSERT_EQ(t.exit(), 0) << t.err();
  // Integers stay exact beyond 2^53; a whole real stays a real but is written shortest.
  EXPECT_EQ(compact(BuildAlgoJSON(t.algos())),
            R"({"denoise":false,"dualmono":true,"fadetime":9007199254740993,)"
            R"("loudnessmethod":"dialog","maxlra":12,"maxpeak":-1})");
  // The text -1 looks the same for an integer and a real, so the stored type needs its own check.
  EXPECT_TRUE(BuildAlgoJSON(t.algos())["maxpeak"].is_number_float());
}

// One bad value for each kind: a word for a real, a fraction for an integer, and an unknown word
// for a switch.
TEST(AlgoFlags, UnconvertibleValuesAreRefusedByTheParser) {
  for (const char* word : {"--max-peak=loud", "--loudness=1.5", "--leveler=maybe"}) {
    TableCommand t({word});
    EXPECT_EQ(t.exit(), 2) << word;
  }
}

// Setting an option is enough to fail the check, so --denoise=false with a track is refused like
// --denoise. When two options are misplaced, the one named need not be the first on the command
// line: --crossgate is reported although --sync-tracks=false precedes it.
TEST(ValidateAlgoMode, Table) {
  struct Case {
    std::vector<std::string> words;
    std::string err;  // empty: passes
  };
  const std::vector<Case> cases = {
      {{}, ""},
      {{"--gate"}, "flag --gate is only valid for multitrack productions"},
      {{"--gate", "--track", "id=a"}, ""},
      {{"--denoise", "--track", "id=a"},
       "flag --denoise is only valid for singletrack productions"},
      {{"--denoise=false", "--track", "id=a"},
       "flag --denoise is only valid for singletrack productions"},
      {{"--denoise", "--filtering", "--track", "id=a"},
       "flag --filtering is only valid for singletrack productions"},
      {{"--sync-tracks=false", "--crossgate"},
       "flag --crossgate is only valid for multitrack productions"},
      {{"--leveler", "--loudness", "-16", "--cut-mode", "x", "--track", "id=a"}, ""},
      {{"--leveler", "--loudness", "-16", "--cut-mode", "x", "--denoise"}, ""},
  };
  for (const Case& c : cases) {
    std::string trace;
    for (const auto& w : c.words) trace += w + " ";
    SCOPED_TRACE(trace);
    TableCommand t(c.words);
    ASSERT_EQ(t.exit(), 0) << t.err();
    Status st = ValidateAlgoMode(t.algos(), t.multitrack());
    // Success is mapped to an empty string, so passing and failing cases share one comparison.
    EXPECT_EQ(st ? std::string() : st.error().message(), c.err);
  }
}

// Walks the whole option table, so a new row is covered without a new case. Each option is tried
// alone and with a track: Multi rows must fail without one, Single rows must fail with one, and
// other rows must pass both times.
TEST(ValidateAlgoMode, EveryRowByItsScope) {
  for (const flagdefs::AlgoFlagDef& d : flagdefs::AlgoFlagDefs) {
    SCOPED_TRACE(d.Name);
    // A switch stands bare, while the other kinds get "=1", a value that is valid as an integer, a
    // real and a string alike.
    const std::string word =
        "--" + std::string(d.Name) + (d.Type == flagdefs::AlgoValueKind::Switch ? "" : "=1");
    TableCommand single({word});
    TableCommand multi({word, "--track", "id=a"});
    ASSERT_EQ(single.exit() + multi.exit(), 0) << single.err() << multi.err();
    EXPECT_EQ(ValidateAlgoMode(single.algos(), false).has_value(),
              d.Scope != flagdefs::AlgoScope::Multi);
    EXPECT_EQ(ValidateAlgoMode(multi.algos(), true).has_value(),
              d.Scope != flagdefs::AlgoScope::Single);
  }
}

// The full record shows that a field set to false is still written, as with mono_mixdown, and the
// short one that an unset field leaves no key. Designated initializers have to follow the order of
// the struct's members, while the expected text is sorted by key.
TEST(RecordJSON, OutputAndSubtitles) {
  flags::OutputFlag full{.Format = "video",
                         .Bitrate = 128,
                         .MonoMixdown = false,
                         .SplitOnChapters = true,
                         .Suffix = "-web",
                         .Ending = "mp4",
                         .Filename = "out.mp4",
                         .OutgoingServices = {"S1", "S2"},
                         .Subtitles = flags::BurnInSubtitles{.Enabled = true,
                                                             .Font = "anton",
                                                             .FontSize = 30,
                                                             .Bold = true,
                                                             .Italic = false,
                                                             .Underline = false,
                                                             .Uppercase = true,
                                                             .Color = "#ffffff",
                                                             .HighlightColor = "#ff0000",
                                                             .StyleMode = "plain",
                                                             .HAlign = "center",
                                                             .VAlign = "bottom",
                                                             .WordHighlight = "karaoke"}};
  EXPECT_EQ(compact(outputFileJSON(full)),
            R"({"bitrate":128,"burn_in_subtitles":{"bold":true,"color":"#ffffff","enabled":true,)"
            R"("font":"anton","font_size":30,"h_align":"center","highlight_color":"#ff0000",)"
            R"("italic":false,"style_mode":"plain","underline":false,"uppercase":true,)"
            R"("v_align":"bottom","word_highlight":"karaoke"},"ending":"mp4",)"
            R"("filename":"out.mp4","format":"video","mono_mixdown":false,)"
            R"("outgoing_services":["S1","S2"],"split_on_chapters":true,"suffix":"-web"})");
  EXPECT_EQ(compact(outputFileJSON({.Format = "mp3"})), R"({"format":"mp3"})");
  EXPECT_EQ(compact(buildSubtitles({})), "{}");
}

TEST(RecordJSON, PublishTrackMultiInputChapter) {
  flags::PublishFlag pub{.UUID = "U",
                         .Sharing = "private",
                         .Downloadable = false,
                         .TrackType = "podcast",
                         .Privacy = "unlisted",
                         .Category = "news",
                         .Draft = true,
                         .Distribution = "secret",
                         .Embeddable = false,
                         .Type = "bonus",
                         .Show = "sh",
                         .Podcast = "pc"};
  EXPECT_EQ(compact(publishJSON(pub)),
            R"({"category":"news","distribution":"secret","downloadable":false,"draft":true,)"
            R"("embeddable":false,"podcast":"pc","privacy":"unlisted","sharing":"private",)"
            R"("show":"sh","track_type":"podcast","type":"bonus","uuid":"U"})");
  EXPECT_EQ(compact(publishJSON({.UUID = "U"})), R"({"uuid":"U"})");

  // An offset of 0 and keep_offset false are written because they are set. The algorithm values
  // keep their types, so gain appears as the number -3 and pan as a quoted string.
  flags::TrackFlag track{
      .ID = "host",
      .InputFile = "h.wav",
      .Service = "S",
      .Offset = 0.0,
      .KeepOffset = false,
      .Algorithms = {{"denoise", true}, {"gain", std::int64_t{-3}}, {"pan", std::string("L10")}}};
  EXPECT_EQ(compact(trackJSON(track)),
            R"({"algorithms":{"denoise":true,"gain":-3,"pan":"L10"},"id":"host",)"
            R"("input_file":"h.wav","keep_offset":false,"offset":0,"service":"S",)"
            R"("type":"multitrack"})");
  // The type of a track is fixed and appears even for an empty record, whereas an intro, outro or
  // insert takes it from its own Type field.
  EXPECT_EQ(compact(trackJSON({})), R"({"type":"multitrack"})");

  flags::MultiInputFlag intro{.Type = "intro",
                              .InputFile = "i.wav",
                              .Service = "S",
                              .Offset = -2.5,
                              .ID = "i1",
                              .Backforeground = "ducking",
                              .Backgroundgain = -20,
                              .DuckingFadetime = 750};
  EXPECT_EQ(compact(multiInputJSON(intro)),
            R"({"backforeground":"ducking","backgroundgain":-20,"ducking_fadetime":750,)"
            R"("id":"i1","input_file":"i.wav","offset":-2.5,"service":"S","type":"intro"})");

  // 3725.0625 seconds is 1 hour, 2 minutes and 5.0625 seconds. The fraction is 62.5 ms, held
  // exactly in binary, so this is a true tie, and it rounds up to 063.
  EXPECT_EQ(compact(chapterJSON({.Start = 3725.0625, .Title = "T", .URL = "u", .Image = "i"})),
            R"({"image":"i","start":"01:02:05.063","title":"T","url":"u"})");
  // Without a start there is no key at all, which differs from a start of 0, written as
  // 00:00:00.000.
  EXPECT_EQ(compact(chapterJSON({.Title = "T"})), R"({"title":"T"})");
}

// An empty list adds no key, not even an empty array, so a body never carries a list the user
// didn't ask for.
TEST(Builder, EmptyListsLeaveTheBodyAlone) {
  Builder b = Builder::New();
  b.AddOutputFiles({}).AddOutgoingServices({}).AddMultiInputFiles({}, {}).AddChapters({}).AddCuts(
      {});
  EXPECT_EQ(compact(b.Build()), "{}");

  // A second Set on the same key replaces the first, so B remains. The multi-input list below has
  // no tracks, and therefore is_multitrack is absent.
  b.Set("preset", "A").Set("preset", "B");
  b.AddMultiInputFiles({}, {{.Type = "outro"}}).AddCuts({{1.5, 2}});
  EXPECT_EQ(compact(b.Build()),
            R"({"cuts":[[1.5,2]],"multi_input_files":[{"type":"outro"}],"preset":"B"})");
  // Build moves the document out and leaves the builder empty, so call it once, after the last
  // addition.
  EXPECT_EQ(compact(b.Build()), "{}");  // handed over
}

}  // namespace
}  // namespace quillora::builder
