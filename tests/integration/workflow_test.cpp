// The workflow against a scripted service: the order of calls when creating, waiting with a
// fake clock, and downloading into a directory.
#include "workflow/workflow.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "output/output.hpp"
#include "support/fake_clock.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace quillora::workflow {
namespace {

using nlohmann::json;
using test::TestServer;
using ::testing::HasSubstr;

// Fixture that joins a scripted server, captured streams, a fake clock and a temporary directory
// to one real client. The members are initialised in the order they are declared, and the client
// is built from the service's address, the streams and the clock, so it has to stay below them;
// likewise dir needs tmp first.
class WorkflowTest : public ::testing::Test {
 protected:
  // Colour is off so that the tests can compare whole lines of err without escape sequences in
  // them.
  WorkflowTest() : client(service.url(), "key", false, io, clock) {
    output::SetColorEnabled(false);
  }

  // Joins method and path of each request the service has recorded, for example "POST
  // /api/productions.json", so that a test can compare order and number of calls in one go.
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    for (auto& r : service.requests()) out.push_back(r.method + " " + r.path);
    return out;
  }

  TestServer service;
  // These streams collect text over the whole test; one that checks err a second time has to clear
  // it first.
  std::ostringstream out, err;
  std::istringstream in;
  IO io{&out, &err, &in};
  // Now, so answers with real timestamps read as recent.
  test::FakeClock clock{std::chrono::system_clock::now()};
  client::Client client;
  test::TempDir tmp;
  std::string dir = tmp.path();
};

// The requested "start" must not go out with the create call, since the audio is not there yet.
// The workflow therefore creates with "save", uploads, and then starts in a call of its own, whose
// answer becomes the result.
TEST_F(WorkflowTest, CreateWithUploadsSavesUploadsThenStarts) {
  std::string file = dir + "/ep.wav";
  std::ofstream(file) << "RIFF";
  service.ok("POST", "/api/productions.json", R"({"uuid":"P1","status":10})");
  service.ok("POST", "/api/production/P1/upload.json", "null");
  service.ok("POST", "/api/production/P1/start.json", R"({"uuid":"P1","status":1})");
  UploadPlan plan;
  plan.MainInput = file;
  auto result = CreateProduction(client, io, {{"action", "start"}}, plan, true);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->Data, json::parse(R"({"uuid":"P1","status":1})"));
  EXPECT_EQ(calls(), (std::vector<std::string>{"POST /api/productions.json",
                                               "POST /api/production/P1/upload.json",
                                               "POST /api/production/P1/start.json"}));
  EXPECT_EQ(service.requests()[0].body, R"({"action":"save"})");
}

// A create that succeeds followed by uploads that fail leaves a production on the service. The
// error has to carry its UUID so that the caller can go on with it, and the user is told the same
// on err.
TEST_F(WorkflowTest, FailedUploadIsRetriedOnceAndKeepsTheProduction) {
  service.ok("POST", "/api/productions.json", R"({"uuid":"P2"})");
  service.answer("POST", "/api/production/P2/upload.json", 500, "boom");
  UploadPlan plan;
  plan.MainInput = dir + "/ep.wav";
  std::ofstream(plan.MainInput) << "RIFF";
  auto made = CreateProduction(client, io, json::object(), plan, false);
  ASSERT_FALSE(made);
  const auto* left = errorAs<ProductionLeft>(made.error());
  ASSERT_TRUE(left);
  EXPECT_EQ(left->Production.UUID, "P2");
  EXPECT_THAT(
      made.error().message(),
      ::testing::StartsWith("upload failed: upload failed (500 Internal Server Error): boom"));
  EXPECT_EQ(err.str(),
            "Upload failed: upload failed (500 Internal Server Error): boom; retrying once...\n"
            "Upload failed after retry. Production UUID: P2\n"
            "You can retry manually with: quillora update P2 <file>\n");
  // One create call and two upload attempts; a third attempt, or a start after the failure, would
  // change the count.
  EXPECT_EQ(calls().size(), 3u);

  // This answer has no UUID, so there is nothing to upload to. The call fails before any upload,
  // and the error holds no ProductionLeft because no production can be named.
  service.ok("POST", "/api/productions.json", R"({"status":1})");
  auto none = CreateProduction(client, io, json::object(), plan, false);
  ASSERT_FALSE(none);
  EXPECT_FALSE(errorAs<ProductionLeft>(none.error()));
  EXPECT_EQ(none.error().message(), "extracting UUID from response: no UUID in response");
}

