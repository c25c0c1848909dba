// The track group in process against quillora-sandbox.
#include <gmock/gmock.h>

#include <algorithm>

#include "e2e/manage_fixture.hpp"
#include "support/test_server.hpp"

namespace quillora::test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Runs the track commands in process and checks them from two sides: what they print and return,
// and which requests the sandbox recorded for them. The fixture gives a test a production with two
// multitrack entries and one intro, then empties the request log so that only the command's own
// traffic is compared. track() and get() read the stored state back, which shows whether a request
// had its effect. One test points the command at a scripted server instead, and a second fixture
// turns on fault rules to make uploads fail.
class Tracks : public Manage {
 protected:
  // host at 12.5 s that Sync Tracks keeps, guest, and an intro that also has the id "host2".
  void SetUp() override {
    uuid = createProduction(
        {{"multi_input_files",
          {{{"id", "host"},
            {"type", "multitrack"},
            {"input_file", "https://example.com/host.wav"},
            {"offset", 12.5},
            {"keep_offset", true}},
           {{"id", "guest"}, {"type", "multitrack"}, {"input_file", "https://example.com/g.wav"}},
           {{"id", "host2"}, {"type", "intro"}, {"input_file", "https://example.com/i.wav"}}}}});
    // Specs name the file as "new.wav", which the command finds relative to the box's work
    // directory.
    box.writeFile(box.work() + "/new.wav", "RIFF....WAVEfmt new take");
    // Drops the creation request, as the tests compare the log by exact count and index.
    clearRequests();
  }
  // Fetches the production afresh and returns a copy of the first entry with this id. Without a
  // match, or without a track list, the result is a null json, so a test can check absence with
  // is_null().
  json track(const std::string& id) {
    json production = get("/api/production/" + uuid + ".json");
    for (auto& t : production["multi_input_files"])
      if (t["id"] == id) return t;
    return json();
  }
  std::string uuid;
};

