// The built quillora keeping a folder processed against quillora-sandbox: a second run, touched,
// renamed and copied files, lost results, a moved folder, failed productions and other
// settings, productions still processing, a stop by signal, the dry-run plan and --max-new.
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>

#include "support/cli_runner.hpp"
#include "support/sandbox_process.hpp"

namespace quillora::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using namespace std::chrono_literals;

// A WAV header of 16-bit stereo at 48 kHz over `seconds` of bytes that name the file, so that
// results show which input they came from and the plan has a duration to add up.
std::string recording(const std::string& name, int seconds = 1) {
  auto le = [](std::uint32_t v, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
    return s;
  };
  const std::uint32_t rate = 48000 * 4, len = rate * static_cast<std::uint32_t>(seconds);
  std::string data;
  while (data.size() < len) data += name + ";";
  data.resize(len);
  return "RIFF" + le(36 + len, 4) + "WAVE" + "fmt " + le(16, 4) + le(1, 2) + le(2, 2) +
         le(48000, 4) + le(rate, 4) + le(4, 2) + le(16, 2) + "data" + le(len, 4) + data;
}

class Sync : public ::testing::Test {
 protected:
  explicit Sync(int tickMs = 0) : service(options(tickMs)), direct(service.baseUrl()) {
    direct.set_default_headers({{"Authorization", "Bearer " + service.apiKey()}});
    direct.set_read_timeout(10);
    box.env["QUILLORA_BASE_URL"] = service.baseUrl();
    box.env["QUILLORA_API_KEY"] = service.apiKey();
  }
  static SandboxOptions options(int tickMs) {
    SandboxOptions o;
    o.tick_ms = tickMs;
    return o;
  }
  std::string at(const std::string& rel) const { return box.work() + "/" + rel; }
  void record(const std::string& rel, int seconds = 1) const {
    box.writeFile(at(rel), recording(fs::path(rel).filename().string(), seconds));
  }
  CliResult sync(std::vector<std::string> extra = {}, const std::string& src = "src") const {
    std::vector<std::string> args = {"sync", src, "--download-dir", "out", "--wait-interval", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    return box.run(args);
  }
  json requests() {
    auto res = direct.Get("/_sandbox/requests");
    if (!res) return json::array();
    return json::parse(res->body).value("data", json::array());
  }
  void forget() { direct.Delete("/_sandbox/requests"); }
  // The titles of the productions created since the log was last cleared.
  std::multiset<std::string> created() {
    std::multiset<std::string> titles;
    for (auto& r : requests())
      if (r["method"] == "POST" && r["path"] == "/api/productions.json")
        titles.insert(r["body"]["metadata"].value("title", ""));
    return titles;
  }
  // Requests that make, upload or start anything.
  int writes() {
    int n = 0;
    for (auto& r : requests()) n += r["method"] != "GET" ? 1 : 0;
    return n;
  }
  // The state's entries; `dirs` gets its lines that name the download folder.
  std::vector<json> state(const std::string& src = "src", std::vector<json>* dirs = nullptr) const {
    std::vector<json> lines;
    std::istringstream in(box.readFile(at(src + "/.quillora/sync.jsonl")));
    for (std::string line; std::getline(in, line);) {
      json j = json::parse(line);
      if (!j.contains("download_dir"))
        lines.push_back(std::move(j));
      else if (dirs)
        dirs->push_back(std::move(j));
    }
    return lines;
  }
  std::set<std::string> outFiles() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(at("out"))) names.insert(e.path().filename());
    return names;
  }

  CliRunner box;
  SandboxProcess service;
  httplib::Client direct;
};