// A file that shrank while it was sent: the retry line says why the first attempt failed, and the
// second attempt sends the file as it is now.
TEST_F(WorkflowTest, RetryLineSaysWhyTheUploadFailed) {
  service.ok("POST", "/api/productions.json", R"({"uuid":"P4"})");
  service.ok("POST", "/api/production/P4/upload.json", "null");
  const std::string file = dir + "/ep.wav";
  std::ofstream(file) << std::string(2000, 'a');
  auto real = client::osFileOps();
  int opens = 0;
  // Shrinks the file only on the first open, then hands over to the real open. The first attempt
  // expects 2000 bytes but finds 766, hence "1234 bytes early" below; the second takes the size
  // anew and succeeds. The lambda refers to locals of this test, so the client must not open files
  // after the body ends.
  client.fileOps.open = [&](const std::string& p) {
    if (opens++ == 0) std::filesystem::resize_file(p, 766);  // after its size was taken
    return real.open(p);
  };
  UploadPlan plan;
  plan.MainInput = file;
  auto result = CreateProduction(client, io, json::object(), plan, false);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(err.str(), "Upload failed: POST " + service.url() +
                           "/api/production/P4/upload.json: copying file data: " + file +
                           " ended 1234 bytes early; retrying once...\n");
  EXPECT_EQ(opens, 2);
}

TEST_F(WorkflowTest, WaitEndsOnDoneWithTheProductionData) {
  service.ok("GET", "/api/production/P3/status.json", R"({"status":3,"status_string":"Done"})");
  // The status answer has no title, so the final line depends on this second request, which also
  // supplies the result's Data.
  service.ok("GET", "/api/production/P3.json",
             R"({"uuid":"P3","metadata":{"title":"Say \"hi\""}})");
  auto result = Wait(client, io, clock, "P3", {});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->Code, 0);
  EXPECT_EQ(result->StatusCode, 3);
  EXPECT_EQ(result->Data["uuid"], "P3");
  // Quotes inside the title are escaped, which keeps the quoted name unambiguous. The time is 0s
  // because the first status is already the final one and the clock has not moved.
  EXPECT_EQ(err.str(), "Production \"Say \\\"hi\\\"\" Done (0s)\n");
}

TEST_F(WorkflowTest, WaitTimesOutAndReportsNotProcessing) {
  service.ok("GET", "/api/production/P4/status.json", R"({"status":4})");
  WaitOptions opts;
  // With 5 second steps, two sleeps reach only 10 of the 12 seconds, so a third is needed before
  // the timeout counts as passed. The clock is fake, so none of this takes real time.
  opts.timeout = std::chrono::seconds(12);
  opts.interval = std::chrono::seconds(5);
  opts.verbose = true;
  auto result = Wait(client, io, clock, "P4", opts);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->Code, 3);
  EXPECT_EQ(clock.sleeps().size(), 3u);
  // Status 4 is seen again after sleeping but printed once: verbose mode reports a status when it
  // is new, not at each poll.
  EXPECT_EQ(err.str(), "Status: Audio Processing (0s)\nTimeout waiting for production P4\n");

  // Status 10 means there is nothing to wait for, so Wait gives Code 1 at once, as opposed to Code
  // 3 for a timeout. The stream is cleared first because it still holds the lines for P4.
  err.str("");
  service.ok("GET", "/api/production/P5/status.json", R"({"status":10})");
  auto r5 = Wait(client, io, clock, "P5", {});
  ASSERT_TRUE(r5);
  EXPECT_EQ(r5->Code, 1);
  EXPECT_EQ(err.str(), "Production P5 is not processing (status: Production Not Started Yet)\n");
}

