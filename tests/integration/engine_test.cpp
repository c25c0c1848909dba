// The production engine against a scripted service: the order of calls when creating, waiting
// with a fake clock, and downloading into a directory, and the events each step reports.
#include "engine/engine.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>

#include "output/output.hpp"
#include "support/fake_clock.hpp"
#include "support/temp_dir.hpp"
#include "support/temp_home.hpp"
#include "support/test_server.hpp"

namespace quillora::engine {
namespace {

using nlohmann::json;
using test::TestServer;
using ::testing::HasSubstr;
using ::testing::Not;

// Each test gets its own scripted service, fake clock, client and temporary directory. The members
// lean on each other through declaration order: the client takes the service's address, the
// streams behind `io` and the clock, so all of those have to be declared, and therefore
// constructed, before it.
class EngineTest : public ::testing::Test {
 protected:
  // Colour is switched off because the tests compare whole lines of `err`, and escape sequences
  // would break those comparisons.
  EngineTest() : client(service.url(), "key", false, io, clock) { output::SetColorEnabled(false); }

  // Flattens the recorded requests to "METHOD path" in the order they arrived. Nothing here clears
  // the record, so the list covers everything sent since the test began.
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    for (auto& r : service.requests()) out.push_back(r.method + " " + r.path);
    return out;
  }

  TestServer service;
  // The lines of the events, as a person is shown them; the events themselves.
  std::ostringstream out, err;
  std::vector<Event> seen;
  // Each event goes to `seen`, but only one with a non-empty `Line` adds text to `err`. Status
  // polls, for instance, show up in `seen` and leave `err` untouched.
  Events events = [this](const Event& e) {
    seen.push_back(e);
    if (auto line = Line(e); !line.empty()) err << line << "\n";
  };
  std::istringstream in;
  // Holds pointers to the three streams above, so they must be declared first and stay in place as
  // long as the client.
  IO io{&out, &err, &in};
  // Now, so answers with real timestamps read as recent.
  test::FakeClock clock{std::chrono::system_clock::now()};
  client::Client client;
  test::TempDir tmp;
  // Initialised from `tmp`, so it must stay declared after it.
  std::string dir = tmp.path();
};

TEST_F(EngineTest, CreateWithUploadsSavesUploadsThenStarts) {
  std::string file = dir + "/ep.wav";
  std::ofstream(file) << "RIFF";
  // The create answer has status 10 and the start answer status 1, which lets the check on `Data`
  // tell which of the two is returned.
  service.ok("POST", "/api/productions.json", R"({"uuid":"P1","status":10})");
  service.ok("POST", "/api/production/P1/upload.json", "null");
  service.ok("POST", "/api/production/P1/start.json", R"({"uuid":"P1","status":1})");
  UploadPlan plan;
  plan.MainInput = file;
  // The caller's body asks for "start" and the start flag is true, yet a file must be uploaded
  // before processing begins. The result is the answer of the last call, start, not that of
  // create.
  auto result = CreateProduction(client, {{"action", "start"}}, plan, true, events);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->Data, json::parse(R"({"uuid":"P1","status":1})"));
  EXPECT_EQ(calls(), (std::vector<std::string>{"POST /api/productions.json",
                                               "POST /api/production/P1/upload.json",
                                               "POST /api/production/P1/start.json"}));
  // The requested "start" goes out as "save"; sent unchanged, it would ask for processing before
  // the upload.
  EXPECT_EQ(service.requests()[0].body, R"({"action":"save"})");
}

