// `check` on generated WAV and FLAC files: the table, the JSON forms, the exit statuses, and
// agreement with an independent meter where one is installed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <regex>

#include "support/audio_files.hpp"
#include "support/cli_runner.hpp"

namespace quillora::test {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs the program's check command on small generated audio files and compares its text, JSON and
// exit status with figures that follow from the tones rendered. The fixture gives each test a
// compliant file, one that is too loud and one that is not audio, all in the runner's working
// directory; tests add more there as needed. Exit status carries much of the contract: 0 when
// nothing failed, 1 when a file missed its target or could not be measured, 2 for a usage error.
// The last test swaps computed expectations for ffmpeg's readings.
class Check : public ::testing::Test {
 protected:
  void SetUp() override {
    // The stereo sine's peak level is its loudness: -16 LUFS passes podcast, -13 is too loud.
    writeAudio(at("ok.flac"), renderTones({{-16, 6}}));
    writeAudio(at("loud.wav"), renderTones({{-13, 6}}));
    // An audio extension over 4096 identical bytes, so the rejection has to come from the content
    // and not from the name.
    box.writeFile(at("clip.m4a"), std::string(4096, '\x17'));
  }
  // Files are created by full path, while the tests pass bare names to the program; that works
  // because it runs in box.work().
  std::string at(const std::string& name) const { return box.work() + "/" + name; }
  CliResult check(std::vector<std::string> args) {
    args.insert(args.begin(), "check");
    return box.run(args);
  }
  CliRunner box;
};

TEST_F(Check, TableVerdictsAndExitStatus) {
  auto measured = check({"ok.flac", "loud.wav"});
  EXPECT_EQ(measured.code, 0) << measured.err;
  EXPECT_THAT(measured.out, HasSubstr("ok.flac "));
  EXPECT_THAT(measured.out, HasSubstr("-16.0 LUFS"));
  EXPECT_THAT(measured.out, HasSubstr("-13.0 dBTP"));
  EXPECT_EQ(measured.err, "");

  // Two jobs for three files let them finish out of order, and the unreadable clip counts as a
  // failure next to the loud file, hence 2 of 3.
  auto judged = check({"--spec", "podcast", "ok.flac", "loud.wav", "clip.m4a", "--jobs", "2"});
  EXPECT_EQ(judged.code, 1);
  // The offsets cut the table into one slice per file, so a verdict is matched to its own row. The
  // order is asserted before the slicing because the offsets are unsigned and a negative
  // difference would wrap.
  const auto okRow = judged.out.find("ok.flac");
  const auto loudRow = judged.out.find("loud.wav");
  const auto clipRow = judged.out.find("clip.m4a");
  ASSERT_LT(okRow, loudRow);  // in the order given, whatever finished first
  ASSERT_LT(loudRow, clipRow);
  EXPECT_THAT(judged.out.substr(okRow, loudRow - okRow), HasSubstr("pass"));
  const std::string loud = judged.out.substr(loudRow, clipRow - loudRow);
  EXPECT_THAT(loud, HasSubstr("fail"));
  EXPECT_THAT(loud, HasSubstr("integrated -13.0 LUFS is 3.0 LU above -16 ±1"));
  EXPECT_THAT(judged.out.substr(clipRow), HasSubstr("not measured"));
  EXPECT_THAT(judged.out.substr(clipRow), HasSubstr("not an audio format"));
  EXPECT_EQ(judged.err, "Error: 2 of 3 files did not pass the check\n");

  // Numbers override the named target: at -13 ±0.5 the loud one passes and the other fails.
  auto overridden = check({"--spec", "podcast", "--loudness", "-13", "--tolerance", "0.5",
                           "ok.flac", "loud.wav", "--quiet"});
  // The accepted range is now -13.5 to -12.5, which leaves ok.flac 3 LU too quiet; with --quiet
  // the output is just the names of the files that failed.
  EXPECT_EQ(overridden.code, 1);
  EXPECT_EQ(overridden.out, "ok.flac\n");

  // Without a target only a file that could not be read fails.
  auto unreadable = check({"loud.wav", "missing.wav", "--quiet"});
  EXPECT_EQ(unreadable.code, 1);
  EXPECT_EQ(unreadable.out, "missing.wav\n");
  EXPECT_EQ(unreadable.err, "Error: 1 of 2 files could not be measured\n");
}

TEST_F(Check, JSONFormsCarryEveryFigure) {
  auto r = check({"--spec", "podcast", "ok.flac", "clip.m4a", "--json"});
  EXPECT_EQ(r.code, 1);
  const json all = json::parse(r.out);
  ASSERT_EQ(all.size(), 2u);
  const json& ok = all[0];
  EXPECT_EQ(ok["file"], "ok.flac");
  EXPECT_NEAR(ok["integrated"].get<double>(), -16, 0.1);
  EXPECT_NEAR(ok["true_peak"].get<double>(), -16, 0.2);
  // A sine's RMS lies 3.01 dB below its peak: -16 - 3.01 = -19.01.
  EXPECT_NEAR(ok["rms"].get<double>(), -19.01, 0.05);
  EXPECT_NEAR(ok["duration"].get<double>(), 6, 0.001);
  EXPECT_EQ(ok["sample_rate"], 48000);
  EXPECT_EQ(ok["channels"], 2);
  for (const char* key : {"lra", "sample_peak", "noise_floor"})
    EXPECT_TRUE(ok[key].is_number()) << key;
  // Comparing parsed values ignores key order and spacing, but an extra or missing key in the
  // target still fails.
  EXPECT_EQ(ok["target"], json::parse(R"({"loudness":-16,"tolerance":1,"true_peak":-1})"));
  EXPECT_EQ(ok["pass"], true);
  EXPECT_EQ(ok["reasons"], json::array());
  EXPECT_EQ(all[1]["pass"], false);
  EXPECT_FALSE(all[1].contains("integrated"));
  EXPECT_THAT(all[1]["error"].get<std::string>(), HasSubstr("not an audio format"));

  auto lines = check({"ok.flac", "loud.wav", "--output-format", "jsonl"});
  EXPECT_EQ(lines.code, 0) << lines.err;
  EXPECT_EQ(std::count(lines.out.begin(), lines.out.end(), '\n'), 2);
  // With no target there is no verdict, so pass reads as null rather than true or false.
  EXPECT_EQ(json::parse(lines.out.substr(0, lines.out.find('\n')))["pass"], nullptr);

  if (underWine()) return;  // no libjq in the Windows build
  auto filtered =
      check({"--spec", "spotify", "ok.flac", "loud.wav", "--jq", ".[] | select(.pass) | .file"});
  // The status follows the verdicts and not the filter: ok.flac misses this target, so the run
  // returns 1 although only the passing file is printed.
  EXPECT_EQ(filtered.code, 1);
  EXPECT_EQ(filtered.out, "loud.wav\n");
}

TEST_F(Check, UsageErrorsAndSpecList) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--spec", "radio", "ok.flac"},
       "unknown spec \"radio\": use podcast, apple-podcasts, spotify, ebu-r128, atsc-a85, acx"},
      {{"--tolerance", "2", "ok.flac"}, "--tolerance needs a loudness target"},
      {{}, "check needs at least one FILE"},
      {{"--list-specs", "ok.flac"}, "--list-specs takes no files"},
      {{"--jobs", "0", "ok.flac"}, "--jobs must be between 1 and 16"},
  };
  for (const auto& c : cases) {
    auto r = check(c.args);
    // Status 2 keeps a mistyped command apart from a file that failed, and the message goes to
    // standard error alone.
    EXPECT_EQ(r.code, 2) << c.message;
    EXPECT_THAT(r.err, HasSubstr(c.message));
    EXPECT_EQ(r.out, "");
  }
  auto specs = check({"--list-specs"});
  EXPECT_EQ(specs.code, 0);
  EXPECT_THAT(specs.out, HasSubstr("ebu-r128"));
  EXPECT_THAT(specs.out, HasSubstr("-23 ±0.5 LUFS, true peak ≤ -1 dBTP"));
  EXPECT_THAT(specs.out, HasSubstr("RMS -23 to -18 dBFS, peak ≤ -3 dBFS, noise floor ≤ -60 dBFS"));
}

