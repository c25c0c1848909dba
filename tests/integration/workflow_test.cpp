// The workflow against a scripted service: the order of calls when creating, waiting with a
// fake clock, and downloading into a directory.
#include "workflow/workflow.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "e2e/fake_service.hpp"
#include "output/output.hpp"

namespace quillora::workflow {
namespace {

using nlohmann::json;
using test::FakeService;
using ::testing::HasSubstr;

class FakeClock : public Clock {
 public:
  TimePoint now() const override { return t; }
  void sleep(std::chrono::milliseconds d) override {
    slept.push_back(d);
    t += d;
  }
  TimePoint t = std::chrono::system_clock::now();
  std::vector<std::chrono::milliseconds> slept;
};

class WorkflowTest : public ::testing::Test {
 protected:
  WorkflowTest() : client(service.url(), "key", false, io, clock) {
    output::SetColorEnabled(false);
    char tmpl[] = "/tmp/quillora-wfi-XXXXXX";
    dir = mkdtemp(tmpl);
  }
  ~WorkflowTest() override { std::filesystem::remove_all(dir); }

  std::vector<std::string> calls() {
    std::vector<std::string> out;
    for (auto& r : service.received()) out.push_back(r.method + " " + r.path);
    return out;
  }

  FakeService service;
  std::ostringstream out, err;
  std::istringstream in;
  IO io{&out, &err, &in};
  FakeClock clock;
  client::Client client;
  std::string dir;
};

TEST_F(WorkflowTest, CreateWithUploadsSavesUploadsThenStarts) {
  std::string file = dir + "/ep.wav";
  std::ofstream(file) << "RIFF";
  service.ok("POST", "/api/productions.json", R"({"uuid":"P1","status":10})");
  service.ok("POST", "/api/production/P1/upload.json", "null");
  service.ok("POST", "/api/production/P1/start.json", R"({"uuid":"P1","status":1})");
  UploadPlan plan;
  plan.MainInput = file;
  auto [result, e] = CreateProduction(client, io, {{"action", "start"}}, plan, true);
  ASSERT_TRUE(result);
  EXPECT_FALSE(e);
  EXPECT_EQ(result->Data, json::parse(R"({"uuid":"P1","status":1})"));
  EXPECT_EQ(calls(), (std::vector<std::string>{"POST /api/productions.json",
                                               "POST /api/production/P1/upload.json",
                                               "POST /api/production/P1/start.json"}));
  EXPECT_EQ(service.received()[0].body, R"({"action":"save"})");
}

TEST_F(WorkflowTest, FailedUploadIsRetriedOnceAndKeepsTheProduction) {
  service.ok("POST", "/api/productions.json", R"({"uuid":"P2"})");
  service.answer("POST", "/api/production/P2/upload.json", 500, "boom");
  UploadPlan plan;
  plan.MainInput = dir + "/ep.wav";
  std::ofstream(plan.MainInput) << "RIFF";
  auto [result, e] = CreateProduction(client, io, json::object(), plan, false);
  ASSERT_TRUE(result);
  ASSERT_TRUE(e);
  EXPECT_EQ(result->UUID, "P2");
  EXPECT_THAT(e->message(), ::testing::StartsWith(
                                "upload failed: upload failed (500 Internal Server Error): boom"));
  EXPECT_EQ(err.str(),
            "Upload failed, retrying once...\nUpload failed after retry. Production UUID: P2\n"
            "You can retry manually with: quillora update P2 <file>\n");
  EXPECT_EQ(calls().size(), 3u);

  service.ok("POST", "/api/productions.json", R"({"status":1})");
  auto [none, e2] = CreateProduction(client, io, json::object(), plan, false);
  EXPECT_FALSE(none);
  EXPECT_EQ(e2->message(), "extracting UUID from response: no UUID in response");
}

TEST_F(WorkflowTest, WaitEndsOnDoneWithTheProductionData) {
  service.ok("GET", "/api/production/P3/status.json", R"({"status":3,"status_string":"Done"})");
  service.ok("GET", "/api/production/P3.json",
             R"({"uuid":"P3","metadata":{"title":"Say \"hi\""}})");
  auto [result, code] = Wait(client, io, clock, "P3", {});
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->StatusCode, 3);
  EXPECT_EQ(result->Data["uuid"], "P3");
  EXPECT_EQ(err.str(), "Production \"Say \\\"hi\\\"\" Done (0s)\n");
}

TEST_F(WorkflowTest, WaitTimesOutAndReportsNotProcessing) {
  service.ok("GET", "/api/production/P4/status.json", R"({"status":4})");
  WaitOptions opts;
  opts.timeout = std::chrono::seconds(12);
  opts.interval = std::chrono::seconds(5);
  opts.verbose = true;
  auto [result, code] = Wait(client, io, clock, "P4", opts);
  EXPECT_EQ(code, 3);
  EXPECT_FALSE(result);
  EXPECT_EQ(clock.slept.size(), 3u);
  EXPECT_EQ(err.str(), "Status: Audio Processing (0s)\nTimeout waiting for production P4\n");

  err.str("");
  service.ok("GET", "/api/production/P5/status.json", R"({"status":10})");
  auto [r5, c5] = Wait(client, io, clock, "P5", {});
  EXPECT_EQ(c5, 1);
  EXPECT_EQ(err.str(), "Production P5 is not processing (status: Production Not Started Yet)\n");
}

TEST_F(WorkflowTest, DownloadsUnderFreeNamesAndReportsEveryFailure) {
  service.answer("GET", "/files/ep.mp3", 200, "MP3DATA");
  service.answer("GET", "/files/missing.mp3", 404, "no");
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
  std::ofstream(dir + "/ep.mp3") << "OLD";
  DownloadOptions opts;
  opts.dir = dir;
  opts.format = "MP3";
  auto st = DownloadOutputFiles(client, io, "P6", opts);
  ASSERT_FALSE(st);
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
  EXPECT_FALSE(std::filesystem::exists(dir + "/missing.mp3"));

  opts.format = "flac";
  EXPECT_EQ(DownloadOutputFiles(client, io, "P6", opts).error().message(),
            "no output files matching format \"flac\"");
  service.ok("GET", "/api/production/P7.json", R"({"output_files":[]})");
  DownloadOptions other;
  other.dir = dir + "/new";
  EXPECT_EQ(DownloadOutputFiles(client, io, "P7", other).error().message(),
            "no output files found for production P7");
  EXPECT_FALSE(std::filesystem::exists(dir + "/new"));
}

}  // namespace
}  // namespace quillora::workflow
