// The main job against quillora-sandbox: process, create and update, in process where only the
// text counts and through the real binary for the exit statuses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "fs/fs.hpp"
#include "support/cli_runner.hpp"
#include "support/command_harness.hpp"
#include "support/sandbox_process.hpp"

namespace quillora::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// GoogleTest builds a new fixture for each test, so every test has its own sandbox with an empty
// log and its own home and working directory. Request indexes such as reqs[0] therefore count from
// the test's first command.
class Process : public ::testing::Test {
 protected:
  // options() is called while the object is still being built, so it is static and touches no
  // member. The address and key go into the box's environment, which both run() and box.run() use,
  // so the two kinds of run reach the same sandbox.
  Process() : service(options()) {
    box.env["QUILLORA_BASE_URL"] = service.baseUrl();
    box.env["QUILLORA_API_KEY"] = service.apiKey();
    // The file has to exist for "ep.wav" to count as a local input. Its contents are sent but not
    // decoded as audio.
    box.writeFile(box.work() + "/ep.wav", "RIFF-not-really-a-wav");
  }
  static quillora::test::SandboxOptions options() {
    quillora::test::SandboxOptions o;
    // Scripted faults are switched on for fault(), which the failure test uses.
    o.faults = true;
    return o;
  }

  // In process with the box's home and environment, on the wall clock as the program runs.
  CommandResult run(const std::vector<std::string>& args, const std::string& input = "") {
    // The harness gets a pointer to box, so files written there and variables set there take
    // effect in the run.
    return runCommand(args, {.stdinText = input, .home = &box, .clock = &systemClock()});
  }

  // The requests the sandbox received as "METHOD path" lines, and their records.
  json requests() {
    // The sandbox must be running, since without a reply there is no body to read. Reading the log
    // adds no entry to it, so a test may call this several times and still find its last command
    // at the back.
    httplib::Client c(service.baseUrl());
    httplib::Headers h = {{"Authorization", "Bearer " + service.apiKey()}};
    auto res = c.Get("/_sandbox/requests", h);
    return json::parse(res->body)["data"];
  }
  // Reduces the log to what a test of order or number needs; bodies and upload parts are left to
  // requests().
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    for (auto& r : requests())
      out.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
    return out;
  }
  // The rules are a JSON array, given as text. They apply to requests made after this call, so it
  // goes right before the run that should fail.
  void fault(const std::string& rules) {
    httplib::Client c(service.baseUrl());
    httplib::Headers h = {{"Authorization", "Bearer " + service.apiKey()}};
    c.Post("/_sandbox/faults", h, rules, "application/json");
  }

  quillora::test::SandboxProcess service;
  CliRunner box;
};