// What each update sends: the look-up, the track body, the upload and the restore.
TEST_F(Tracks, UpdateKeepsPlacementUnlessMoved) {
  // The request list is compared in full, so a row with a null restore still proves that no second
  // track POST was sent.
  struct Case {
    std::string positional;
    std::string spec;
    std::vector<std::string> requests;  // {p} for the production's path
    json body;                          // of the first POST
    json restore = nullptr;             // of the second POST, when there is one
    std::string uploadField = "";
  };
  // The look-up is skipped only when the spec settles the placement itself: "offset=3" still needs
  // a GET to learn that keep_offset is true, while "offset=3,keep_offset=false" goes straight to
  // the POST. With a new file, keep_offset is sent only if the spec asks for it, and then the
  // placement is posted again after the upload.
  const std::vector<Case> cases = {
      {"host",
       "denoise=false",
       {"GET {p}.json", "POST {p}/multi_input_files/host.json"},
       {{"type", "multitrack"},
        {"offset", 12.5},
        {"keep_offset", true},
        {"algorithms", {{"denoise", false}}}}},
      {"host",
       "file=new.wav",
       {"GET {p}.json", "POST {p}/multi_input_files/host.json", "POST {p}/upload.json",
        "GET {p}.json"},
       {{"type", "multitrack"}, {"offset", 12.5}},
       nullptr,
       "host"},
      {"host",
       "file=new.wav,keep_offset=true",
       {"GET {p}.json", "POST {p}/multi_input_files/host.json", "POST {p}/upload.json",
        "POST {p}/multi_input_files/host.json", "GET {p}.json"},
       {{"type", "multitrack"}, {"offset", 12.5}, {"keep_offset", true}},
       {{"type", "multitrack"}, {"offset", 12.5}, {"keep_offset", true}},
       "host"},
      {"host",
       "offset=3",
       {"GET {p}.json", "POST {p}/multi_input_files/host.json"},
       {{"type", "multitrack"}, {"offset", 3}, {"keep_offset", true}}},
      {"host",
       "offset=3,keep_offset=false",
       {"POST {p}/multi_input_files/host.json"},
       {{"type", "multitrack"}, {"offset", 3}, {"keep_offset", false}}},
      // An intro with the same id is no track to keep in place.
      {"host2",
       "gain=2",
       {"GET {p}.json", "POST {p}/multi_input_files/host2.json"},
       {{"type", "multitrack"}, {"algorithms", {{"gain", 2}}}}},
      // Renamed: the update goes to the old id, the file and the restore to the new one.
      {"host",
       "id=main-host,file=new.wav,keep_offset=true",
       {"GET {p}.json", "POST {p}/multi_input_files/host.json", "POST {p}/upload.json",
        "POST {p}/multi_input_files/main-host.json", "GET {p}.json"},
       {{"type", "multitrack"}, {"id", "main-host"}, {"offset", 12.5}, {"keep_offset", true}},
       {{"type", "multitrack"}, {"offset", 12.5}, {"keep_offset", true}},
       "main-host"},
  };
  for (const auto& c : cases) {
    // Each row needs a new production, because the row before has changed its host track: after
    // "offset=3" a later look-up would no longer find 12.5. The call also replaces uuid and clears
    // the log.
    SetUp();
    auto r = run({"track", "update", uuid, c.positional, "--track", c.spec, "--quiet"});
    ASSERT_EQ(r.code, 0) << c.spec << ": " << r.err;
    EXPECT_EQ(r.out, uuid + "\n");
    std::vector<std::string> expected;
    for (std::string line : c.requests) {
      // The line is a copy, so the row keeps its placeholder. "GET {p}.json" becomes "GET
      // /api/production/" plus the uuid plus ".json". A row without {p} would make replace throw,
      // since find would return npos.
      line.replace(line.find("{p}"), 3, "/api/production/" + uuid);
      expected.push_back(line);
    }
    EXPECT_THAT(requestLines(), ElementsAreArray(expected)) << c.spec;
    auto sent = requests();
    json posts = json::array();
    // Only POSTs recorded with a JSON body are kept. The upload is recorded by its parts, so
    // posts[0] is the update and posts[1] the restore even though the upload came between them.
    for (auto& s : sent)
      if (s["method"] == "POST" && s.contains("body")) posts.push_back(s["body"]);
    ASSERT_FALSE(posts.empty());
    EXPECT_EQ(posts[0], c.body) << c.spec;
    if (!c.restore.is_null()) {
      ASSERT_GT(posts.size(), 1u);
      EXPECT_EQ(posts[1], c.restore) << c.spec;
    }
    if (!c.uploadField.empty()) {
      auto upload = std::find_if(sent.begin(), sent.end(), [](const json& s) {
        return s["path"].get<std::string>().ends_with("/upload.json");
      });
      // Stops here if no upload was recorded, because the next lines dereference the iterator.
      ASSERT_NE(upload, sent.end());
      ASSERT_EQ((*upload)["parts"].size(), 1u);
      // The name of the form field tells the service which track the file belongs to. After a
      // rename it has to be the new id, "main-host".
      EXPECT_EQ((*upload)["parts"][0]["name"], c.uploadField) << c.spec;
    }
  }
  // A new file without keep_offset leaves the track for Sync Tracks to align again.
  SetUp();
  ASSERT_EQ(run({"track", "update", uuid, "host", "--track", "file=new.wav"}).code, 0);
  // The update body for this spec carries the offset but no keep_offset, and the stored true does
  // not survive it, while 12.5 stays.
  EXPECT_EQ(track("host")["keep_offset"], false);
  EXPECT_EQ(track("host")["offset"], 12.5);
}