TEST_F(WorkflowTest, DownloadsUnderFreeNamesAndReportsEveryFailure) {
  service.answer("GET", "/files/ep.mp3", 200, "MP3DATA");
  service.answer("GET", "/files/missing.mp3", 404, "no");
  // Four entries, each for one path through the download: a good file, a name that is refused, an
  // empty name that is replaced by the last part of the address (missing.mp3), and a wav that the
  // format filter drops before its absent address matters.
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
  // Occupies the target name, so the download must move to "ep (1).mp3" and leave this content
  // alone.
  std::ofstream(dir + "/ep.mp3") << "OLD";
  DownloadOptions opts;
  opts.dir = dir;
  // Upper case on purpose: the filter has to match the service's "mp3" regardless of case.
  opts.format = "MP3";
  std::vector<SavedFile> saved;
  auto st = DownloadOutputFiles(client, io, "P6", opts, saved);
  ASSERT_FALSE(st);
  // One bad file does not stop the others. The failures are gathered in list order, one indented
  // line for each, and returned together after the good file was saved.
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
  // A refused download must not leave an empty or partial file under its name.
  EXPECT_FALSE(std::filesystem::exists(dir + "/missing.mp3"));
  // Only what reached the disk is listed.
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].Path, dir + "/ep (1).mp3");
  EXPECT_EQ(saved[0].Bytes, 7u);

  opts.format = "flac";
  EXPECT_EQ(DownloadOutputFiles(client, io, "P6", opts, saved).error().message(),
            "no output files matching format \"flac\"");
  service.ok("GET", "/api/production/P7.json", R"({"output_files":[]})");
  DownloadOptions other;
  // The directory does not exist yet, and an empty list must fail before it is made.
  other.dir = dir + "/new";
  EXPECT_EQ(DownloadOutputFiles(client, io, "P7", other, saved).error().message(),
            "no output files found for production P7");
  EXPECT_FALSE(std::filesystem::exists(dir + "/new"));
}

// Returns the whole content of a file. One that can't be opened gives an empty string, just like
// an empty file.
std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Only a regular file under the target name with the size the service reports is kept; anything
// else is downloaded as without the option, and the old file stays as it was.
TEST_F(WorkflowTest, SkipExistingKeepsOnlyAFileOfTheReportedSize) {
  service.answer("GET", "/files/ep.mp3", 200, "MP3DATA");
  // One row of the table. sizeMember is raw JSON spliced in behind the address, so it brings its
  // own leading comma, and empty leaves the member out. An empty onDisk means that no file is put
  // there beforehand.
  struct Case {
    std::string name, sizeMember, onDisk;
    bool overwrite;
    std::string savedAs;
    bool skipped;
  };
  // "OLDDATA" and "MP3DATA" are both 7 bytes long, so a size of 7 matches the old file although
  // its content differs: only the size is compared. "OLD" has 3 bytes and does not match. A size
  // that is missing, text or negative can't confirm anything and leads to a normal download. A
  // match wins even over overwrite.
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
    // A UUID and a folder for each row (S0, S1 and so on) keep files of one case from taking names
    // in the next.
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
    ASSERT_TRUE(DownloadOutputFiles(client, io, uuid, opts, saved)) << c.name;
    const std::string path = sub + "/" + c.savedAs;
    ASSERT_EQ(saved.size(), 1u) << c.name;
    EXPECT_EQ(saved[0].Format, "mp3") << c.name;
    EXPECT_EQ(saved[0].Path, path) << c.name;
    // Holds for skipped rows too, since the file that was kept has the same 7 bytes as the served
    // one.
    EXPECT_EQ(saved[0].Bytes, 7u) << c.name;
    EXPECT_EQ(readAll(path), c.skipped ? c.onDisk : "MP3DATA") << c.name;
    // A numbered name means the old file was in the way, and it must still be intact.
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
TEST_F(WorkflowTest, FilesWithoutAddressAreNotReady) {
  service.answer("GET", "/files/ep.flac", 200, "FLACDATA");
  service.ok("GET", "/api/production/P10.json",
             R"({"status":4,"output_files":[{"format":"mp3","filename":"a.mp3"},)"
             R"({"format":"flac","filename":"a.flac","download_url":")" +
                 service.url() + R"(/files/ep.flac"}]})");
  DownloadOptions opts;
  opts.dir = dir + "/new";
  std::vector<SavedFile> saved;
  // Leaves only the mp3, which has no address. The ready flac must not count, because the filter
  // has already dropped it.
  opts.format = "mp3";
  auto st = DownloadOutputFiles(client, io, "P10", opts, saved);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "production P10 has no files ready to download (status: Audio Processing)");
  // The type lets a caller tell "not ready yet" from other failures without reading the message.
  EXPECT_NE(errorAs<FilesNotReady>(st.error()), nullptr);
  EXPECT_FALSE(std::filesystem::exists(opts.dir));
  EXPECT_TRUE(saved.empty());

  // One ready file is enough; the others are passed over as before.
  opts.format = "";
  // An empty format chooses all files. The mp3 is passed over silently and the 8 bytes of
  // "FLACDATA" are saved, this time making the directory.
  ASSERT_TRUE(DownloadOutputFiles(client, io, "P10", opts, saved));
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].Path, opts.dir + "/a.flac");
  EXPECT_EQ(saved[0].Bytes, 8u);
}