TEST_F(EngineTest, FailedUploadIsRetriedOnceAndKeepsTheProduction) {
  service.ok("POST", "/api/productions.json", R"({"uuid":"P2"})");
  // This one scripted answer serves both upload attempts.
  service.answer("POST", "/api/production/P2/upload.json", 500, "boom");
  UploadPlan plan;
  plan.MainInput = dir + "/ep.wav";
  std::ofstream(plan.MainInput) << "RIFF";
  auto made = CreateProduction(client, json::object(), plan, false, events);
  ASSERT_FALSE(made);
  // `errorAs` looks for a typed value carried by the error. `ProductionLeft` tells the caller that
  // a production already exists on the service although the call failed, and which one.
  const auto* left = errorAs<ProductionLeft>(made.error());
  ASSERT_TRUE(left);
  EXPECT_EQ(left->Production.UUID, "P2");
  // The outer "upload failed: " is the engine's prefix and the second belongs to the error it
  // wraps. Only the start is matched, so text after the service's "boom" is left open.
  EXPECT_THAT(
      made.error().message(),
      ::testing::StartsWith("upload failed: upload failed (500 Internal Server Error): boom"));
  // Only the first failure is reported as an event. The second comes back as the error, so there
  // is a single line here.
  EXPECT_EQ(err.str(),
            "Upload failed: upload failed (500 Internal Server Error): boom; retrying once...\n");
  // The advice travels with the failure, printed once with it.
  ASSERT_TRUE(errorAs<Hint>(made.error()));
  EXPECT_EQ(errorAs<Hint>(made.error())->Text,
            "You can retry manually with: quillora update P2 <file>");
  // One create and two uploads, with no third attempt.
  EXPECT_EQ(calls().size(), 3u);

  // An answer without a uuid leaves no production to name, so this failure must not carry
  // `ProductionLeft`.
  service.ok("POST", "/api/productions.json", R"({"status":1})");
  auto none = CreateProduction(client, json::object(), plan, false, events);
  ASSERT_FALSE(none);
  EXPECT_FALSE(errorAs<ProductionLeft>(none.error()));
  EXPECT_EQ(none.error().message(), "extracting UUID from response: no UUID in response");
}

// A file that shrank while it was sent: the retry line says why the first attempt failed, and the
// second attempt sends the file as it is now.
TEST_F(EngineTest, RetryLineSaysWhyTheUploadFailed) {
  service.ok("POST", "/api/productions.json", R"({"uuid":"P4"})");
  service.ok("POST", "/api/production/P4/upload.json", "null");
  const std::string file = dir + "/ep.wav";
  std::ofstream(file) << std::string(2000, 'a');
  // The default operations are kept so the replaced `open` can still open the file for real.
  auto real = client::osFileOps();
  int opens = 0;
  // The size is taken before the file is opened, so shrinking it inside the first `open` makes the
  // two disagree: 2000 bytes promised, 766 present, 1234 missing. The second call leaves the file
  // alone, and that attempt measures 766 and succeeds. The hook refers to locals of this test, so
  // it must not be called after the body ends.
  client.fileOps.open = [&](const std::string& p) {
    if (opens++ == 0) std::filesystem::resize_file(p, 766);  // after its size was taken
    return real.open(p);
  };
  UploadPlan plan;
  plan.MainInput = file;
  auto result = CreateProduction(client, json::object(), plan, false, events);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(err.str(), "Upload failed: POST " + service.url() +
                           "/api/production/P4/upload.json: copying file data: " + file +
                           " ended 1234 bytes early; retrying once...\n");
  // The file is opened anew for each attempt; rereading the first handle would leave this at 1.
  EXPECT_EQ(opens, 2);
}

TEST_F(EngineTest, WaitEndsOnDoneWithTheProductionData) {
  // Status 3 ends the wait at the first poll. The production itself is then fetched with a second
  // request, which supplies `Data` and the title.
  service.ok("GET", "/api/production/P3/status.json", R"({"status":3,"status_string":"Done"})");
  service.ok("GET", "/api/production/P3.json",
             R"({"uuid":"P3","metadata":{"title":"Say \"hi\""}})");
  auto result = Wait(client, clock, "P3", {}, events);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->End, WaitEnd::Done);
  EXPECT_EQ(result->StatusCode, 3);
  EXPECT_EQ(result->Data["uuid"], "P3");
  // Quotes inside the title are escaped in the printed line. The elapsed time is 0s because the
  // first poll already ends the wait, before the fake clock has moved.
  EXPECT_EQ(err.str(), "Production \"Say \\\"hi\\\"\" Done (0s)\n");
}