// The steps build on each other: three entries at the start, five after music and ftp are added,
// four once guest is removed, and one after remove-all. Moving a step changes the counts below it.
TEST_F(Tracks, AddListAndRemove) {
  // Only the first --track is used; the second one must leave no entry behind.
  auto added = run(
      {"track", "add", uuid, "--track", "id=music,file=new.wav,gain=-3", "--track", "id=ignored"});
  ASSERT_EQ(added.code, 0) << added.err;
  EXPECT_EQ(added.err, "Track added to production " + uuid + "\n");
  auto sent = requests();
  // The entry is created first, then the file is uploaded under its id, then the production is
  // read again.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0]["body"],
            json({{"multi_input_files",
                   {{{"id", "music"}, {"type", "multitrack"}, {"algorithms", {{"gain", -3}}}}}}}));
  EXPECT_EQ(sent[1]["parts"][0]["name"], "music");
  EXPECT_EQ(sent[2]["method"], "GET");
  EXPECT_TRUE(track("ignored").is_null());

  // A path on a service is never uploaded.
  clearRequests();
  // The leading slash belongs to the service's own file tree, so the path is passed on as
  // input_file in a single request.
  auto remote = run({"track", "add", uuid, "--track",
                     "id=ftp,service=SvcFtpQp2LmN9vR4tW8yZ3b,file=/new.wav", "--json"});
  ASSERT_EQ(remote.code, 0) << remote.err;
  EXPECT_THAT(requestLines(),
              ElementsAre("POST /api/production/" + uuid + "/multi_input_files.json"));
  EXPECT_EQ(requests()[0]["body"]["multi_input_files"][0]["input_file"], "/new.wav");
  EXPECT_EQ(json::parse(remote.out)["uuid"], uuid);

  auto table = tableRows(run({"track", "list", uuid}).out);
  // One header row and five entries. A row without a service has three cells, since the blank
  // column yields none.
  ASSERT_EQ(table.size(), 6u);
  EXPECT_THAT(table[0], ElementsAre("ID", "TYPE", "FILE", "SERVICE"));
  EXPECT_THAT(table[1], ElementsAre("host", "multitrack", "https://example.com/host.wav"));
  EXPECT_THAT(table[3], ElementsAre("host2", "intro", "https://example.com/i.wav"));
  EXPECT_THAT(table[5], ElementsAre("ftp", "multitrack", "/new.wav", "SvcFtpQp2LmN9vR4tW8yZ3b"));
  EXPECT_EQ(run({"track", "list", uuid, "--quiet"}).out, run({"track", "list", uuid}).out);
  EXPECT_EQ(json::parse(run({"track", "list", uuid, "--json"}).out).size(), 5u);
  auto jsonl = run({"track", "list", uuid, "--output-format", "jsonl"}).out;
  EXPECT_EQ(std::count(jsonl.begin(), jsonl.end(), '\n'), 5);

  auto removed = run({"track", "remove", uuid, "guest", "--no-color"});
  EXPECT_EQ(removed.code, 0);
  EXPECT_EQ(removed.err, "Track guest removed from production " + uuid + "\n");
  auto missing = run({"track", "remove", uuid, "guest"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_THAT(missing.err,
              HasSubstr("Hint: track \"guest\" not found in production \"" + uuid +
                        "\"\n        Verify with: quillora track list " + uuid + "\n"));

  auto all = run({"track", "remove-all", uuid, "--quiet"});
  EXPECT_EQ(all.code, 0);
  EXPECT_EQ(all.out, uuid + "\n");
  // Host, music, ftp and the intro were left before this call, so a count of 1 fits the intro
  // being spared.
  EXPECT_EQ(get("/api/production/" + uuid + ".json")["multi_input_files"].size(), 1u);

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"track", "list", "NoSuch"},
        std::vector<std::string>{"track", "remove-all", "NoSuch"},
        std::vector<std::string>{"track", "add", "NoSuch", "--track", "id=x"}}) {
    auto r = run(args);
    EXPECT_EQ(r.code, 1) << args[1];
    EXPECT_THAT(r.err, HasSubstr("Hint: production \"NoSuch\" not found\n")) << args[1];
  }
  // The notice goes to standard error, which keeps standard output empty for a caller that reads
  // it.
  auto empty = run({"track", "list", createProduction({})});
  EXPECT_EQ(empty.out, "");
  EXPECT_EQ(empty.err, "No tracks found.\n");
}

TEST_F(Tracks, ProductionWithoutTrackListInJSONModes) {
  TestServer fake;
  fake.ok("GET", "/api/production/P.json", R"({"uuid":"P","status":3})");
  // Overrides the sandbox address for the runs that follow in this test.
  box.env["QUILLORA_BASE_URL"] = fake.url();
  auto js = run({"track", "list", "P", "--json"});
  // Without multi_input_files there is no list to print, so --json shows the production as
  // received, while jsonl prints no line and still succeeds.
  EXPECT_EQ(json::parse(js.out), json({{"uuid", "P"}, {"status", 3}}));
  auto jsonl = run({"track", "list", "P", "--output-format", "jsonl"});
  EXPECT_EQ(jsonl.code, 0);
  EXPECT_EQ(jsonl.out, "");
}

// The failures after the entry exists need the sandbox's fault rules.
class TracksWithFaults : public Manage {
 protected:
  TracksWithFaults() : Manage(true) {}
};

TEST_F(TracksWithFaults, FailedUploadLeavesTheEntry) {
  const std::string uuid = createProduction({{"is_multitrack", true}});
  box.writeFile(box.work() + "/a.wav", "RIFF....WAVE");
  // Two failures outlast a single retry; with a count of 1 a second attempt would store the file.
  addFault({{"kind", "fail_upload"}, {"count", 2}});
  auto r = run({"track", "add", uuid, "--track", "id=a,file=a.wav"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, StartsWith("Error: track added but file upload failed: "));
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(get("/api/production/" + uuid + ".json")["multi_input_files"][0]["id"], "a");

  addFault({{"kind", "fail_upload"}, {"count", 2}});
  // Relies on entry "a", which the failed add above left in the production.
  auto u = run({"track", "update", uuid, "a", "--track", "file=a.wav"});
  EXPECT_EQ(u.code, 1);
  EXPECT_THAT(u.err, StartsWith("Error: track updated but file upload failed: "));
}

}  // namespace
}  // namespace quillora::test