TEST_F(Sync, RerunsTouchesRenamesAndCopiesCreateNothing) {
  for (const char* n : {"a.wav", "b.wav", "sub/c.wav"}) record(std::string("src/") + n);
  auto first = sync({"--json"});
  ASSERT_EQ(first.code, 0) << first.err;
  EXPECT_EQ(created(), (std::multiset<std::string>{"a", "b", "c"}));
  EXPECT_EQ(json::parse(first.out).size(), 3u);
  EXPECT_EQ(outFiles(), (std::set<std::string>{"a.mp3", "b.mp3", "c.mp3"}));
  std::vector<json> dirs;
  auto lines = state("src", &dirs);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(dirs, std::vector<json>{json({{"download_dir", "../out"}})});
  for (const auto& l : lines) {
    EXPECT_EQ(l["status"], "done");
    ASSERT_EQ(l["outputs"].size(), 1u);
    EXPECT_EQ(l["outputs"][0]["sha256"].get<std::string>().size(), 64u);
  }
  if (!underWine()) {  // Windows has no such modes to show
    struct ::stat st {};
    ASSERT_EQ(::stat(at("src/.quillora/sync.jsonl").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }

  forget();
  auto second = sync();
  ASSERT_EQ(second.code, 0) << second.err;
  EXPECT_THAT(requests(), IsEmpty());
  EXPECT_EQ(second.err, "3 up to date, 0 to process, 0 to wait for, 0 to download again\n");
  EXPECT_EQ(second.out, "");

  // Touched, renamed and copied: the same recordings.
  for (const char* n : {"a.wav", "b.wav", "sub/c.wav"})
    fs::last_write_time(at(std::string("src/") + n), fs::file_time_type::clock::now() + 1h);
  fs::rename(at("src/b.wav"), at("src/b renamed.wav"));
  fs::copy_file(at("src/a.wav"), at("src/sub/a copy.wav"));
  forget();
  auto third = sync();
  ASSERT_EQ(third.code, 0) << third.err;
  EXPECT_EQ(writes(), 0) << requests().dump();
  EXPECT_EQ(third.err, "4 up to date, 0 to process, 0 to wait for, 0 to download again\n");
  std::set<std::string> paths;
  for (const auto& l : state())
    for (const auto& p : l["paths"]) paths.insert(p);
  EXPECT_EQ(paths, (std::set<std::string>{"a.wav", "b.wav", "b renamed.wav", "sub/a copy.wav",
                                          "sub/c.wav"}));
}

TEST_F(Sync, LostOrChangedResultsAreFetchedAgainExactly) {
  for (const char* n : {"a", "b", "c"}) record(std::string("src/") + n + ".wav");
  ASSERT_EQ(sync().code, 0);
  const std::string a = box.readFile(at("out/a.mp3")), b = box.readFile(at("out/b.mp3"));
  fs::remove(at("out/a.mp3"));
  std::string changed = b;
  changed[changed.size() / 2] ^= 1;  // same size, other bytes
  box.writeFile(at("out/b.mp3"), changed);
  struct ::stat before {};
  ASSERT_EQ(::stat(at("out/c.mp3").c_str(), &before), 0);

  forget();
  auto r = sync({"--dry-run"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, MatchesRegex("(.|\n)*a.wav +download +1 of 1 result missing or changed "
                                  "\\(production [-0-9A-Za-z_]+\\)(.|\n)*"));
  EXPECT_THAT(requests(), IsEmpty());

  r = sync();
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(created(), std::multiset<std::string>{});
  EXPECT_EQ(writes(), 0);
  int downloads = 0;
  for (auto& q : requests())
    downloads += q["path"].get<std::string>().find("/download") != std::string::npos;
  EXPECT_EQ(downloads, 2) << requests().dump();
  EXPECT_EQ(box.readFile(at("out/a.mp3")), a);
  EXPECT_EQ(box.readFile(at("out/b.mp3")), b);
  EXPECT_EQ(outFiles(), (std::set<std::string>{"a.mp3", "b.mp3", "c.mp3"}));
  struct ::stat after {};
  ASSERT_EQ(::stat(at("out/c.mp3").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);  // left alone

  forget();
  EXPECT_EQ(sync().code, 0);
  EXPECT_THAT(requests(), IsEmpty());
}

// Of two results, only the lost one is downloaded, straight to the name it was saved under:
// that is the name shown, recorded and listed for sha256sum.
TEST_F(Sync, OnlyTheLostResultIsFetchedUnderItsOwnName) {
  record("src/a.wav");
  const std::vector<std::string> opts = {
      "--output",    "mp3",     "--output", "flac", "--name-template", "{stem}/{format}.{ext}",
      "--checksums", "sums.txt"};
  ASSERT_EQ(sync(opts).code, 0);
  const std::string flac = box.readFile(at("out/a/flac.flac"));
  fs::remove(at("out/a/flac.flac"));
  fs::remove(at("sums.txt"));
  forget();
  auto r = sync(opts);
  ASSERT_EQ(r.code, 0) << r.err;
  std::vector<std::string> fetched;
  for (auto& q : requests())
    if (q["path"].get<std::string>().find("/download") != std::string::npos)
      fetched.push_back(q["path"]);
  ASSERT_EQ(fetched.size(), 1u) << requests().dump();
  EXPECT_THAT(fetched[0], HasSubstr("flac"));
  EXPECT_EQ(box.readFile(at("out/a/flac.flac")), flac);
  EXPECT_EQ(outFiles(), (std::set<std::string>{"a"}));  // no folder of the fetch left behind
  const std::string saved = shownPath(at("out/a/flac.flac"));
  EXPECT_THAT(r.err, HasSubstr("Saved: " + saved + "\n"));
  EXPECT_THAT(r.err, Not(HasSubstr(".quillora-fetch")));
  std::istringstream manifest(box.readFile(at("src/.quillora/manifest.jsonl")));
  std::string line, last;
  while (std::getline(manifest, line)) last = line;
  json rec = json::parse(last);
  ASSERT_EQ(rec["files"].size(), 1u) << last;
  EXPECT_EQ(rec["files"][0]["path"], saved);
  std::string listed = saved;  // as sha256sum lists a path that holds a backslash
  if (underWine()) listed = std::regex_replace(saved, std::regex(R"(\\)"), R"(\\)");
  EXPECT_THAT(box.readFile(at("sums.txt")), HasSubstr("  " + listed + "\n"));

  // The state alone tells verify-files where the results are.
  auto fine = box.run({"verify-files", "src/.quillora/sync.jsonl"});
  EXPECT_EQ(fine.code, 0) << fine.err;
  EXPECT_EQ(fine.out, shownPath(at("out/a/mp3.mp3")) + ": OK\n" + saved + ": OK\n");
  std::string changed = flac;
  changed[changed.size() / 2] ^= 1;
  box.writeFile(at("out/a/flac.flac"), changed);
  auto bad = box.run({"verify-files", "src/.quillora/sync.jsonl"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_THAT(bad.out, HasSubstr(saved + ": "));
  EXPECT_THAT(bad.out, Not(HasSubstr(saved + ": OK")));
}

// A production deleted on the service: nothing to fetch, and a new one costs credits, so the
// run says so, and only --retry-failed makes a new one.
TEST_F(Sync, AResultLostHereAndOnTheServiceIsReportedOnce) {
  record("src/a.wav");
  ASSERT_EQ(sync().code, 0);
  const std::string uuid = state()[0]["production"];
  ASSERT_TRUE(direct.Delete("/api/production/" + uuid + ".json"));
  fs::remove(at("out/a.mp3"));
  auto r = sync();
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr("production " + uuid +
                               " is no longer on the service; --retry-failed sends the recording "
                               "again"));
  EXPECT_EQ(state().back()["status"], "gone");
  forget();
  auto again = sync();
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_THAT(again.err,
              HasSubstr("Skipping a.wav: results missing or changed, and production " + uuid +
                        " is no longer on the service; --retry-failed sends "
                        "it again\n"));
  EXPECT_THAT(requests(), IsEmpty());
  auto retried = sync({"--retry-failed"});
  EXPECT_EQ(retried.code, 0) << retried.err;
  EXPECT_EQ(created(), std::multiset<std::string>{"a"});
  EXPECT_TRUE(fs::exists(at("out/a.mp3")));
}

// The state travels inside the folder: moved (same inodes) or copied (new ones, read again).
TEST_F(Sync, AFolderMovedOrCopiedElsewhereKeepsItsState) {
  record("src/a.wav");
  record("src/b.wav");
  ASSERT_EQ(sync().code, 0);
  fs::create_directories(at("elsewhere"));
  fs::rename(at("src"), at("elsewhere/moved"));
  fs::copy(at("elsewhere/moved"), at("copied"), fs::copy_options::recursive);
  for (const std::string src : {"elsewhere/moved", "copied"}) {
    SCOPED_TRACE(src);
    forget();
    auto r = sync({}, src);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "2 up to date, 0 to process, 0 to wait for, 0 to download again\n");
    EXPECT_THAT(requests(), IsEmpty());
  }
}

// A production the service failed is sent again only with --retry-failed; a recording made
// with other settings is processed again only with --reprocess-changed.
TEST_F(Sync, FailedAndChangedSettingsOnlyWhenAsked) {
  box.writeFile(at("src/empty.wav"), "");  // the sandbox fails an empty file
  record("src/a.wav");
  auto r = sync();
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr("1 of 2 inputs failed"));

  struct Case {
    std::vector<std::string> extra;
    int code;
    std::multiset<std::string> created;
    std::string says;
  } cases[] = {
      {{}, 0, {}, "Skipping empty.wav: production "},
      {{"--title", "New {stem}"}, 0, {}, "Skipping a.wav: processed with other settings ("},
      {{"--title", "New {stem}", "--reprocess-changed"}, 1, {"New a", "New empty"}, ""},
      {{"--retry-failed"}, 1, {"empty"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.extra));
    forget();
    auto run = sync(c.extra);
    EXPECT_EQ(run.code, c.code) << run.err;
    EXPECT_EQ(created(), c.created);
    EXPECT_THAT(run.err, HasSubstr(c.says));
  }
  EXPECT_THAT(sync().err, HasSubstr("failed; --retry-failed sends it again\n"));
}

TEST_F(Sync, DryRunPlanAndMaxNew) {
  record("src/a.wav", 2);
  record("src/b.wav", 1);
  box.writeFile(at("src/c.mp3"), "ID3 no header that tells a duration");
  auto dry = sync({"--dry-run", "--max-new", "2"});
  ASSERT_EQ(dry.code, 0) << dry.err;
  EXPECT_EQ(dry.out,
            "  FILE     ACTION     REASON                                     \n"
            "--------+---------+--------------------------------------------\n"
            "  a.wav    process    new recording                              \n"
            "  b.wav    process    new recording                              \n"
            "  c.mp3    skip       over --max-new 2: not processed this time  \n"
            "\n"
            "To upload: 2 files, 576 kB, 3s of audio\n"
            "Productions to create: 2\n"
            "To wait for: 0\n"
            "To download again: 0\n"
            "Skipped: 1\n"
            "Up to date: 0\n");
  EXPECT_THAT(requests(), IsEmpty());
  EXPECT_FALSE(fs::exists(at("src/.quillora")));
  EXPECT_FALSE(fs::exists(at("out")));

  auto js = sync({"--dry-run", "--json"});
  ASSERT_EQ(js.code, 0) << js.err;
  json plan = json::parse(js.out);
  ASSERT_EQ(plan["files"].size(), 3u);
  EXPECT_EQ(plan["files"][0]["action"], "process");
  EXPECT_EQ(plan["files"][0]["seconds"], 2);
  EXPECT_FALSE(plan["files"][2].contains("seconds"));
  EXPECT_EQ(plan["totals"]["productions"], 3);
  EXPECT_EQ(plan["totals"]["unknown_duration"], 1);
  EXPECT_EQ(plan["totals"]["bytes"], recording("a.wav", 2).size() + recording("b.wav").size() + 35);

  auto guarded = sync({"--max-new", "1"});
  ASSERT_EQ(guarded.code, 0) << guarded.err;
  EXPECT_EQ(created(), std::multiset<std::string>{"a"});
  EXPECT_THAT(guarded.err,
              HasSubstr("Skipping b.wav: over --max-new 1: not processed this time\n"));
  forget();
  ASSERT_EQ(sync().code, 0);
  EXPECT_EQ(created(), (std::multiset<std::string>{"b", "c"}));
}

// Two syncs of one folder would make the same productions twice: the second one stops.
TEST_F(Sync, OneSyncPerFolder) {
  SKIP_UNDER_WINE("a lock held by a Linux process");
  record("src/a.wav");
  fs::create_directories(at("src/.quillora"));
  box.writeFile(at("src/.quillora/sync.lock"), "4242");
  int fd = ::open(at("src/.quillora/sync.lock").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  auto r = sync();
  ::close(fd);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Error: src is already being synced by process 4242\n");
  EXPECT_THAT(requests(), IsEmpty());
}

TEST_F(Sync, UsageErrorsChangeNothing) {
  record("src/a.wav");
  box.writeFile(at("file.wav"), "x");
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"sync", "file.wav", "--download-dir", "out"},
           {"sync", "missing", "--download-dir", "out"},
           {"sync", "src"},
           {"sync", "src", "--download-dir", "out", "--max-new", "-1"},
           {"sync", "src", "--download-dir", "out", "--jobs", "0"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    EXPECT_EQ(box.run(args).code, 2);
  }
  EXPECT_FALSE(fs::exists(at("src/.quillora")));
  EXPECT_THAT(requests(), IsEmpty());
}

// Productions that take a few seconds: a wait that runs out leaves them processing, and the
// next run waits for them and downloads, making nothing new.
class SyncTimed : public Sync {
 protected:
  SyncTimed() : Sync(700) {}
};

TEST_F(SyncTimed, AProductionStillProcessingIsWaitedForNotMadeAgain) {
  record("src/a.wav");
  auto first = sync({"--wait-timeout", "1"});
  EXPECT_EQ(first.code, 3) << first.err;
  ASSERT_EQ(state().size(), 1u);
  EXPECT_EQ(state()[0]["status"], "processing");
  auto plan = sync({"--dry-run"});
  EXPECT_THAT(plan.out, MatchesRegex("(.|\n)*a.wav +wait +production [-0-9A-Za-z_]+ is still "
                                     "processing(.|\n)*"))
      << "exit " << plan.code << ": " << plan.err;
  forget();
  auto second = sync({"--wait-timeout", "60"});
  ASSERT_EQ(second.code, 0) << second.err;
  EXPECT_EQ(writes(), 0);
  EXPECT_EQ(outFiles(), std::set<std::string>{"a.mp3"});
  EXPECT_EQ(state().back()["status"], "done");
}

// Deleted on the service while it processed: the next run says so instead of waiting for it
// run after run.
TEST_F(SyncTimed, AProductionDeletedWhileProcessingIsNotWaitedForAgain) {
  record("src/a.wav");
  EXPECT_EQ(sync({"--wait-timeout", "1"}).code, 3);
  const std::string uuid = state()[0]["production"];
  ASSERT_TRUE(direct.Delete("/api/production/" + uuid + ".json"));
  auto r = sync();
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr("production " + uuid + " is no longer on the service"));
  EXPECT_EQ(state().back()["status"], "gone");
  forget();
  auto plan = sync({"--dry-run"});
  EXPECT_THAT(plan.out, HasSubstr("skip"));
  EXPECT_THAT(plan.out, HasSubstr("is no longer on the service; --retry-failed sends it again"));
  EXPECT_THAT(requests(), IsEmpty());
}

// The first SIGTERM lets running jobs end their step and records their productions as
// processing: 143, and the next run waits for them instead of paying again.
class SyncSlow : public Sync {
 protected:
  SyncSlow() : Sync(600000) {}
};

TEST_F(SyncSlow, ASignalLeavesProductionsToWaitFor) {
  // Wine hands a program SIGINT as Ctrl-C; SIGTERM ends it at once.
  const int stop = underWine() ? SIGINT : SIGTERM;
  record("src/a.wav");
  record("src/b.wav");
  bool sent = false;
  auto r = box.run({"sync", "src", "--download-dir", "out", "--wait-interval", "1"}, "",
                   [&](pid_t pid, const CliResult&) {
                     int polls = 0;
                     for (auto& q : requests())
                       polls += q["path"].get<std::string>().ends_with("/status.json");
                     if (!sent && polls >= 2) {
                       kill(pid, stop);
                       sent = true;
                     }
                   });
  ASSERT_TRUE(sent) << r.err;
  EXPECT_EQ(r.code, 128 + stop) << r.err;
  auto lines = state();
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& l : lines) EXPECT_EQ(l["status"], "processing");
  forget();
  auto plan = sync({"--dry-run", "--json"});
  for (const auto& f : json::parse(plan.out)["files"]) EXPECT_EQ(f["action"], "wait");
  EXPECT_THAT(requests(), IsEmpty());
}

}  // namespace
}  // namespace quillora::test