TEST_F(EngineTest, WaitTimesOutAndReportsNotProcessing) {
  service.ok("GET", "/api/production/P4/status.json", R"({"status":4})");
  // With a 5 s interval the polls fall at 0, 5 and 10 s, each followed by a sleep. The third sleep
  // brings the clock to the 12 s limit, so no fourth poll is made: three sleeps and three status
  // events.
  WaitOptions opts;
  opts.timeout = std::chrono::seconds(12);
  opts.interval = std::chrono::seconds(5);
  auto result = Wait(client, clock, "P4", opts, events);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->End, WaitEnd::TimedOut);
  EXPECT_EQ(WaitFailure(*result).message(), "timed out waiting for the production");
  // The exit code separates the ends: 3 for a timeout here, 1 for a production that is not
  // processing below.
  EXPECT_EQ(errorAs<ExitError>(WaitFailure(*result))->Code, 3);
  EXPECT_EQ(clock.sleeps().size(), 3u);
  EXPECT_EQ(err.str(), "Timeout waiting for production P4\n");
  // A status event for each poll, then the end.
  std::vector<std::pair<Event::Kind, int>> kinds;
  // Reduces each event to its kind and code. The closing event repeats the last status seen, 4,
  // while the opening one has 0 because nothing has been polled yet.
  for (const auto& e : seen) kinds.emplace_back(e.kind, e.code);
  EXPECT_EQ(kinds, (std::vector<std::pair<Event::Kind, int>>{{Event::Kind::WaitStarted, 0},
                                                             {Event::Kind::Status, 4},
                                                             {Event::Kind::Status, 4},
                                                             {Event::Kind::Status, 4},
                                                             {Event::Kind::WaitEnded, 4}}));

  // `err` accumulates over the test, so it is emptied before the second wait is compared.
  err.str("");
  // Status 10 means nothing has been started, so waiting could not finish; the wait ends with its
  // own result instead of running into the timeout.
  service.ok("GET", "/api/production/P5/status.json", R"({"status":10})");
  auto r5 = Wait(client, clock, "P5", {}, events);
  ASSERT_TRUE(r5);
  EXPECT_EQ(r5->End, WaitEnd::NotProcessing);
  EXPECT_EQ(errorAs<ExitError>(WaitFailure(*r5))->Code, 1);
  EXPECT_EQ(err.str(), "Production P5 is not processing (status: Production Not Started Yet)\n");
}

TEST_F(EngineTest, DownloadsUnderFreeNamesAndReportsEveryFailure) {
  service.answer("GET", "/files/ep.mp3", 200, "MP3DATA");
  service.answer("GET", "/files/missing.mp3", 404, "no");
  // Four entries, four paths: a name already taken on disk, a name that is refused, an empty name
  // that falls back to the last part of the address ("missing.mp3"), and a wav that the format
  // filter drops.
  service.ok("GET", "/api/production/P6.json",
             R"({"output_files":[)"
             R"({"format":"mp3","filename":"ep.mp3","download_url":")" +
                 service.url() +
                 R"(/files/ep.mp3"},)"
                 R"({"format":"mp3","filename":"..","download_url":")" +
                 service.url() +
                 R"(/files/ep.mp3"},)"
                 R"({"format":"mp3","filename":"","download_url":")" +
                 service.url() +
                 R"(/files/missing.mp3"},)"
                 R"({"format":"wav","filename":"skip.wav"}]})");
  // Occupies the target name, so without `overwrite` the download has to move to "ep (1).mp3".
  std::ofstream(dir + "/ep.mp3") << "OLD";
  DownloadOptions opts;
  opts.dir = dir;
  // Upper case on purpose: the filter has to match the service's "mp3" regardless of case.
  opts.format = "MP3";
  std::vector<SavedFile> saved;
  auto st = DownloadOutputFiles(client, "P6", opts, saved, events);
  ASSERT_FALSE(st);
  // One failing file does not stop the others. Failures are gathered into one error, a line per
  // file, and the filtered-out wav is not among them even though it has no address.
  EXPECT_EQ(
      st.error().message(),
      "download errors:\n  ..: invalid filename\n  missing.mp3: download failed: 404 Not Found");
  EXPECT_THAT(err.str(), HasSubstr("Downloading ep (1).mp3...\nSaved: " + dir + "/ep (1).mp3\n"));
  std::ifstream old(dir + "/ep.mp3"), fresh(dir + "/ep (1).mp3");
  std::stringstream a, b;
  a << old.rdbuf();
  b << fresh.rdbuf();
  EXPECT_EQ(a.str(), "OLD");
  EXPECT_EQ(b.str(), "MP3DATA");
  // An answer of 404 must not leave an empty file or the error body under the target name.
  EXPECT_FALSE(std::filesystem::exists(dir + "/missing.mp3"));
  // Only what reached the disk is listed.
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].Path, dir + "/ep (1).mp3");
  EXPECT_EQ(saved[0].Bytes, 7u);

  // A filter that matches nothing and a production with no files at all give different messages,
  // so the caller can tell a wrong format from an empty result.
  opts.format = "flac";
  EXPECT_EQ(DownloadOutputFiles(client, "P6", opts, saved, events).error().message(),
            "no output files matching format \"flac\"");
  service.ok("GET", "/api/production/P7.json", R"({"output_files":[]})");
  DownloadOptions other;
  other.dir = dir + "/new";
  EXPECT_EQ(DownloadOutputFiles(client, "P7", other, saved, events).error().message(),
            "no output files found for production P7");
  // The directory is not created when there is nothing to put in it.
  EXPECT_FALSE(std::filesystem::exists(dir + "/new"));
}