// A local command: no key, a broken configuration file and no loadable libcurl change nothing.
TEST_F(Check, NeedsNoKeyConfigurationOrLibcurl) {
  box.writeFile(box.configPath(), "{ not json");
  // An empty file is no valid shared library, and LD_LIBRARY_PATH puts it ahead of the system's
  // copy, so any attempt to load libcurl would fail.
  box.writeFile(box.root() + "/lib/libcurl.so.4", "");
  box.env["LD_LIBRARY_PATH"] = box.root() + "/lib";
  auto r = check({"--spec", "podcast", "ok.flac"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
}

// The audio libraries are loaded only by the commands that measure, and their absence is told.
TEST_F(Check, SaysWhatToInstallWithoutTheAudioLibraries) {
  SKIP_UNDER_WINE("the Windows build links the audio libraries in");
  box.writeFile(box.root() + "/lib/libsndfile.so.1", "");
  box.env["LD_LIBRARY_PATH"] = box.root() + "/lib";
  // This succeeds with the same broken library in place, which shows that it is not loaded at
  // startup.
  EXPECT_EQ(box.run({"version"}).code, 0);
  auto r = check({"ok.flac", "--json"});
  EXPECT_EQ(r.code, 1);
  const std::string error = json::parse(r.out)[0]["error"];
  // Only the two ends are fixed, since the loader's own wording stands between them.
  EXPECT_THAT(error, ::testing::StartsWith("cannot load libsndfile.so.1: "));
  EXPECT_THAT(error, ::testing::EndsWith("; install the libsndfile1 and libebur128-1 packages"));
}

// ACX's figures: a -19 dBFS sine has an RMS of -22 dBFS; its quiet tail is the noise floor.
TEST_F(Check, ACXFigures) {
  // Even averaged over all ten seconds the tone's RMS is -22.01 - 0.97 = -22.98, still inside -23
  // to -18; a longer tail would push it out. The tails have an RMS of about -69 and -58, one on
  // each side of the -60 limit.
  writeAudio(at("quiet-room.wav"), renderTones({{-19, 8}, {-66, 2}}));
  writeAudio(at("noisy-room.wav"), renderTones({{-19, 8}, {-55, 2}}));
  auto r = check({"--spec", "acx", "quiet-room.wav", "noisy-room.wav", "--quiet"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "noisy-room.wav\n");
  auto text = check({"--spec", "acx", "noisy-room.wav"});
  EXPECT_THAT(text.out, HasSubstr("noise floor -58.0 dBFS is 2.0 dB above the maximum -60 dBFS"));
  // Limits that were met are not listed as reasons, so the RMS goes unmentioned.
  EXPECT_THAT(text.out, Not(HasSubstr("RMS")));
}

// The figures of ffmpeg's ebur128 filter on speech-like material; it prints one decimal.
TEST_F(Check, AgreesWithAnIndependentMeter) {
  if (!have("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  writeAudio(at("talk.wav"), renderSpeechLike(90));
  auto r = check({"talk.wav", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  const json ours = json::parse(r.out)[0];

  // ffmpeg reports on standard error, which popen does not capture without the redirection; the
  // null output discards the decoded audio.
  const std::string command = "ffmpeg -nostats -hide_banner -i '" + at("talk.wav") +
                              "' -af ebur128=peak=true -f null - 2>&1";
  std::string text;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = fread(buf, 1, sizeof buf, p)) text.append(buf, n);
    pclose(p);
  }
  std::smatch integrated, peak;
  // The newline after LUFS selects the closing summary, because in the progress lines more fields
  // follow the integrated value.
  ASSERT_TRUE(std::regex_search(text, integrated, std::regex(R"(I:\s+(-?[0-9.]+) LUFS\n)")))
      << text.substr(text.size() > 2000 ? text.size() - 2000 : 0);
  ASSERT_TRUE(std::regex_search(text, peak, std::regex(R"(Peak:\s+(-?[0-9.]+) dBFS)")));
  const double theirs = std::stod(integrated[1]);
  // Our figure is first rounded to ffmpeg's single decimal, so -18.27 is compared as -18.3.
  EXPECT_LE(std::abs(std::round(ours["integrated"].get<double>() * 10) / 10 - theirs), 0.1)
      << "ffmpeg says " << theirs;
  // True peak is estimated by interpolating between samples, and meters differ slightly in how
  // they do it, so the margin is wider.
  EXPECT_NEAR(ours["true_peak"].get<double>(), std::stod(peak[1]), 0.3);
}

}  // namespace
}  // namespace quillora::test
