// The request body as it leaves the option layer: options parsed by the real command tree, the
// body built, checked and merged with a --from-json document.
#include "cmd/body.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cli/command.hpp"
#include "json/json.hpp"

namespace quillora::cmd {
namespace {

using nlohmann::json;

// Runs command lines through a small command tree and compares the JSON body they produce, or the
// error that stops them, with expected text. A Harness owns the streams, the options and the tree.
// Its exec parses the words into the BodyOptions bound to the chosen command, and that command's
// Run calls buildBody and keeps the result in built_. Tables of plain cases go through
// expectBodies, while the tests for errors, records and the --from-json merge read the Harness
// themselves. Fixture files are found under kData.
const std::string kData = QUILLORA_TEST_DATA "/merge/";

// A value that can't be written becomes a marker string with the reason. It matches no expected
// body, so the test fails with a readable message instead of dereferencing an error.
std::string compact(const json& v) {
  auto s = quillora::json::WriteJSON(v, false);
  return s ? *s : "<unwritable: " + s.error().message() + ">";
}

// A root with the three kinds of body-building commands: `process` (a production), `preset`
// (a preset) and `update` (a production with the update-only options).
class Harness {
 public:
  // With the empty default, a command sees a standard input that is at its end from the start. The
  // members below are already built when this body runs, so add can bind options to them.
  explicit Harness(std::string stdinText = "") : in_(std::move(stdinText)) {
    add("process", false);
    add("preset", true);
    cli::Command& update = add("update", false);
    // add has just appended the record for update, so back() is that record, and the extra options
    // below bind to the same one as the production options.
    BodyOptions& o = options_.back();
    update.BoolOpt("reset-data", 0, "Reset all production data before applying changes")
        .Bind(o.resetData);
    update.BoolOpt("reset-edits", 0, "Discard edits").Bind(o.resetEdits);
    update.BoolOpt("reset-cover-image", 0, "Remove the cover image").Bind(o.resetCoverImage);
    update.StringOpt("preset-cover-image", 0, "", "Copy cover image from preset UUID")
        .Bind(o.presetCoverImage);
  }

  // The words begin with the command name, not the program name. The result is the exit code: 0
  // when the body was built, 2 for a usage error.
  int exec(const std::vector<std::string>& words) { return cli::Execute(root_, words, io_); }

  // The result of Find is dereferenced unchecked, so the name has to be one of the three
  // registered in the constructor.
  cli::Command& command(std::string_view name) { return *root_.Find(name); }
  // The index follows the order of the add calls: 0 is process, 1 is preset, 2 is update.
  BodyOptions& options(std::size_t i) { return options_[i]; }
  // Two levels of absence matter here. An empty optional means Run was never reached, as when the
  // parser refused the words; a Result holding an error means buildBody ran and refused them.
  const std::optional<Result<BuiltBody>>& built() const { return built_; }
  std::string err() const { return err_.str(); }
  std::istringstream& in() { return in_; }
  const Run& run() const { return run_; }

 private:
  // forPreset reaches only buildBody, since each command gets the same production options. That is
  // why preset accepts --location-lat on the command line and its body still lacks it.
  cli::Command& add(const std::string& name, bool forPreset) {
    cli::Command& c = root_.Add(name, "test command");
    BodyOptions& o = options_.emplace_back();
    addProductionFlags(c, o, run_);
    c.Run = [this, &o, forPreset](cli::Invocation&) -> Status {
      // The result is stored before its error goes to fail, so a test can look at the error as
      // buildBody returned it, apart from the exit code and the text that reach the user.
      built_ = buildBody(o, run_, forPreset);
      if (!*built_) return fail(built_->error());
      return {};
    };
    return c;
  }