// Returns the whole file. A file that cannot be opened also gives "", so this cannot tell a
// missing file from an empty one.
std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Only a regular file under the target name with the size the service reports is kept; anything
// else is downloaded as without the option, and the old file stays as it was.
// Two productions' ep.mp3 behind addresses that differ only in their query, with one
// Last-Modified and no ETag, from a server that answers every range: a part left by the first is
// never continued with the second's bytes, and the first's own next run continues it and says so.
TEST_F(EngineTest, APartIsContinuedOnlyByTheSameOutputFile) {
  // Both bodies have the same length, so size cannot tell them apart, but each repeats its own
  // letter, so a mixed file would show in the content.
  const std::map<std::string, std::string> files = {{"A", std::string(100000, 'a')},
                                                    {"B", std::string(100000, 'b')}};
  // Atomic because the test changes it while the server's handler may read it on another thread.
  std::atomic<bool> cutA{true};  // A's answers break off at byte 70000
  std::vector<std::string> asked;
  std::mutex m;
  // Declared after the bodies, the flag, the list and the mutex its handler refers to, so it is
  // destroyed before them.
  TestServer srv([&](httplib::Server& s) {
    s.Get("/dl", [&](const httplib::Request& req, httplib::Response& res) {
      const std::string id = req.get_param_value("id");
      {
        std::lock_guard lock(m);
        // Records the id and the Range header. A request without a range leaves a trailing space,
        // hence the "B " expected below.
        asked.push_back(id + " " + req.get_header_value("Range"));
      }
      res.set_header("Accept-Ranges", "bytes");
      res.set_header("Last-Modified", "Mon, 14 Dec 2026 10:00:00 GMT");
      const std::string& body = files.at(id);
      if (id == "A" && cutA) {
        // The full 100000 bytes are announced, but the provider stops at 70000 and then returns
        // false, which breaks off the connection. It runs after the handler has returned, so
        // `body` has to refer to the entry in `files` and not to a local copy.
        res.set_content_provider(body.size(), "audio/mpeg",
                                 [&body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                   if (offset >= 70000) return false;
                                   sink.write(body.data() + offset, 70000 - offset);
                                   return true;
                                 });
        return;
      }
      // httplib itself cuts this body to the requested range, so the handler needs no range code
      // for a continued download.
      res.set_content(body, "audio/mpeg");
    });
  });
  // Both productions list the same filename, format and size; only the query in the address
  // differs.
  auto production = [&](const std::string& id) {
    return json{{"output_files",
                 {{{"format", "mp3"},
                   {"filename", "ep.mp3"},
                   {"size", 100000},
                   {"download_url", srv.url() + "/dl?id=" + id}}}}};
  };
  // The fixture's client points at the scripted service, so this server needs a client of its own.
  client::Client c(srv.url(), "key", false, io, clock);
  DownloadOptions opts;
  opts.dir = dir;
  // Keeps every run on ep.mp3; otherwise later runs would move to "ep (1).mp3" and never meet the
  // earlier part.
  opts.overwrite = true;
  std::vector<SavedFile> saved;
  // Clears the request list and the printed lines first, so the checks after a run see that run
  // alone. The production data is handed in directly, and the local must live until the call
  // returns because its address is passed.
  auto run = [&](const std::string& uuid, const std::string& id) {
    {
      std::lock_guard lock(m);
      asked.clear();
    }
    err.str("");
    const json data = production(id);
    return DownloadOutputFiles(c, uuid, opts, saved, events, &data);
  };
  auto content = [&] {
    std::ifstream f(dir + "/ep.mp3");
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  };

  // A breaks off at byte 70000, so the run fails and the bytes received stay in a hidden part file
  // beside the target.
  ASSERT_FALSE(run("pA", "A"));
  ASSERT_TRUE(std::filesystem::exists(dir + "/.ep.mp3.quillora-part"));
  cutA = false;
  ASSERT_TRUE(run("pB", "B"));
  // Compared inside EXPECT_TRUE, so a mismatch does not print two strings of 100000 characters.
  EXPECT_TRUE(content() == files.at("B"));
  // One request without a range: B starts from byte 0 although A's part was there.
  EXPECT_EQ(asked, std::vector<std::string>{"B "});
  EXPECT_THAT(err.str(), Not(HasSubstr("Continuing")));

  // A is cut again to leave a fresh part of 70000 bytes, this time followed by a run for the same
  // file.
  cutA = true;
  ASSERT_FALSE(run("pA", "A"));
  cutA = false;
  ASSERT_TRUE(run("pA", "A"));
  EXPECT_TRUE(content() == files.at("A"));
  // The continued run asks only for the missing 30000 bytes, from offset 70000 on.
  EXPECT_EQ(asked, std::vector<std::string>{"A bytes=70000-"});
  EXPECT_EQ(err.str(), "Downloading ep.mp3...\nContinuing " + dir +
                           "/ep.mp3 from 70000 bytes\nSaved: " + dir + "/ep.mp3\n");
}