// Follows the longest path through process: create, upload, start, poll until done, then download.
// The first half checks what the user sees, the second what was sent.
TEST_F(Process, LocalFileIsUploadedStartedWaitedForAndDownloaded) {
  auto r = run({"process", "ep.wav", "--title", "Demo", "--wait", "--download", "--download-dir",
                "out", "--wait-interval", "0"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Title:            Demo\nStatus:           ● Done\n"));
  EXPECT_THAT(r.err, HasSubstr("Production \"Demo\" Done ("));
  EXPECT_THAT(r.err, HasSubstr("Downloading ep.mp3...\nSaved: " + box.work() + "/out/ep.mp3\n"));
  EXPECT_TRUE(std::filesystem::exists(box.work() + "/out/ep.mp3"));

  auto reqs = requests();
  // The polls come after the start request and their number is not fixed, so this is a lower bound
  // that makes indexes 0 to 2 valid.
  ASSERT_GE(reqs.size(), 3u);
  EXPECT_EQ(reqs[0]["path"], "/api/productions.json");
  // The action is "save" because the audio is still to come; starting now would process a
  // production without input. No preset was given, so the body carries a default output format and
  // default algorithms.
  EXPECT_EQ(
      reqs[0]["body"],
      json::parse(R"({"action":"save","metadata":{"title":"Demo"},"output_files":[{"format":"mp3"}],
                "algorithms":{"denoise":true,"denoisemethod":"dynamic","filtermethod":"autoeq"}})"));
  EXPECT_THAT(reqs[1]["path"].get<std::string>(), ::testing::EndsWith("/upload.json"));
  EXPECT_EQ(reqs[1]["parts"][0]["name"], "input_file");
  // The bare file name is sent, not the path on this machine.
  EXPECT_EQ(reqs[1]["parts"][0]["filename"], "ep.wav");
  EXPECT_THAT(reqs[2]["path"].get<std::string>(), ::testing::EndsWith("/start.json"));
}

// The binary: --json gives the production, then the list of saved files; a second run with
// --skip-existing keeps that file, and quiet gives the UUID, then the path.
TEST_F(Process, WaitAndDownloadListTheSavedFiles) {
  const std::string path = box.work() + "/out/ep.mp3";
  auto r = box.run({"process", "ep.wav", "--wait", "--wait-interval", "0", "--download",
                    "--download-dir", "out", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  // Standard output holds two JSON values one after the other. json::parse would reject the second
  // as trailing text, while the stream operator reads one value at a time.
  std::istringstream values(r.out);
  json production, files;
  values >> production >> files;
  EXPECT_EQ(production["status"], 3);
  EXPECT_EQ(files, json::array({{{"format", "mp3"},
                                 {"path", shownPath(path)},
                                 {"bytes", fs::file_size(path)},
                                 {"sha256", *quillora::fs::Sha256OfFile(path)}}}));

  // This creates a second production from the same input. Its result has the name and size of the
  // file already there, so the file is kept.
  auto again = box.run({"process", "ep.wav", "--wait", "--wait-interval", "0", "--download",
                        "--download-dir", "out", "--skip-existing", "-q"});
  ASSERT_EQ(again.code, 0) << again.err;
  // The identifier is new in each run, so it is matched by pattern; the regex must cover the whole
  // output, which leaves room for just two lines.
  EXPECT_THAT(again.out,
              ::testing::MatchesRegex("[A-Za-z0-9_-]+\n" + shownPathPattern(path) + "\n"));
  EXPECT_THAT(again.err, HasSubstr("Skipped: " + shownPath(path) + " (already downloaded)\n"));
  EXPECT_EQ(filesIn(box.work() + "/out"), std::vector<std::string>{"ep.mp3"});
}

TEST_F(Process, QuietWaitPrintsTheUUIDOnce) {
  auto r = run({"process", "ep.wav", "--wait", "--wait-interval", "0", "-q"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The pattern has one newline, at its end, and must match all of the output, so a second line
  // with the identifier would fail.
  EXPECT_THAT(r.out, ::testing::MatchesRegex("[A-Za-z0-9_-]+\n"));
}

TEST_F(Process, URLInputIsOneRequest) {
  auto r = run({"process", "https://example.test/ep.wav", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  // With a URL there is nothing to upload, so creation and start fit in one request; a local file
  // needs three.
  EXPECT_EQ(calls(), std::vector<std::string>{"POST /api/productions.json"});
  EXPECT_EQ(requests()[0]["body"]["action"], "start");
  EXPECT_EQ(requests()[0]["body"]["input_file"], "https://example.test/ep.wav");
  EXPECT_EQ(json::parse(r.out)["input_file"], "https://example.test/ep.wav");
}

TEST_F(Process, CreateNeverStartsAndUpdateSendsOnlyWhatIsGiven) {
  auto created = run({"create", "ep.wav", "-q"});
  ASSERT_EQ(created.code, 0) << created.err;
  // Quiet output is the identifier and a newline; the newline is cut off so that the value can be
  // used as an argument.
  std::string uuid = created.out.substr(0, created.out.size() - 1);
  auto c = calls();
  // Create and upload, and no third request: the missing start is what sets create apart from
  // process.
  ASSERT_EQ(c.size(), 2u);
  EXPECT_THAT(c[1], ::testing::EndsWith("/upload.json"));

  auto updated = run({"update", uuid, "--json"});
  ASSERT_EQ(updated.code, 0) << updated.err;
  // Without options the body is an empty object. Defaults such as those process adds would
  // overwrite settings that the production already has.
  EXPECT_EQ(requests().back()["body"], json::object());
  EXPECT_EQ(json::parse(updated.out)["uuid"], uuid);

  // An unknown production gets the same hint from update as from the other commands, with its
  // second line indented to align with the first.
  auto missing = run({"update", "nope", "--title", "x"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_THAT(missing.err, HasSubstr("  Hint: production \"nope\" not found\n"
                                     "        Verify the UUID with: quillora list\n"));
}

TEST_F(Process, StandardInputAndDefaultPreset) {
  box.writeFile(box.configPath(), "{\"default_preset\": \"Podcast Standard\"}");
  // Data from a pipe has no name, so --input-format supplies the extension of the file name sent
  // to the service.
  auto r = run({"process", "-", "--input-format", "mp3", "--json"}, "ID3-audio");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.err, StartsWith("Warning: Using default preset Podcast Standard (from config)\n"));
  auto reqs = requests();
  // Once a preset applies, here from the configuration, the default output format and algorithms
  // are left out so that they do not override it.
  EXPECT_EQ(reqs[0]["body"], json::parse(R"({"action":"save","preset":"Podcast Standard"})"));
  EXPECT_THAT(reqs[1]["parts"][0]["filename"].get<std::string>(),
              ::testing::MatchesRegex("quillora-stdin-[0-9]+\\.mp3"));
  // "ID3-audio" is 9 bytes, so the input arrived complete and with nothing added.
  EXPECT_EQ(reqs[1]["parts"][0]["size"], 9);
  // No file with the uploaded name may remain in the temporary directory. The substring match also
  // catches one that has extra characters around that name.
  for (auto& e : std::filesystem::directory_iterator("/tmp"))
    EXPECT_THAT(e.path().filename().string(),
                ::testing::Not(HasSubstr(reqs[1]["parts"][0]["filename"].get<std::string>())));

  // Empty input is refused with status 2 instead of creating a production that has nothing to
  // process.
  auto empty = run({"process", "-"});
  EXPECT_EQ(empty.code, 2);
  EXPECT_EQ(empty.err, "Error: no data received from stdin\n");
}

TEST_F(Process, FailuresEndWithTheirStatus) {
  // Without an input the service leaves the production unstarted: not processing.
  auto idle = box.run({"process", "--title", "Nothing", "--wait", "--wait-interval", "0"});
  EXPECT_EQ(idle.code, 1);
  EXPECT_THAT(idle.err,
              ::testing::EndsWith(" is not processing (status: Production Not Started Yet)\n"));
  // The wait reports on the production here, so the line has no "Error:" prefix and the exit
  // status marks the failure.
  EXPECT_THAT(idle.err, ::testing::Not(HasSubstr("Error:")));

  // A timeout of 0 has passed before the production is done, which gives status 3 instead of 1.
  auto timeout =
      box.run({"process", "ep.wav", "--wait", "--wait-timeout", "0", "--wait-interval", "1"});
  EXPECT_EQ(timeout.code, 3);
  EXPECT_THAT(timeout.err, HasSubstr("Timeout waiting for production "));

  auto none = box.run({"process"});
  EXPECT_EQ(none.code, 2);
  EXPECT_EQ(none.err,
            "Error: no input provided: specify a file, URL, --preset, --from-json, --service, or "
            "--track\nRun 'quillora process --help' for usage details\n");

  // An unknown preset is a failure with status 1, not a usage error, because the command line
  // itself is well formed.
  auto badPreset = box.run({"process", "ep.wav", "--preset", "Nope"});
  EXPECT_EQ(badPreset.code, 1);

  // The count is 2 because an upload is tried once and then repeated once. With 1 the repeat would
  // succeed and the command with it.
  fault(R"([{"kind":"fail_upload","count":2}])");
  auto upload = box.run({"process", "ep.wav"});
  EXPECT_EQ(upload.code, 1);
  EXPECT_THAT(upload.err,
              HasSubstr("Upload failed: upload failed (500 Internal Server Error): Internal Server "
                        "Error: the upload could not be stored (scripted fault); retrying once...\n"
                        "Error: upload failed: "));
  // The production was created before the upload, so update can supply the file without creating
  // it again.
  EXPECT_THAT(upload.err, HasSubstr("  Hint: You can retry manually with: quillora update "));
  EXPECT_THAT(upload.out, HasSubstr("UUID:"));  // the production is shown all the same
}

// A main input that is no file here, with nothing that could name its storage service, is a
// mistyped name: refused before any request, in every output mode. With a JSON document (or a
// preset) that may name one, it is sent as a remote path after a warning, and the production
// ends in Error with every view of it saying why.
TEST_F(Process, AStrayMainInputIsRefusedUnlessSomethingMayPlaceIt) {
  const std::string hint =
      "  Hint: A path on a storage service needs --service UUID (list them with: quillora "
      "services)\n";
  // The three commands create, preview and change a production, and all refuse the name. P1 need
  // not exist, as no request is made.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"process", "epsiode.wav", "--wait"},
        {"create", "epsiode.wav", "--dry-run"},
        {"update", "P1", "epsiode.wav"}}) {
    auto r = box.run(args);
    EXPECT_EQ(r.code, 2) << args[0];
    EXPECT_EQ(r.err, "Error: epsiode.wav is not a file here\n" + hint) << args[0];
    EXPECT_EQ(r.out, "") << args[0];
  }
  auto j = box.run({"process", "epsiode.wav", "--json"});
  EXPECT_EQ(j.code, 2);
  EXPECT_EQ(json::parse(j.err)["error_message"], "epsiode.wav is not a file here");
  // Covers the three text runs and the JSON run together, since nothing before this point should
  // have reached the sandbox.
  EXPECT_TRUE(requests().empty());

  // An empty document is enough: it names no service, yet its presence turns the refusal into a
  // warning.
  box.writeFile(box.work() + "/doc.json", "{}");
  auto r = box.run(
      {"process", "missing.wav", "--from-json", "doc.json", "--wait", "--wait-interval", "0"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, StartsWith("Warning: missing.wav is not a file here; sending it to the "
                                "service as a remote path (use --service UUID to name the "
                                "storage service)\nProduction "));
  // The process output, get and status must all show these two lines, so a failed production gives
  // its reason wherever it is viewed.
  const std::string shown =
      "Status:          \u25cf Error\nReason:          Input file not found: missing.wav\n";
  EXPECT_THAT(r.out, HasSubstr(shown));
  EXPECT_EQ(requests()[0]["body"]["input_file"], "missing.wav");

  std::smatch id;
  // The match has to succeed before id[1] is read; the identifier is taken from the text because
  // this run is not quiet.
  ASSERT_TRUE(std::regex_search(r.out, id, std::regex("UUID: +(\\S+)\n"))) << r.out;
  const std::string uuid = id[1];
  for (const char* command : {"get", "status"}) {
    auto view = box.run({command, uuid});
    // Viewing a failed production is itself a success, so the status is 0 although process ended
    // with 1.
    EXPECT_EQ(view.code, 0) << command << view.err;
    EXPECT_THAT(view.out, HasSubstr(shown)) << command;
  }
}

// Only a name that is none of a file here, an address, standard input or a path on a named
// service earns the warning, in every output mode and in a dry run, where a document may name
// its service; entries name their service in their own option.
TEST_F(Process, OnlyNamesThatAreNothingElseWarn) {
  // Builds the whole warning with its newline. The option differs because a main input is placed
  // by --service, while a track or an intro names its service inside its own value.
  auto warning = [](const std::string& name, const std::string& option) {
    return "Warning: " + name +
           " is not a file here; sending it to the service as a remote path (use " + option +
           " to name the storage service)\n";
  };
  const std::string main = warning("missing.wav", "--service UUID");
  box.writeFile(box.work() + "/doc.json", "{}");
  // The update and track rows need a production that exists; its own input is a real file, so this
  // run is not one of the cases.
  auto created = run({"create", "ep.wav", "-q"});
  ASSERT_EQ(created.code, 0) << created.err;
  const std::string uuid = created.out.substr(0, created.out.size() - 1);
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string warns;  // the whole warning; empty: none
  };
  // The first four rows are the exceptions: a local file, an address, standard input, which must
  // not be empty or it would be refused, and a path on a named service. In the row with two
  // tracks, ep.wav exists, so the warning is about gone.wav.
  const std::vector<Case> cases = {
      {{"process", "ep.wav"}, "", ""},
      {{"process", "https://example.test/ep.wav"}, "", ""},
      {{"process", "-"}, "RIFF", ""},
      {{"process", "missing.wav", "--service", "SvcFtpQp2LmN9vR4tW8yZ3b"}, "", ""},
      {{"process", "missing.wav", "-q", "--from-json", "doc.json"}, "", main},
      {{"create", "missing.wav", "--json", "--from-json", "doc.json"}, "", main},
      {{"create", "missing.wav", "--dry-run", "--from-json", "doc.json"}, "", main},
      {{"update", uuid, "missing.wav", "--from-json", "doc.json"}, "", main},
      {{"process", "--track", "id=host,file=ep.wav", "--track", "id=guest,file=gone.wav"},
       "",
       warning("gone.wav", "service=UUID in --track")},
      {{"process", "ep.wav", "--intro", "jingle.wav"},
       "",
       warning("jingle.wav", "service=UUID in --intro")},
      {{"track", "add", uuid, "--track", "id=guest,file=gone.wav"},
       "",
       warning("gone.wav", "service=UUID in --track")},
  };
  for (const auto& c : cases) {
    auto r = run(c.args, c.input);
    // None of the rows waits for the result, so a missing remote file cannot make the command fail
    // here.
    EXPECT_EQ(r.code, 0) << c.args[1] << r.err;
    if (c.warns.empty()) {
      EXPECT_THAT(r.err, ::testing::Not(HasSubstr("Warning:"))) << c.args[1];
    } else {
      // The warning must come before any other text on standard error, and -q and --json do not
      // suppress it.
      EXPECT_THAT(r.err, StartsWith(c.warns)) << c.args[1];
    }
  }
}

}  // namespace
}  // namespace quillora::test