TEST_F(WorkflowTest, WaitEscapesTheServiceStatusText) {
  // The status text holds an escape, a bell and a line feed. They must appear as \x1b, \x07 and
  // \x0a, so the service can neither steer the terminal nor start a line of its own. Status 11 is
  // warned about but does not end the wait; the timeout does, with Code 3.
  service.ok("GET", "/api/production/P8/status.json",
             R"({"status":11,"status_string":"Outdated\u001b]0;owned\u0007\nDone"})");
  WaitOptions opts;
  opts.timeout = std::chrono::seconds(7);
  opts.verbose = true;
  auto result = Wait(client, io, clock, "P8", opts);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->Code, 3);
  EXPECT_EQ(err.str(),
            "Warning: Status: Outdated\\x1b]0;owned\\x07\\x0aDone (11) - continuing to wait\n"
            "Timeout waiting for production P8\n");
}

// Names chosen by the service lose control characters and leading dots before anything uses
// them; the lines about them carry no control character either.
TEST_F(WorkflowTest, DownloadNamesAreCleanedBeforeUse) {
  service.answer("GET", "/files/ep.mp3", 200, "MP3DATA");
  // With its ending this makes 304 bytes, above the 255 that common Linux file systems allow for
  // one name.
  const std::string tooLong(300, 'x');
  struct Case {
    std::string filename, ending, saved;  // saved: "" when the file fails
  };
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
  // Each pass replaces the first FILENAME still left, which belongs to the next case, because the
  // array keeps its order and no inserted name contains that word. The 8 is its length.
  for (const auto& c : cases) data.replace(data.find("FILENAME"), 8, c.filename);
  service.ok("GET", "/api/production/P9.json", data);
  DownloadOptions opts;
  opts.dir = dir;
  std::vector<SavedFile> kept;
  auto st = DownloadOutputFiles(client, io, "P9", opts, kept);
  ASSERT_FALSE(st);
  // A name the system refuses reports the system's reason, not 100 taken names.
  EXPECT_EQ(st.error().message(),
            "download errors:\n  " + tooLong + ".mp3: " + std::strerror(ENAMETOOLONG));
  // Compares the complete directory, so a stray file from the refused name would show up as well.
  // Directory order is unspecified, hence both lists are sorted.
  std::vector<std::string> saved;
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

}  // namespace
}  // namespace quillora::workflow