TEST_F(EngineTest, SkipExistingKeepsOnlyAFileOfTheReportedSize) {
  service.answer("GET", "/files/ep.mp3", 200, "MP3DATA");
  // `sizeMember` is raw JSON pasted after the address, so a row can leave the size out or give it
  // a wrong type. An empty `onDisk` means no file is created.
  struct Case {
    std::string name, sizeMember, onDisk;
    bool overwrite;
    std::string savedAs;
    bool skipped;
  };
  // "OLDDATA" and "MP3DATA" both have 7 bytes, so the size matches while the content still shows
  // whether a download took place. A matching size wins over `overwrite`; a missing, textual or
  // negative size never matches, and the file is downloaded.
  const std::vector<Case> cases = {
      {"same size", R"(,"size":7)", "OLDDATA", false, "ep.mp3", true},
      {"same size, overwrite", R"(,"size":7)", "OLDDATA", true, "ep.mp3", true},
      {"other size", R"(,"size":7)", "OLD", false, "ep (1).mp3", false},
      {"other size, overwrite", R"(,"size":7)", "OLD", true, "ep.mp3", false},
      {"no size", "", "OLDDATA", false, "ep (1).mp3", false},
      {"size as text", R"(,"size":"7")", "OLDDATA", false, "ep (1).mp3", false},
      {"negative size", R"(,"size":-1)", "OLDDATA", false, "ep (1).mp3", false},
      {"nothing there", R"(,"size":7)", "", false, "ep.mp3", false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // Every row gets its own uuid and directory, so a file left by one cannot take the name wanted
    // by the next.
    const std::string uuid = "S" + std::to_string(i), sub = dir + "/" + uuid;
    std::filesystem::create_directories(sub);
    if (!c.onDisk.empty()) std::ofstream(sub + "/ep.mp3") << c.onDisk;
    service.ok("GET", "/api/production/" + uuid + ".json",
               R"({"output_files":[{"format":"mp3","filename":"ep.mp3","download_url":")" +
                   service.url() + R"(/files/ep.mp3")" + c.sizeMember + "}]}");
    DownloadOptions opts;
    opts.dir = sub;
    opts.overwrite = c.overwrite;
    opts.skipExisting = true;
    std::vector<SavedFile> saved;
    err.str("");
    ASSERT_TRUE(DownloadOutputFiles(client, uuid, opts, saved, events)) << c.name;
    const std::string path = sub + "/" + c.savedAs;
    // A skipped file is still listed as saved, with its path and size, so callers see the same
    // result either way.
    ASSERT_EQ(saved.size(), 1u) << c.name;
    EXPECT_EQ(saved[0].Format, "mp3") << c.name;
    EXPECT_EQ(saved[0].Path, path) << c.name;
    EXPECT_EQ(saved[0].Bytes, 7u) << c.name;
    EXPECT_EQ(readAll(path), c.skipped ? c.onDisk : "MP3DATA") << c.name;
    // When the download went to a free name, the file already there must be unchanged.
    if (c.savedAs != "ep.mp3") {
      EXPECT_EQ(readAll(sub + "/ep.mp3"), c.onDisk) << c.name;
    }
    EXPECT_EQ(err.str(), c.skipped ? "Skipped: " + path + " (already downloaded)\n"
                                   : "Downloading " + c.savedAs + "...\nSaved: " + path + "\n")
        << c.name;
  }
}