  // The declaration order matters from here on: io_ takes the addresses of the streams, and run_
  // is built from io_. The lambdas in root_ also keep a pointer to this object, so a Harness has
  // to stay where it was constructed.
  std::ostringstream out_, err_;
  std::istringstream in_;
  IO io_{&out_, &err_, &in_};
  Run run_{io_, systemClock()};
  cli::Command root_{"quillora", "test root"};
  // A deque keeps references to its elements valid across emplace_back. The options and the Run
  // lambda of process still point at their record after preset and update are added; a vector
  // could move it when it grows.
  std::deque<BodyOptions> options_;  // process, preset, update
  std::optional<Result<BuiltBody>> built_;
};

struct BodyCase {
  std::vector<std::string> words;
  // nlohmann::json keeps object keys in sorted order, so write them alphabetically here, at each
  // level, whatever the order of the options. Arrays keep their own order.
  std::string want;  // the body, compact, keys sorted
};

// Each case gets a fresh Harness, because an option that was set once counts as set and would leak
// into the next body. A failed ASSERT leaves this function, so the later cases of the table are
// then not run; the trace names the words of the failing one.
void expectBodies(const std::vector<BodyCase>& cases) {
  for (const BodyCase& c : cases) {
    std::string trace;
    for (const auto& w : c.words) trace += w + " ";
    SCOPED_TRACE(trace);
    Harness h;
    ASSERT_EQ(h.exec(c.words), 0) << h.err();
    ASSERT_TRUE(h.built().has_value());
    ASSERT_TRUE(h.built()->has_value());
    EXPECT_EQ(compact((*h.built())->body), c.want);
    EXPECT_EQ(h.err(), "");
  }
}

// An option adds its key because it was set, and one that was not set adds nothing, so plain
// process gives {}. A tag is taken whole: "b,c" stays one entry. A single coordinate is enough to
// create the location object, and one --track is enough to add is_multitrack.
TEST(BuildBody, TableOptions) {
  expectBodies({
      {{"process"}, "{}"},
      {{"process", "--title", "Ep1", "--loudness", "-16"},
       R"({"algorithms":{"loudnesstarget":-16},"metadata":{"title":"Ep1"}})"},
      {{"process", "--title", ""}, R"({"metadata":{"title":""}})"},
      {{"process", "-t", "X", "-p", "My Preset"},
       R"({"metadata":{"title":"X"},"preset":"My Preset"})"},
      {{"process", "--tag", "a", "--tag", "b,c"}, R"({"metadata":{"tags":["a","b,c"]}})"},
      {{"process", "--location-lat", "48.2"}, R"({"metadata":{"location":{"latitude":48.2}}})"},
      {{"process", "--location-lon", "16", "--location-lat", "-0.5", "--track-number", "3",
        "--append-chapters"},
       R"({"metadata":{"append_chapters":true,"location":{"latitude":-0.5,"longitude":16},)"
       R"("track":3}})"},
      {{"process", "--output-basename", "ep", "--webhook", "https://h.example/x", "--image",
        "cover.png", "--review-before-publishing=false", "--service", "S1"},
       R"({"image":"cover.png","output_basename":"ep","review_before_publishing":false,)"
       R"("service":"S1","webhook":"https://h.example/x"})"},
      // Set options are sent even when they hold the default value.
      {{"process", "--loudness", "0", "--leveler=false", "--max-peak", "-1.5", "--cut-mode", ""},
       R"({"algorithms":{"cut_mode":"","leveler":false,"loudnesstarget":0,"maxpeak":-1.5}})"},
      {{"process", "--gate", "--crossgate=false", "--track", "id=a"},
       R"({"algorithms":{"crossgate":false,"gate":true},"is_multitrack":true,)"
       R"("multi_input_files":[{"id":"a","type":"multitrack"}]})"},
  });
}

// A bare word is shorthand for the main key of its option: mp3 becomes format, SC1 becomes uuid,
// intro.wav becomes input_file. In a track, denoise and gain move into a nested algorithms object.
// Chapter starts are given in seconds and written as a clock time, so 68.5 becomes 00:01:08.500. A
// non-empty --chapters-file displaces the --chapter options even when the file holds no chapters,
// which gives null; an empty one counts as not given. Cuts keep the order of the command line.
TEST(BuildBody, StructuredOptions) {
  expectBodies({
      {{"process", "--output", "mp3", "--output", "format=wav,suffix=-archive"},
       R"({"output_files":[{"format":"mp3"},{"format":"wav","suffix":"-archive"}]})"},
      {{"process", "--publish", "SC1", "--publish", "uuid=YT,sharing=private"},
       R"({"outgoing_services":[{"uuid":"SC1"},{"sharing":"private","uuid":"YT"}]})"},
      {{"process", "--track", "id=host,file=host.wav", "--track",
        "id=guest,file=guest.wav,denoise=false,gain=-3", "--intro", "intro.wav"},
       R"({"is_multitrack":true,"multi_input_files":[)"
       R"({"id":"host","input_file":"host.wav","type":"multitrack"},)"
       R"({"algorithms":{"denoise":false,"gain":-3},"id":"guest","input_file":"guest.wav",)"
       R"("type":"multitrack"},{"input_file":"intro.wav","type":"intro"}]})"},
      // Intros, then outros, then inserts, whatever the order on the command line.
      {{"process", "--insert", "file=j.wav,offset=120.5", "--outro", "outro.wav", "--intro",
        "file=i.wav,offset=2"},
       R"({"multi_input_files":[{"input_file":"i.wav","offset":2,"type":"intro"},)"
       R"({"input_file":"outro.wav","type":"outro"},)"
       R"({"input_file":"j.wav","offset":120.5,"type":"insert"}]})"},
      {{"process", "--chapter", "0=Intro", "--chapter", "68.5=Talk"},
       R"({"chapters":[{"start":"00:00:00.000","title":"Intro"},)"
       R"({"start":"00:01:08.500","title":"Talk"}]})"},
      {{"process", "--chapter", "0=Intro", "--chapter", "68.5=Talk", "--chapters-file",
        kData + "chapters.txt"},
       R"({"chapters":[{"start":"00:00:00.000","title":"Opening"},)"
       R"({"start":"00:01:30.250","title":"Interview","url":"https://example.com/i"}]})"},
      {{"process", "--chapter", "0=Intro", "--chapters-file", "https://example.com/ch.txt"},
       R"({"chapters":"https://example.com/ch.txt"})"},
      {{"process", "--chapter", "0=Intro", "--chapters-file", kData + "no_chapters.txt"},
       R"({"chapters":null})"},
      {{"process", "--chapters-file", ""}, "{}"},
      {{"process", "--cut", "10.5:30.2", "--cut", "0:5"}, R"({"cuts":[[10.5,30.2],[0,5]]})"},
      // Segments are added by the commands themselves, not here.
      {{"process", "--segment", "start=0,stop=20"}, "{}"},
  });
}

// The object appears once a speech option asks for it, and language is filled with "auto" unless a
// language or a service is given: U1 yields only its uuid. --speech-recognition=false alone adds
// nothing. Names are split at commas without trimming, so "Anna, Ben" gives "Anna" and " Ben", and
// an empty value gives one empty name; a keyword such as "a,b" is not split.
TEST(BuildBody, SpeechRecognitionRule) {
  expectBodies({
      {{"process", "--speech-recognition"}, R"({"speech_recognition":{"language":"auto"}})"},
      {{"process", "--speech-recognition", "--speech-language", "de"},
       R"({"speech_recognition":{"language":"de"}})"},
      {{"process", "--shownotes"},
       R"({"speech_recognition":{"language":"auto","shownotes":true}})"},
      {{"process", "--speech-service", "U1", "--shownotes"},
       R"({"speech_recognition":{"shownotes":true,"uuid":"U1"}})"},
      {{"process", "--speech-recognition=false"}, "{}"},
      // Set counts, whatever the value.
      {{"process", "--shownotes=false"},
       R"({"speech_recognition":{"language":"auto","shownotes":false}})"},
      {{"process", "--speaker-diarization-speakers", "0"},
       R"({"speech_recognition":{"language":"auto","speaker_diarization_num_speakers":0}})"},
      {{"process", "--keyword", "a,b", "--keyword", "c"},
       R"({"speech_recognition":{"keywords":["a,b","c"],"language":"auto"}})"},
      {{"process", "--speaker-diarization-names", "Anna, Ben"},
       R"({"speech_recognition":{"language":"auto","speaker_diarization_names":["Anna"," Ben"]}})"},
      {{"process", "--speaker-diarization-names", ""},
       R"({"speech_recognition":{"language":"auto","speaker_diarization_names":[""]}})"},
      // An empty language does not count as one.
      {{"process", "--speech-recognition", "--speech-language", ""},
       R"({"speech_recognition":{"language":"auto"}})"},
  });
}

// Presets skip the "auto" language, so --speech-recognition alone leaves the body empty and
// --shownotes brings just its own key. Options a preset has no use for are dropped silently, even
// with values that a production would refuse, such as nan for a latitude. Tracks, intros and
// outputs are still sent.
TEST(BuildBody, PresetBodies) {
  expectBodies({
      {{"preset", "--speech-recognition"}, "{}"},
      {{"preset", "--shownotes"}, R"({"speech_recognition":{"shownotes":true}})"},
      // Inserts are not even parsed; chapters, chapter files and cuts are not read.
      {{"preset", "--insert", "file=j.wav,backforeground=ducking"}, "{}"},
      // A production-only option is ignored on presets, whatever its value.
      {{"preset", "--location-lat", "nan"}, "{}"},
      {{"preset", "--chapter", "x=y=z", "--chapters-file", kData + "missing.txt", "--cut", "bad"},
       "{}"},
      {{"preset", "--title", "T", "--location-lat", "1", "--append-chapters", "--preset", "P",
        "--service", "S", "--speaker-diarization-names", "A,B", "--tag", "t"},
       R"({"metadata":{"tags":["t"],"title":"T"}})"},
      {{"preset", "--track", "id=a", "--intro", "i.wav", "--output", "flac", "--leveler"},
       R"({"algorithms":{"leveler":true},"is_multitrack":true,"multi_input_files":[)"
       R"({"id":"a","type":"multitrack"},{"input_file":"i.wav","type":"intro"}],)"
       R"("output_files":[{"format":"flac"}]})"},
  });
}

// These three switches and the cover image follow the same rule as the other options: being set is
// what counts, so an explicit false or an empty UUID is sent.
TEST(BuildBody, UpdateOptions) {
  expectBodies({
      {{"update", "--reset-edits"}, R"({"reset_edits":true})"},
      {{"update", "--reset-edits=false"}, R"({"reset_edits":false})"},
      {{"update", "--reset-data", "--reset-cover-image", "--preset-cover-image", ""},
       R"({"preset_cover_image":"","reset_cover_image":true,"reset_data":true})"},
  });
}

// Besides the JSON, the result carries the parsed records. Tracks stay in command-line order, so b
// comes before a, while the other inputs are grouped as intro, outro, insert, although the outro
// was given first.
TEST(BuildBody, RecordsForTheUploadClassification) {
  Harness h;
  ASSERT_EQ(h.exec({"process", "--outro", "o.wav", "--track", "id=b,file=b.wav", "--intro", "i.wav",
                    "--track", "id=a", "--insert", "j.wav"}),
            0);
  // The first star opens the optional and the second the Result. The reference points into h, so h
  // has to outlive it.
  const BuiltBody& b = **h.built();
  ASSERT_EQ(b.tracks.size(), 2u);
  EXPECT_EQ(b.tracks[0].ID, "b");
  EXPECT_EQ(b.tracks[1].ID, "a");
  ASSERT_EQ(b.multiInputs.size(), 3u);
  EXPECT_EQ(b.multiInputs[0].Type, "intro");
  EXPECT_EQ(b.multiInputs[1].Type, "outro");
  EXPECT_EQ(b.multiInputs[2].Type, "insert");
}

TEST(BuildBody, PresetSetByTheProgramIsSent) {
  // The default preset is applied by setting the option before the body is built.
  Harness h;
  cli::Command& process = h.command("process");
  // Set marks the option as given, just as the parser would, so buildBody can't tell it from a
  // --preset on the command line. exec is not called here, and the options are read straight from
  // record 0.
  ASSERT_TRUE(process.Lookup("preset")->Set("Weekly"));
  auto built = buildBody(h.options(0), h.run(), false);
  ASSERT_TRUE(built.has_value()) << built.error().message();
  EXPECT_EQ(compact(built->body), R"({"preset":"Weekly"})");
}

// In the first two cases a value is malformed as well, yet the mode error wins: the check needs
// only to know whether --track was given, not whether its value parses. With two misplaced options
// the report doesn't follow the command line, as --filtering is named although --denoise comes
// first.
TEST(BuildBody, ModeCheckIsAUsageErrorAndComesFirst) {
  struct Case {
    std::vector<std::string> words;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"process", "--gate", "--output", "bitrate=x"},
       "flag --gate is only valid for multitrack productions"},
      {{"process", "--denoise", "--track", "id=a,gain=loud"},
       "flag --denoise is only valid for singletrack productions"},
      {{"process", "--denoise", "--filtering", "--track", "id=a"},
       "flag --filtering is only valid for singletrack productions"},
      {{"preset", "--sync-tracks"}, "flag --sync-tracks is only valid for multitrack productions"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Harness h;
    EXPECT_EQ(h.exec(c.words), 2);
    ASSERT_TRUE(h.built().has_value());
    ASSERT_FALSE(h.built()->has_value());
    // An ExitError in the chain carries the exit code and belongs to an error already shown to the
    // user. The exact comparison of the error stream below would fail if the message were printed
    // a second time.
    const auto* exit = errorAs<ExitError>(h.built()->error());
    ASSERT_NE(exit, nullptr);
    EXPECT_EQ(exit->Code, 2);
    EXPECT_EQ(h.err(), "Error: " + c.message + "\n");  // reported once, by the usage helper
  }
}

TEST(BuildBody, FirstFaultyValueIsReturnedUnreported) {
  // The expected texts come from the parsers themselves, so this test pins which error is returned
  // and not its wording. The inputs must stay invalid, because error() is read without a check.
  const std::string badOutput = flags::ParseOutput("bitrate=x").error().message();
  const std::string badTrack = flags::ParseTrack("id=a,gain=loud").error().message();
  const std::string badIntro =
      flags::ParseMultiInput("file=i.wav,offset=x", "intro").error().message();
  const std::string badChapter = flags::ParseChapter("x=y").error().message();
  const std::string badCut = flags::ParseCut("5").error().message();
  struct Case {
    std::vector<std::string> words;
    std::string message;  // exact, or a prefix when it ends in "..."
  };
  // Most cases hold two faults, and the expected one shows the order of evaluation: outputs and
  // publishing before tracks, tracks before intros, intros before inserts, chapters and their file
  // before cuts. The order on the command line plays no part: --cut 5 comes before --chapter x=y,
  // but the chapter is reported.
  const std::vector<Case> cases = {
      {{"process", "--track", "id=a,gain=loud", "--output", "bitrate=x"}, badOutput},
      {{"process", "--publish", "", "--track", "id=a,gain=loud"},
       flags::ParsePublish("").error().message()},
      {{"process", "--intro", "file=i.wav,offset=x", "--track", "id=a,gain=loud"}, badTrack},
      {{"process", "--insert", "file=j.wav,gain=1", "--outro", "o.wav", "--intro",
        "file=i.wav,offset=x"},
       badIntro},
      {{"process", "--cut", "5", "--chapter", "x=y"}, badChapter},
      {{"process", "--cut", "5", "--chapters-file", kData + "missing.txt"},
       "opening chapters file: " + kData + "missing.txt: No such file or directory"},
      {{"process", "--cut", "5"}, badCut},
      {{"process", "--from-json", kData + "missing.json"},
       "opening --from-json file: " + kData + "missing.json: No such file or directory"},
      {{"process", "--from-json", kData + "array.json", "--title", "T"},
       "parsing --from-json: expected a JSON object, got array"},
      // Accepted by the command-line parser, but no JSON number; refused before the mode check.
      {{"process", "--gate", "--max-peak", "inf"},
       R"(invalid argument "inf" for "--max-peak" flag: not a finite number)"},
      {{"process", "--location-lat", "NaN"},
       R"(invalid argument "NaN" for "--location-lat" flag: not a finite number)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Harness h;
    h.exec(c.words);
    ASSERT_TRUE(h.built().has_value());
    ASSERT_FALSE(h.built()->has_value());
    EXPECT_EQ(h.built()->error().message(), c.message);
    // No ExitError means buildBody has neither printed the error nor chosen an exit code; both are
    // left to the caller.
    EXPECT_EQ(errorAs<ExitError>(h.built()->error()), nullptr);
  }
}

// "loud" fails while the words are parsed, so Run is not called and built_ stays empty. This
// differs from "inf", which the parser accepts and buildBody refuses.
TEST(BuildBody, UnconvertibleNumberStopsBeforeTheBody) {
  Harness h;
  EXPECT_EQ(h.exec({"process", "--loudness", "loud"}), 2);
  EXPECT_FALSE(h.built().has_value());
  EXPECT_NE(h.err().find("--loudness"), std::string::npos) << h.err();
}

// Objects are merged key by key and the options win over the document, as with preset Q. Lists are
// joined with the document's entries first, so x is followed by y and z, and wav by mp3. The two
// large integers check that numbers pass through exactly: 12345678901234567890 fits only an
// unsigned 64-bit integer, and -9223372036854775808 is the lowest signed one.
TEST(BuildBody, MergesTheDocumentLast) {
  Harness h;
  ASSERT_EQ(
      h.exec({"process", "--from-json", kData + "production.json", "--output", "mp3", "--title",
              "C", "--tag", "y", "--tag", "z", "--denoise", "--preset", "Q", "--chapter", "5=Opt"}),
      0)
      << h.err();
  EXPECT_EQ(compact((*h.built())->body),
            R"({"algorithms":{"denoise":true,"leveler":false},"big":12345678901234567890,)"
            R"("chapters":[{"start":"00:00:00.000","title":"Doc"},)"
            R"({"start":"00:00:05.000","title":"Opt"}],)"
            R"("metadata":{"artist":"B","tags":["x","y","z"],"title":"C"},)"
            R"("multi_input_files":[{"algorithms":{"segments":[{"start":0,"stop":20}]},)"
            R"("id":"host","type":"multitrack"}],"negative":-9223372036854775808,)"
            R"("output_files":[{"format":"wav"},{"format":"mp3"}],"preset":"Q","ratio":0.1})");
}

// A URL is a string and not a list, so it can't be appended to the document's chapters and takes
// their place.
TEST(BuildBody, ChaptersURLReplacesTheDocumentsChapters) {
  Harness h;
  ASSERT_EQ(h.exec({"process", "--from-json", kData + "production.json", "--chapters-file",
                    "https://example.com/ch.txt"}),
            0);
  EXPECT_EQ((*h.built())->body["chapters"], "https://example.com/ch.txt");
}

// "-" reads the document from the Harness's input stream. The title given as an option beats the
// one in the document, and webhook, which no option touches, survives.
TEST(BuildBody, DocumentFromStandardInput) {
  Harness h(R"({"metadata": {"title": "From stdin"}, "webhook": "https://w.example"})");
  ASSERT_EQ(h.exec({"process", "--from-json", "-", "--title", "Opt"}), 0) << h.err();
  EXPECT_EQ(compact((*h.built())->body),
            R"({"metadata":{"title":"Opt"},"webhook":"https://w.example"})");

  // Standard input already read to its end (audio was piped in for the input "-").
  Harness consumed("RIFF....WAVEfmt ");
  // Reads the stream to its end, so the command then finds an empty document and reports a parse
  // error. The extra parentheses around the first iterator keep the line from being read as a
  // function declaration.
  std::string drained((std::istreambuf_iterator<char>(consumed.in())),
                      std::istreambuf_iterator<char>());
  consumed.exec({"process", "--from-json", "-"});
  ASSERT_TRUE(consumed.built().has_value());
  ASSERT_FALSE(consumed.built()->has_value());
  EXPECT_TRUE(consumed.built()->error().message().starts_with("parsing --from-json: "))
      << consumed.built()->error().message();
}

TEST(AddProductionFlags, RegistersTheOptionSetInOrder) {
  cli::Command c("process", "test");
  std::ostringstream out, err;
  // No input stream is needed, because the options are only registered and no command runs.
  IO io{&out, &err, nullptr};
  cmd::Run run{io, systemClock()};
  BodyOptions o;
  addProductionFlags(c, o, run);
  std::vector<std::string> names;
  for (const auto& o : c.LocalOptions()) names.push_back(o->name());
  // The set has three blocks: 29 plain options at 0 to 28, 12 structured ones at 29 to 40, and 35
  // algorithm options at 41 to 75. A new option shifts the positions checked below, so the counts
  // and indexes have to change together.
  ASSERT_EQ(names.size(), 29u + 12u + 35u);
  EXPECT_EQ(names[0], "title");
  EXPECT_EQ(names[28], "speaker-diarization-names");
  const std::vector<std::string> structured = {
      "from-json", "output",  "publish",       "track", "intro",   "outro",
      "insert",    "chapter", "chapters-file", "cut",   "segment", "speech-recognition"};
  EXPECT_EQ(std::vector<std::string>(names.begin() + 29, names.begin() + 41), structured);
  EXPECT_EQ(names[41], "leveler");
  EXPECT_EQ(names.back(), "sync-tracks");

  // The kind decides how repeats and bare words behave: a string list collects each --output,
  // while a Bool lets --speech-recognition stand without a value.
  EXPECT_EQ(c.Lookup("output")->kind(), cli::Option::Kind::StringList);
  EXPECT_EQ(c.Lookup("chapters-file")->kind(), cli::Option::Kind::String);
  EXPECT_EQ(c.Lookup("speech-recognition")->kind(), cli::Option::Kind::Bool);
  EXPECT_EQ(c.Lookup("chapters-file")->usage(),
            "Chapters from file or URL. File format (one per line):\n"
            "    HH:MM:SS.mmm Title <optional_url>\n"
            "  Lines starting with # are ignored.");
}

}  // namespace
}  // namespace quillora::cmd