// Listed files without an address are not ready: the chosen ones decide, the status says where
// the production stands, and no directory is made for them.
TEST_F(EngineTest, FilesWithoutAddressAreNotReady) {
  service.answer("GET", "/files/ep.flac", 200, "FLACDATA");
  // The production is still processing (status 4): the mp3 has no address yet, while the flac can
  // already be fetched.
  service.ok("GET", "/api/production/P10.json",
             R"({"status":4,"output_files":[{"format":"mp3","filename":"a.mp3"},)"
             R"({"format":"flac","filename":"a.flac","download_url":")" +
                 service.url() + R"(/files/ep.flac"}]})");
  DownloadOptions opts;
  opts.dir = dir + "/new";
  std::vector<SavedFile> saved;
  // Restricts the choice to the mp3, so the ready flac does not count and the call fails as not
  // ready.
  opts.format = "mp3";
  auto st = DownloadOutputFiles(client, "P10", opts, saved, events);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "production P10 has no files ready to download (status: Audio Processing)");
  EXPECT_NE(errorAs<FilesNotReady>(st.error()), nullptr);
  EXPECT_FALSE(std::filesystem::exists(opts.dir));
  EXPECT_TRUE(saved.empty());

  // One ready file is enough; the others are passed over as before.
  opts.format = "";
  ASSERT_TRUE(DownloadOutputFiles(client, "P10", opts, saved, events));
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].Path, opts.dir + "/a.flac");
  EXPECT_EQ(saved[0].Bytes, 8u);
}

// Names chosen by the service lose control characters and leading dots before anything uses
// them; the lines about them carry no control character either.
TEST_F(EngineTest, DownloadNamesAreCleanedBeforeUse) {
  service.answer("GET", "/files/ep.mp3", 200, "MP3DATA");
  // At 300 characters this exceeds the 255-byte name limit of common file systems, so creating the
  // file fails.
  const std::string tooLong(300, 'x');
  struct Case {
    std::string filename, ending, saved;  // saved: "" when the file fails
  };
  // Control characters each become "_", including U+0085, which takes two bytes in UTF-8, while é
  // is kept. Only the part after the last slash counts, then leading dots go: "sub/..profile"
  // gives "profile". If nothing remains, the uuid and the ending are used, so "..." with "wav"
  // gives "P9.wav".
  const std::vector<Case> cases = {
      {R"(\u001b]0;owned\u0007ep\nSaved: .mp3)", "mp3", "_]0;owned_ep_Saved: .mp3"},
      {R"(a\u0000b.mp3)", "mp3", "a_b.mp3"},
      {".bashrc", "", "bashrc"},
      {"sub/..profile", "", "profile"},
      {"...", "wav", "P9.wav"},
      {"....", "", "P9"},
      {R"(\u00e9t\u00e9\u0085.mp3)", "mp3", "\xc3\xa9t\xc3\xa9_.mp3"},
      {tooLong + ".mp3", "mp3", ""},
  };
  json files = json::array();
  for (const auto& c : cases) {
    files.push_back({{"format", "mp3"},
                     {"ending", c.ending},
                     {"filename", "FILENAME"},
                     {"download_url", service.url() + "/files/ep.mp3"}});
  }
  // The names go in as JSON escapes, exactly as a service would write them.
  std::string data = json{{"output_files", files}}.dump();
  // Each search finds the first placeholder still left, so names land in table order; 8 is the
  // length of "FILENAME". Inserting them after the dump keeps their backslashes from being escaped
  // a second time.
  for (const auto& c : cases) data.replace(data.find("FILENAME"), 8, c.filename);
  service.ok("GET", "/api/production/P9.json", data);
  DownloadOptions opts;
  opts.dir = dir;
  std::vector<SavedFile> kept;
  auto st = DownloadOutputFiles(client, "P9", opts, kept, events);
  ASSERT_FALSE(st);
  // A name the system refuses reports the system's reason, not 100 taken names.
  EXPECT_EQ(st.error().message(),
            "download errors:\n  " + tooLong + ".mp3: " + std::strerror(ENAMETOOLONG));
  std::vector<std::string> saved;
  // Lists the whole directory, so a leftover part file or an unexpected name would fail the
  // comparison too. Both lists are sorted because directory order is unspecified.
  for (const auto& e : std::filesystem::directory_iterator(dir))
    saved.push_back(e.path().filename());
  std::sort(saved.begin(), saved.end());
  std::vector<std::string> want;
  for (const auto& c : cases)
    if (!c.saved.empty()) want.push_back(c.saved);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(saved, want);
  EXPECT_THAT(err.str(), HasSubstr("Downloading _]0;owned_ep_Saved: .mp3...\nSaved: " + dir +
                                   "/_]0;owned_ep_Saved: .mp3\n"));
  EXPECT_EQ(err.str().find_first_of("\x1b\x07"), std::string::npos) << err.str();
}

// A whole run of the engine against a scripted service, one table row a way it can end: which
// requests it sent, what it reported and how it ended.
TEST(EngineRun, EachWayARunEnds) {
  const std::string status = "/api/production/R1/status.json";
  const std::string production = "/api/production/R1.json";
  // One row: what the service answers, which steps the run is asked for, and the expected end. In
  // `lines`, DIR stands for the temporary directory, whose path is known only when the row runs.
  struct Case {
    std::string name;
    std::function<void(TestServer&)> script;
    bool wait, download, stop;
    // "error: TEXT" for a failed run, else the end of the wait ("done", "failed", "timed out",
    // "stopped", "not processing") and the number of files saved.
    std::string ends;
    std::size_t saved;
    bool left;  // the failure carries the production
    std::string lines;
  };
  // `created`, `uploaded` and `started` build on each other, each adding the answer for one more
  // step, so a row scripts only the point where it departs from a good run.
  auto created = [](TestServer& s) {
    s.ok("POST", "/api/productions.json", R"({"uuid":"R1","status":10})");
  };
  auto uploaded = [&](TestServer& s) {
    created(s);
    s.ok("POST", "/api/production/R1/upload.json", "null");
  };
  auto started = [&](TestServer& s) {
    uploaded(s);
    s.ok("POST", "/api/production/R1/start.json", R"({"uuid":"R1","status":1})");
  };
  // Answers for a finished production with two files. The first is always served; `second` only
  // names the path of the other, whose answer the row supplies.
  auto files = [&](TestServer& s, const std::string& second) {
    s.ok("GET", status, R"({"status":3})");
    s.ok("GET", production,
         R"({"uuid":"R1","metadata":{"title":"T"},"output_files":[)"
         R"({"format":"mp3","filename":"a.mp3","download_url":")" +
             s.url() + R"(/f/a"},{"format":"flac","filename":"b.flac","download_url":")" + s.url() +
             "/f/" + second + R"("}]})");
    s.answer("GET", "/f/a", 200, "AAA");
  };
  const std::vector<Case> cases = {
      {"create refused",
       [](TestServer& s) { s.answer("POST", "/api/productions.json", 400, "no"); }, false, false,
       false, "error: creating production: ", 0, false, ""},
      {"upload fails twice",
       [&](TestServer& s) {
         created(s);
         s.answer("POST", "/api/production/R1/upload.json", 500, "boom");
       },
       false, false, false, "error: upload failed: ", 0, true,
       "Upload failed: upload failed (500 Internal Server Error): boom; retrying once...\n"},
      {"start refused",
       [&](TestServer& s) {
         uploaded(s);
         s.answer("POST", "/api/production/R1/start.json", 500, "no");
       },
       false, false, false, "error: starting production: ", 0, true, ""},
      {"started, no wait", started, false, false, false, "started", 0, false, ""},
      {"poll refused for good",
       [&](TestServer& s) {
         started(s);
         s.ok("GET", status, R"({"status":4})");
         // The HTTP status is 200 but the body carries status_code 404, and that is enough to end
         // the run with an error.
         s.answer("GET", status, 200, R"({"status_code":404,"error_type":"not_found"})");
       },
       true, true, false, "error: checking status: ", 0, false, ""},
      {"ends in error",
       [&](TestServer& s) {
         started(s);
         // Status 2 is an end of the wait, not an error of the run: `Run` succeeds and reports
         // "failed". Nothing is downloaded although the row asks for it, and the uuid stands in
         // for the missing title.
         s.ok("GET", status, R"({"status":2,"status_string":"bad input"})");
         s.ok("GET", production, R"({"uuid":"R1"})");
       },
       true, true, false, "failed", 0, false, "Production R1 Error (0s)\n"},
      {"times out",
       [&](TestServer& s) {
         started(s);
         s.ok("GET", status, R"({"status":4})");
       },
       true, true, false, "timed out", 0, false, "Timeout waiting for production R1\n"},
      {"stopped", started, true, true, true, "stopped", 0, false, ""},
      {"done, one file fails",
       [&](TestServer& s) {
         started(s);
         files(s, "b");
         // The second file fails after the first was saved, so the run still counts as done with
         // one file.
         s.answer("GET", "/f/b", 404, "gone");
       },
       true, true, false, "done", 1, false,
       "Production \"T\" Done (0s)\nDownloading a.mp3...\nSaved: DIR/a.mp3\nDownloading "
       "b.flac...\n"},
      {"done and downloaded",
       [&](TestServer& s) {
         started(s);
         files(s, "b");
         s.answer("GET", "/f/b", 200, "BB");
       },
       true, true, false, "done", 2, false,
       "Production \"T\" Done (0s)\nDownloading a.mp3...\nSaved: DIR/a.mp3\nDownloading "
       "b.flac...\nSaved: DIR/b.flac\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Created outside the inner block so that it outlives the service and the client, and its path
    // is still available for the comparison at the end.
    test::TempHome dir;
    std::string lines;
    {
      TestServer service;
      c.script(service);
      std::ostringstream out, err;
      IO io{&out, &err, nullptr};
      test::FakeClock clock{std::chrono::system_clock::now()};
      client::Client client(service.url(), "key", false, io, clock);
      std::ofstream(dir.root() + "/ep.wav") << "RIFF";
      RunSpec spec;
      spec.body = {{"action", "start"}};
      spec.plan.MainInput = dir.root() + "/ep.wav";
      spec.start = true;
      spec.wait = c.wait;
      spec.download = c.download;
      // Ten seconds on the fake clock, so the row that times out does not really wait.
      spec.waitOptions.timeout = std::chrono::seconds(10);
      // True from the first time it is asked. The "stopped" row scripts no status answer at all
      // and still has to end as stopped.
      if (c.stop) spec.waitOptions.stop = [] { return true; };
      spec.downloadOptions.dir = dir.root();
      auto ran = engine::Run(client, clock, spec, [&](const Event& e) {
        if (auto line = Line(e); !line.empty()) lines += line + "\n";
      });
      // "error: " is 7 characters long; what follows is the expected start of the message.
      if (c.ends.starts_with("error: ")) {
        ASSERT_FALSE(ran);
        EXPECT_THAT(ran.error().message(), ::testing::StartsWith(c.ends.substr(7)));
        // Upload and start failures carry the production, since it exists but was not started. A
        // refused create has none to carry, and a failed poll comes after a successful start.
        EXPECT_EQ(errorAs<ProductionLeft>(ran.error()) != nullptr, c.left);
      } else {
        ASSERT_TRUE(ran) << ran.error().message();
        EXPECT_EQ(ran->UUID, "R1");
        // "started" maps to no wait result, which matches a run that was never asked to wait. `at`
        // throws for a word without an entry, so a new kind of end needs one here.
        const std::map<std::string, std::optional<WaitEnd>> ends = {
            {"started", std::nullopt},     {"done", WaitEnd::Done},
            {"failed", WaitEnd::Failed},   {"timed out", WaitEnd::TimedOut},
            {"stopped", WaitEnd::Stopped},
        };
        EXPECT_EQ(ran->Waited ? std::optional(ran->Waited->End) : std::nullopt, ends.at(c.ends));
        EXPECT_EQ(ran->Saved.size(), c.saved);
        // A failed file is the run's download error; the others are saved all the same.
        EXPECT_EQ(ran->DownloadError.has_value(), c.name == "done, one file fails");
        if (ran->DownloadError) {
          EXPECT_EQ(ran->DownloadError->message(),
                    "download errors:\n  b.flac: download failed: 404 Not Found");
        }
      }
    }
    std::string want = c.lines;
    // Searches from the beginning after every replacement, which ends only because the directory's
    // path does not itself contain "DIR".
    for (auto at = want.find("DIR"); at != std::string::npos; at = want.find("DIR"))
      want.replace(at, 3, dir.root());
    // Checked for failed runs as well, so a row with empty `lines` also proves that nothing was
    // printed.
    EXPECT_EQ(lines, want);
  }
}

}  // namespace
}  // namespace quillora::engine
