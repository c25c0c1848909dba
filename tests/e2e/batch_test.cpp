// The built quillora running many recordings against quillora-sandbox: `batch` over files and
// folders (a mixed batch, the summary's output modes, --resume after a killed run, a 429 storm
// shared by every job, one and two interrupts) and `watch` over a hot folder (files dropped and
// moved in, a slow writer, a restart, done/ and failed/).
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "support/cli_runner.hpp"
#include "support/sandbox_process.hpp"

namespace quillora::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::steady_clock;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

using namespace std::chrono_literals;

constexpr const char* kUUID = "[-0-9A-Za-z_]+";

// Audio whose first bytes name it, so that a downloaded sample (the first 64 KiB of its input
// after a label line) shows which input it came from.
std::string audioNamed(const std::string& name, std::size_t bytes = 100 * 1024) {
  std::string audio = "RIFF";
  while (audio.size() < bytes) audio += name + ";";
  audio.resize(bytes);
  return audio;
}

// Whether a sandbox sample (a label line, then the first 64 KiB of the input) was made from
// `audio`; a mismatch shows the start of both.
::testing::AssertionResult madeFrom(const std::string& saved, const std::string& audio) {
  auto nl = saved.find('\n');
  if (nl != std::string::npos && saved.substr(nl + 1) == audio.substr(0, 64 * 1024))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the file begins \"" << saved.substr(0, 80)
                                       << "\", the input \"" << audio.substr(0, 30) << "\"";
}

// The records of a manifest; a line that is not one whole JSON object fails the test.
std::vector<json> manifestLines(const std::string& text) {
  std::vector<json> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    json j = json::parse(line, nullptr, false);
    EXPECT_TRUE(j.is_object()) << "manifest line: " << line;
    if (j.is_object()) lines.push_back(std::move(j));
  }
  EXPECT_TRUE(text.empty() || text.back() == '\n') << "manifest ends mid-line: " << text;
  return lines;
}

// The record of `input` (an absolute path) among `lines`; null when there is none.
json recordOf(const std::vector<json>& lines, const std::string& input) {
  for (const auto& l : lines)
    if (l.value("input", "") == shownPath(input)) return l;
  return json();
}

class Batch : public ::testing::Test {
 protected:
  explicit Batch(int tickMs = 0) : service(options(tickMs)), direct(service.baseUrl()) {
    direct.set_default_headers({{"Authorization", "Bearer " + service.apiKey()}});
    direct.set_read_timeout(10);
    box.env["QUILLORA_BASE_URL"] = service.baseUrl();
    box.env["QUILLORA_API_KEY"] = service.apiKey();
  }
  static quillora::test::SandboxOptions options(int tickMs) {
    quillora::test::SandboxOptions o;
    o.faults = true;
    o.tick_ms = tickMs;
    return o;
  }

  std::string at(const std::string& rel) const { return box.work() + "/" + rel; }
  // An input under the work folder, named in its own bytes.
  void audio(const std::string& rel, std::size_t bytes = 100 * 1024) const {
    box.writeFile(at(rel), audioNamed(fs::path(rel).filename().string(), bytes));
  }
  // The bytes of the partial download of `rel` so far; 0 when there is none.
  std::uintmax_t partSize(const std::string& rel) const {
    fs::path p = at(rel);
    std::error_code ec;
    auto size =
        fs::file_size(p.parent_path() / ("." + p.filename().string() + ".quillora-part"), ec);
    return ec ? 0 : size;
  }
  std::vector<json> manifest(const std::string& rel) const {
    return manifestLines(box.readFile(at(rel)));
  }

  json data(const httplib::Result& res) {
    if (!res) {
      ADD_FAILURE() << "no answer from the sandbox";
      return json();
    }
    return json::parse(res->body).value("data", json());
  }
  json requests() { return data(direct.Get("/_sandbox/requests")); }
  void forget() { direct.Delete("/_sandbox/requests"); }
  void fault(const json& rules) {
    auto res = direct.Post("/_sandbox/faults", rules.dump(), "application/json");
    ASSERT_TRUE(res && json::parse(res->body)["status_code"] == 200) << rules.dump();
  }
  // The bodies of the productions created since the log was last cleared.
  std::vector<json> creates() {
    std::vector<json> out;
    for (auto& r : requests())
      if (r["method"] == "POST" && r["path"] == "/api/productions.json") out.push_back(r["body"]);
    return out;
  }
  std::multiset<std::string> createdTitles() {
    std::multiset<std::string> titles;
    for (auto& body : creates()) titles.insert(body["metadata"].value("title", ""));
    return titles;
  }
  // How many requests went to a path ending in `suffix`.
  int count(const std::string& suffix) {
    int n = 0;
    for (auto& r : requests()) n += r["path"].get<std::string>().ends_with(suffix) ? 1 : 0;
    return n;
  }

  CliRunner box;
  quillora::test::SandboxProcess service;
  httplib::Client direct;
};

// Productions stay in Incoming File Transfer for the length of a test.
class BatchSlow : public Batch {
 protected:
  BatchSlow() : Batch(600000) {}
};

// Runs past their deadline are stopped: a test that waits for something that never comes fails
// instead of hanging.
RunWatch within(std::chrono::seconds limit, RunWatch inner) {
  auto start = steady_clock::now();
  return [=, killed = false](pid_t pid, const CliResult& r) mutable {
    if (!killed && steady_clock::now() - start > limit) {
      ADD_FAILURE() << "still running after " << limit.count() << " s; stderr so far:\n" << r.err;
      kill(pid, SIGKILL);
      killed = true;
    }
    if (!killed && inner) inner(pid, r);
  };
}

// Good files (from a folder and by name), an empty file the sandbox fails and a missing one:
// every input gets its manifest line and summary row, the good ones their downloads, and the
// run ends with 1. The missing file never reaches the service.
TEST_F(Batch, MixedBatchRecordsEveryInputAndFailsOnlyTheBadOnes) {
  audio("in/a.wav");
  audio("in/b.wav");
  audio("c.wav");
  box.writeFile(at("in/empty.wav"), "");
  box.writeFile(at("in/notes.txt"), "not audio");
  auto r = box.run({"batch", "in", "c.wav", "missing.wav", "--wait", "--wait-interval", "0",
                    "--download", "--download-dir", "out", "--jobs", "3"});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_THAT(r.err, EndsWith("\nError: 2 of 5 inputs failed (manifest: " +
                              shownPath("out/quillora-batch.jsonl") + ")\n"));
  EXPECT_THAT(r.err, HasSubstr("missing.wav: failed: missing.wav: No such file or directory\n"));

  auto lines = manifest("out/quillora-batch.jsonl");
  ASSERT_EQ(lines.size(), 5u) << box.readFile(at("out/quillora-batch.jsonl"));
  for (const std::string name : {"in/a.wav", "in/b.wav", "c.wav"}) {
    SCOPED_TRACE(name);
    json rec = recordOf(lines, at(name));
    ASSERT_TRUE(rec.is_object());
    EXPECT_EQ(rec["status"], "done");
    EXPECT_EQ(rec["production_status"], "Done");
    EXPECT_EQ(rec["size"], 100 * 1024);
    EXPECT_THAT(rec["modified"].get<std::string>(),
                MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}\\.[0-9]{9}Z"));
    EXPECT_THAT(rec["production"].get<std::string>(), MatchesRegex(kUUID));
    EXPECT_TRUE(rec["error"].is_null());
    const std::string stem = fs::path(name).stem();
    ASSERT_EQ(rec["files"].size(), 1u);
    EXPECT_EQ(rec["files"][0]["path"], shownPath(at("out/" + stem + ".mp3")));
    EXPECT_EQ(rec["files"][0]["format"], "mp3");
    const std::string saved = box.readFile(at("out/" + stem + ".mp3"));
    EXPECT_EQ(rec["files"][0]["bytes"], saved.size());
    EXPECT_TRUE(madeFrom(saved, audioNamed(fs::path(name).filename())));
  }
  json empty = recordOf(lines, at("in/empty.wav"));
  EXPECT_EQ(empty["status"], "failed");
  EXPECT_THAT(empty["production"].get<std::string>(), MatchesRegex(kUUID));
  EXPECT_EQ(empty["production_status"], "Error");
  EXPECT_EQ(empty["error"], "production ended with status Error: Input file is empty: empty.wav");
  EXPECT_EQ(empty["files"], json::array());
  json missing = recordOf(lines, at("missing.wav"));
  EXPECT_EQ(missing["status"], "failed");
  EXPECT_TRUE(missing["production"].is_null());
  EXPECT_EQ(missing["error"], "missing.wav: No such file or directory");

  // The summary: a row per input in the order given, folders sorted.
  std::vector<std::string> rows;
  std::istringstream table(r.out);
  for (std::string line; std::getline(table, line);) rows.push_back(line);
  ASSERT_EQ(rows.size(), 7u) << r.out;
  EXPECT_THAT(rows[0], MatchesRegex(" *INPUT +PRODUCTION +STATUS +FILES *"));
  const std::vector<std::pair<std::string, std::string>> expected = {{"in/a.wav", "done"},
                                                                     {"in/b.wav", "done"},
                                                                     {"in/empty.wav", "failed"},
                                                                     {"c.wav", "done"},
                                                                     {"missing.wav", "failed"}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& [name, status] = expected[i];
    json rec = recordOf(lines, at(name));
    std::string production = rec["production"].is_string() ? rec["production"] : "";
    std::string files = status == "done"
                            ? shownPathPattern(at("out/" + fs::path(name).stem().string() + ".mp3"))
                            : std::string();
    EXPECT_THAT(rows[i + 2], MatchesRegex(" *" + shownPathPattern(name) + " +" + production + " +" +
                                          status + " +" + files + " *"));
  }
  EXPECT_EQ(filesIn(at("out")),
            (std::vector<std::string>{"a.mp3", "b.mp3", "c.mp3", "quillora-batch.jsonl"}));
  EXPECT_EQ(createdTitles(), (std::multiset<std::string>{"a", "b", "c", "empty"}));
}

// An input is reported only once its manifest line is on the disk: in the trace, the write of
// the line and a sync of the manifest come before the report, however the jobs' lines were
// grouped.
TEST_F(Batch, AnInputIsReportedOnceItsLineIsSynced) {
  SKIP_UNDER_WINE("strace of the program");
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "no strace";
  for (int i = 0; i < 6; ++i) audio(fmt::format("in/{}.wav", i));
  const std::string log = box.root() + "/strace.log";
  const std::vector<std::string> args = {"batch", "in", "--jobs", "6"};
  box.beforeExec = [&] {
    std::vector<std::string> argv = {"strace", "-f",   "-qq", "-e", "trace=write,fdatasync",
                                     "-s",     "4096", "-o",  log,  quilloraBinary()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> envs;
    auto env = box.env;
    // LeakSanitizer cannot run under a tracer (the suite's sanitized run).
    std::string& options = env["ASAN_OPTIONS"];
    options += (options.empty() ? "" : ":") + std::string("detect_leaks=0");
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> rawArgs, rawEnv;
    for (auto& a : argv) rawArgs.push_back(a.data());
    for (auto& e : envs) rawEnv.push_back(e.data());
    rawArgs.push_back(nullptr);
    rawEnv.push_back(nullptr);
    ::execve("/usr/bin/strace", rawArgs.data(), rawEnv.data());
    _exit(127);
  };
  auto r = box.run(args, "", within(60s, {}));
  box.beforeExec = {};
  ASSERT_EQ(r.code, 0) << r.err;
  std::vector<std::string> lines;
  {
    std::istringstream in(box.readFile(log));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  const std::regex manifestWrite(R"re(write\((\d+), "\{.*\\"production\\":\\"(\w+)\\")re");
  const std::regex report(R"re(write\(2, ".*started \(production (\w+)\))re");
  const std::regex productionField(R"re(\\"production\\":\\"(\w+)\\")re");
  std::map<std::string, std::size_t> written;  // production -> line of its manifest write
  std::map<std::string, std::string> fdOf;
  std::map<std::string, std::size_t> reported;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    if (std::regex_search(lines[i], m, manifestWrite)) {
      // One write may carry several lines.
      const std::string& text = lines[i];
      for (std::sregex_iterator it(text.begin(), text.end(), productionField), end; it != end;
           ++it) {
        written[(*it)[1]] = i;
        fdOf[(*it)[1]] = m[1];
      }
    } else if (std::regex_search(lines[i], m, report)) {
      reported[m[1]] = i;
    }
  }
  ASSERT_EQ(reported.size(), 6u) << r.err;
  for (const auto& [uuid, at] : reported) {
    SCOPED_TRACE(uuid);
    ASSERT_TRUE(written.contains(uuid));
    bool synced = false;
    const std::regex sync("fdatasync\\(" + fdOf[uuid] + "\\)? *(<unfinished ...>)?.*= 0");
    const std::regex resumed("<... fdatasync resumed>.*= 0");
    for (std::size_t i = written[uuid]; i < at && !synced; ++i) {
      // The sync of this line's thread or of the one that wrote the group: either way, done
      // before the report.
      synced =
          (std::regex_search(lines[i], sync) && lines[i].find("unfinished") == std::string::npos) ||
          std::regex_search(lines[i], resumed);
    }
    EXPECT_TRUE(synced) << "reported at trace line " << at << ", written at " << written[uuid];
  }
}

// Every request of a batch, its uploads included, goes over connections its jobs and its poller
// reuse: no more connections than jobs and the poller, however many inputs.
TEST_F(Batch, ConnectionsServeEveryInput) {
  for (int i = 0; i < 8; ++i) audio(fmt::format("in/{}.wav", i));
  auto r = box.run({"batch", "in", "--jobs", "2", "--wait", "--wait-interval", "0", "--download",
                    "--download-dir", "out"},
                   "", within(60s, {}));
  ASSERT_EQ(r.code, 0) << r.err;
  std::set<int> ports;
  int uploads = 0;
  for (auto& q : requests()) {
    ports.insert(q["remote_port"].get<int>());
    uploads += q["path"].get<std::string>().ends_with("/upload.json") ? 1 : 0;
  }
  EXPECT_EQ(uploads, 8);
  EXPECT_LE(ports.size(), 3u);
}

// A manifest that cannot be written (a full disk) fails each input it could not record and says
// so, also beside an error the input already had.
TEST_F(Batch, UnwritableManifestFailsTheInputsItCouldNotRecord) {
  SKIP_UNDER_WINE("/dev/full");
  audio("c.wav");
  auto r = box.run({"batch", "c.wav", "missing.wav", "--manifest", "/dev/full", "--json"});
  EXPECT_EQ(r.code, 1) << r.err;
  const std::string full = "writing manifest /dev/full: No space left on device";
  std::vector<json> records = json::parse(r.out);
  ASSERT_EQ(records.size(), 2u) << r.out;
  json started = recordOf(records, at("c.wav"));
  EXPECT_EQ(started["status"], "failed");
  EXPECT_EQ(started["error"], full);
  const std::string production = started["production"];
  EXPECT_THAT(production, MatchesRegex(kUUID));
  EXPECT_EQ(recordOf(records, at("missing.wav"))["error"],
            "missing.wav: No such file or directory; " + full);
  EXPECT_THAT(r.err, HasSubstr("c.wav: failed (production " + production + "): " + full + "\n"));
  EXPECT_THAT(r.err, HasSubstr("missing.wav: failed: missing.wav: No such file or directory; " +
                               full + "\n"));
  EXPECT_THAT(r.err,
              HasSubstr("\"error_message\": \"2 of 2 inputs failed (manifest: /dev/full)\""));
}

// Inputs of the same name from different folders, downloading at the same time into one folder:
// each gets a file of its own, and the manifest names the file made from it.
TEST_F(Batch, SameNamesNeverShareADownload) {
  const std::vector<std::string> names = {"in/ep.wav", "in/one/ep.wav", "in/two/ep.wav",
                                          "in/two/deeper/ep.wav"};
  for (const auto& n : names)
    box.writeFile(at(n), audioNamed(n, 80 * 1024));  // each names its folder too
  box.writeFile(at("in/.hidden/ep.wav"), audioNamed("hidden"));
  auto r = box.run({"batch", "in", "--recursive", "--wait", "--wait-interval", "0", "--download",
                    "--download-dir", "out", "--jobs", "4"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto lines = manifest("out/quillora-batch.jsonl");
  ASSERT_EQ(lines.size(), names.size());
  std::set<std::string> paths;
  for (const auto& n : names) {
    SCOPED_TRACE(n);
    json rec = recordOf(lines, at(n));
    ASSERT_EQ(rec["files"].size(), 1u);
    const std::string path = localPath(rec["files"][0]["path"]);
    paths.insert(path);
    EXPECT_TRUE(madeFrom(box.readFile(path), audioNamed(n, 80 * 1024)));
  }
  EXPECT_EQ(paths.size(), names.size());
  EXPECT_THAT(filesIn(at("out")), UnorderedElementsAre("ep.mp3", "ep (1).mp3", "ep (2).mp3",
                                                       "ep (3).mp3", "quillora-batch.jsonl"));
}

// One production per recording, whatever names it has on the command line (its folder, itself,
// a path through "..", a hard link) and whatever links lead to it (a link back to a folder, a
// loop of links, which once aborted the run): standard error names each repeat and each link
// skipped, standard output keeps its --json and --quiet forms.
TEST_F(Batch, EachRecordingOnceWhateverNamesAndLinksLeadToIt) {
  SKIP_UNDER_WINE("symbolic links");
  audio("in/a.wav");
  audio("in/sub/b.wav");
  fs::create_hard_link(at("in/a.wav"), at("in/hard.wav"));
  fs::create_directory_symlink("..", at("in/sub/up"));
  fs::create_symlink("loop", at("in/loop"));
  const std::string notices =
      "Warning: skipping in/loop: Too many levels of symbolic links\n"
      "Warning: skipping in/sub/up: the same folder as in\n"
      "Skipping in/hard.wav: the same file as in/a.wav\n"
      "Skipping in/a.wav: the same file as in/a.wav\n"
      "Skipping ./in/../in/a.wav: the same file as in/a.wav\n";
  for (const std::string mode : {"--json", "--quiet"}) {
    SCOPED_TRACE(mode);
    forget();
    auto r = box.run({"batch", "in", "in/a.wav", "./in/../in/a.wav", "--recursive", mode,
                      "--manifest", "m.jsonl", "--again"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.err, StartsWith(notices));
    EXPECT_EQ(createdTitles(), (std::multiset<std::string>{"a", "b"}));
    if (mode == "--json") {
      std::vector<json> records = json::parse(r.out);
      ASSERT_EQ(records.size(), 2u) << r.out;
      EXPECT_EQ(records[0]["input"], at("in/a.wav"));
      EXPECT_EQ(records[1]["input"], at("in/sub/b.wav"));
    } else {
      EXPECT_THAT(r.out, MatchesRegex(fmt::format("{0}\n{0}\n", kUUID)));
    }
  }
}

// The summary in each output mode: --json the manifest's records as one array in input order,
// jsonl one per line, --quiet the UUIDs alone. Without --download the manifest is where
// --manifest says.
TEST_F(Batch, SummaryOutputModes) {
  audio("a.wav");
  audio("b.wav");
  for (const std::string mode : {"--json", "jsonl", "--quiet"}) {
    SCOPED_TRACE(mode);
    const std::string manifestName = "m" + mode + ".jsonl";
    std::vector<std::string> args = {"batch", "a.wav", "b.wav", "--manifest", manifestName};
    if (mode == "jsonl")
      args.insert(args.end(), {"--output-format", "jsonl"});
    else
      args.push_back(mode);
    auto r = box.run(args);
    ASSERT_EQ(r.code, 0) << r.err;
    auto lines = manifest(manifestName);
    ASSERT_EQ(lines.size(), 2u);
    std::vector<json> inOrder = {recordOf(lines, at("a.wav")), recordOf(lines, at("b.wav"))};
    for (const auto& rec : inOrder) EXPECT_EQ(rec["status"], "started");
    if (mode == "--json") {
      EXPECT_EQ(json::parse(r.out), json(inOrder));
    } else if (mode == "jsonl") {
      EXPECT_EQ(r.out, inOrder[0].dump() + "\n" + inOrder[1].dump() + "\n");
    } else {
      EXPECT_EQ(r.out, inOrder[0]["production"].get<std::string>() + "\n" +
                           inOrder[1]["production"].get<std::string>() + "\n");
    }
  }
  EXPECT_FALSE(fs::exists(at("quillora-batch.jsonl")));
}

// --title with {stem} and {name} reaches each production's body; without it the title is the
// stem. --dry-run prints the bodies and sends nothing.
TEST_F(Batch, TitlesFollowEachInput) {
  audio("in/a.wav");
  audio("in/b c.flac");
  struct Case {
    std::vector<std::string> extra;
    std::multiset<std::string> titles;
  };
  for (const Case& c : {Case{{"--title", "{stem} ({name})"}, {"a (a.wav)", "b c (b c.flac)"}},
                        Case{{}, {"a", "b c"}},
                        Case{{"--title", "Show: {stem}", "--preset", "Podcast Standard"},
                             {"Show: a", "Show: b c"}}}) {
    SCOPED_TRACE(c.extra.empty() ? "no title" : c.extra[1]);
    forget();
    // The manifest of the case before would skip both: --again sends them anew.
    std::vector<std::string> args = {"batch", "in", "-q", "--again"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto r = box.run(args);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(createdTitles(), c.titles);
  }
  for (const auto& body : creates()) EXPECT_EQ(body["preset"], "Podcast Standard");
  forget();
  auto rerun = box.run({"batch", "in", "-q"});
  ASSERT_EQ(rerun.code, 0) << rerun.err;
  EXPECT_EQ(rerun.err, "Skipping 2 inputs already done (manifest: " +
                           shownPath("./quillora-batch.jsonl") + ")\n");
  EXPECT_THAT(requests(), IsEmpty());
  EXPECT_EQ(box.run({"batch", "in", "--again", "--resume"}).code, 2);

  forget();
  auto dry = box.run({"batch", "in", "--title", "{name}!", "--dry-run", "--manifest", "dry.jsonl"});
  ASSERT_EQ(dry.code, 0) << dry.err;
  std::istringstream values(dry.out);
  json first, second;
  values >> first >> second;
  EXPECT_EQ(first["metadata"]["title"], "a.wav!");
  EXPECT_EQ(second["metadata"]["title"], "b c.flac!");
  EXPECT_EQ(first["action"], "start");
  EXPECT_THAT(requests(), IsEmpty());
  EXPECT_FALSE(fs::exists(at("dry.jsonl")));
}

// Usage errors end with 2 before anything reaches the service or the disk.
TEST_F(Batch, UsageErrorsStartNothing) {
  audio("a.wav");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string jobs = "Error: --jobs must be between 1 and 16\n";
  for (const Case& c : {
           Case{{"batch", "a.wav", "--jobs", "0"}, jobs},
           Case{{"batch", "a.wav", "-j", "17"}, jobs},
           Case{{"watch", "in", "--download-dir", "out", "--jobs", "17"}, jobs},
           Case{{"watch", "in"}, "Error: --download-dir is required: where the results go\n"},
       }) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    fs::create_directories(at("in"));
    auto r = box.run(c.args);
    EXPECT_EQ(r.code, 2);
    EXPECT_THAT(r.err, StartsWith(c.err));
    EXPECT_THAT(r.out, IsEmpty());
  }
  EXPECT_THAT(requests(), IsEmpty());
  EXPECT_EQ(filesIn(box.work()), (std::vector<std::string>{"a.wav", "in"}));
  EXPECT_THAT(filesIn(at("in")), IsEmpty());
}

// Killed halfway (SIGKILL: no clean-up at all), then the same command again: the inputs the
// manifest records as done are skipped, the rest (those that were running too) are done, and in
// the end each input has exactly one line that says done.
TEST_F(Batch, ResumeAfterAKilledRunDoesOnlyTheRest) {
  std::vector<std::string> names;
  for (char c = 'a'; c <= 'f'; ++c) {
    names.push_back(std::string(1, c));
    audio(std::string("in/") + c + ".wav");
  }
  const std::vector<std::string> args = {
      "batch", "in",     "--wait", "--wait-interval", "1", "--download", "--download-dir",
      "out",   "--jobs", "2"};
  // One step per status read, a read a second: about two seconds per input, two at a time.
  bool killed = false;
  auto first =
      box.run(args, "", within(60s, [&](pid_t pid, const CliResult&) {
                if (!killed &&
                    std::ranges::count(box.readFile(at("out/quillora-batch.jsonl")), '\n') >= 2) {
                  kill(pid, SIGKILL);
                  killed = true;
                }
              }));
  ASSERT_TRUE(killed) << first.err;
  EXPECT_EQ(first.code, 128 + SIGKILL);
  auto before = manifest("out/quillora-batch.jsonl");
  ASSERT_GE(before.size(), 2u);
  ASSERT_LT(before.size(), names.size()) << "the run ended before the kill";
  std::set<std::string> doneFirst;
  for (const auto& l : before) {
    EXPECT_EQ(l["status"], "done");
    doneFirst.insert(fs::path(localPath(l["input"])).stem());
  }

  forget();
  const std::vector<std::string>& again = args;  // resuming is the default
  auto second = box.run(again, "", within(60s, {}));
  ASSERT_EQ(second.code, 0) << second.err;
  EXPECT_THAT(second.err,
              StartsWith(fmt::format("Skipping {} inputs already done (manifest: {})\n",
                                     doneFirst.size(), shownPath("out/quillora-batch.jsonl"))));
  std::multiset<std::string> rest;
  for (const auto& n : names)
    if (!doneFirst.contains(n)) rest.insert(n);
  EXPECT_EQ(createdTitles(), rest);

  auto after = manifest("out/quillora-batch.jsonl");
  EXPECT_EQ(after.size(), names.size());
  for (const auto& n : names) {
    SCOPED_TRACE(n);
    int done = 0;
    for (const auto& l : after)
      if (l["input"] == shownPath(at("in/" + n + ".wav")) && l["status"] == "done") {
        ++done;
        ASSERT_EQ(l["files"].size(), 1u);
        EXPECT_TRUE(
            madeFrom(box.readFile(localPath(l["files"][0]["path"])), audioNamed(n + ".wav")));
      }
    EXPECT_EQ(done, 1);
  }

  // Everything is done: a third run sends nothing.
  forget();
  auto third = box.run(again);
  EXPECT_EQ(third.code, 0) << third.err;
  EXPECT_THAT(requests(), IsEmpty());
}

// When each request reached the sandbox, within the times of two polls of its log from a thread
// of its own (the log keeps no times): after the send of the poll that did not have it, before
// the answer of the one that did.
class ArrivalTimes {
 public:
  struct Arrival {
    json entry;
    steady_clock::time_point after, before;
  };

  ArrivalTimes(const std::string& url, const std::string& key)
      : thread_([this, url, key] {
          httplib::Client c(url);
          c.set_default_headers({{"Authorization", "Bearer " + key}});
          auto previous = steady_clock::now();
          while (!stop_.load()) {
            auto sent = steady_clock::now();
            auto res = c.Get("/_sandbox/requests");
            auto received = steady_clock::now();
            if (res && res->status == 200) {
              const json log = json::parse(res->body);
              std::lock_guard lock(mu_);
              for (auto& e : log["data"])
                arrivals_.try_emplace(e["seq"].get<std::uint64_t>(),
                                      Arrival{e, previous, received});
              previous = sent;
            }
            std::this_thread::sleep_for(20ms);
          }
        }) {}
  ~ArrivalTimes() { stop(); }

  // Stops polling; every request seen, by sequence number.
  std::map<std::uint64_t, Arrival> stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mu_);
    return arrivals_;
  }

 private:
  std::mutex mu_;
  std::map<std::uint64_t, Arrival> arrivals_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A storm of 429s (Retry-After: 2) while four jobs poll: every input still succeeds, and after
// each 429 no job sends anything until the pause is over (requests already on their way when it
// came arrive at once; nothing arrives from 0.4 s to 1.9 s after it).
TEST_F(Batch, RateLimitStormPausesEveryJob) {
  for (const char* n : {"a", "b", "c", "d"}) audio(std::string("in/") + n + ".wav");
  fault({{"kind", "rate_limit"}, {"count", 2}, {"match", "/status.json"}, {"retry_after", 2}});
  ArrivalTimes times(service.baseUrl(), service.apiKey());
  auto r = box.run({"batch", "in", "--wait", "--wait-interval", "1", "--download", "--download-dir",
                    "out", "--jobs", "4"},
                   "", within(60s, {}));
  auto arrivals = times.stop();
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr(": Rate limited; retrying in 2s (attempt 1/3)\n"));
  auto lines = manifest("out/quillora-batch.jsonl");
  ASSERT_EQ(lines.size(), 4u);
  for (const auto& l : lines) EXPECT_EQ(l["status"], "done") << l.dump();

  int limited = 0;
  for (const auto& [seq, limit] : arrivals) {
    if (limit.entry["response"]["http_status"] != 429) continue;
    ++limited;
    for (auto it = arrivals.upper_bound(seq); it != arrivals.end(); ++it) {
      const auto& later = it->second;
      bool surelyInPause =
          later.after - limit.before > 400ms && later.before - limit.after < 1900ms;
      EXPECT_FALSE(surelyInPause)
          << later.entry["method"] << " " << later.entry["path"] << " arrived "
          << std::chrono::duration_cast<std::chrono::milliseconds>(later.after - limit.before)
                 .count()
          << " to "
          << std::chrono::duration_cast<std::chrono::milliseconds>(later.before - limit.after)
                 .count()
          << " ms after the 429 of request " << seq;
    }
  }
  EXPECT_EQ(limited, 2);
}

// The first SIGINT starts nothing new and lets the running jobs end after their current step:
// they are recorded as interrupted with their productions, which the user is told how to follow;
// the inputs never started are counted, and the run ends with 130. Both jobs are held in their
// sending step (a 429 to each first upload, Retry-After 2) when the signal comes; a job that has
// started its production would hand it to the poller and take the next input. The uploads are
// paced, so that both jobs have made their productions before the first 429 comes back, however
// slow the run.
TEST_F(BatchSlow, FirstInterruptStartsNothingNewAndRecordsTheRunningJobs) {
  for (const char* n : {"a", "b", "c", "d"}) audio(std::string("in/") + n + ".wav", 256 * 1024);
  fault({{"kind", "rate_limit"}, {"count", 2}, {"match", "/upload.json"}, {"retry_after", 2}});
  bool sent = false;
  steady_clock::time_point sentAt;
  auto r = box.run({"batch", "in", "--wait", "--wait-interval", "1", "--download", "--download-dir",
                    "out", "--jobs", "2", "--limit-rate", "512K:"},
                   "", within(60s, [&](pid_t pid, const CliResult&) {
                     int limited = 0;
                     for (auto& q : requests())
                       if (q["path"].get<std::string>().ends_with("/upload.json") &&
                           q.value("response", json::object()).value("http_status", 0) == 429)
                         ++limited;
                     if (!sent && limited == 2) {
                       kill(pid, SIGINT);
                       sent = true;
                       sentAt = steady_clock::now();
                     }
                   }));
  ASSERT_TRUE(sent) << r.err;
  EXPECT_LT(steady_clock::now() - sentAt, 5s);
  EXPECT_EQ(r.code, 128 + SIGINT) << r.err;
  EXPECT_EQ(createdTitles(), (std::multiset<std::string>{"a", "b"}));

  auto lines = manifest("out/quillora-batch.jsonl");
  ASSERT_EQ(lines.size(), 2u);
  std::string follow;
  for (const std::string n : {"a", "b"}) {
    json rec = recordOf(lines, at("in/" + n + ".wav"));
    EXPECT_EQ(rec["status"], "interrupted");
    // Stopped before its first poll.
    EXPECT_TRUE(rec["production_status"].is_null()) << rec.dump();
    const std::string uuid = rec["production"];
    follow += "Production " + uuid +
              " goes on processing on the service; follow it with: " + "quillora wait " + uuid +
              "\n";
    EXPECT_THAT(r.out, MatchesRegex("(.*\n)? *" + shownPathPattern("in/" + n + ".wav") + " +" +
                                    uuid + " +interrupted *\n.*"));
  }
  EXPECT_THAT(r.err, HasSubstr("\nStopping: nothing new starts and running jobs end after their "
                               "current step; press Ctrl-C again to stop at once\n"));
  EXPECT_THAT(r.err, EndsWith("2 inputs not started; run the same command again to do "
                              "them\nManifest: " +
                              shownPath("out/quillora-batch.jsonl") + "\n"));
  for (const std::string n : {"a", "b"}) {
    const std::string uuid = recordOf(lines, at("in/" + n + ".wav"))["production"];
    EXPECT_THAT(r.err, HasSubstr("Production " + uuid +
                                 " goes on processing on the service; "
                                 "follow it with: quillora wait " +
                                 uuid + "\n"));
  }
  EXPECT_EQ(filesIn(at("out")), std::vector<std::string>{"quillora-batch.jsonl"});

  // --resume goes on with the interrupted productions instead of paying for new ones; one that
  // is gone from the service is sent again.
  const std::string a = recordOf(lines, at("in/a.wav"))["production"];
  const std::string b = recordOf(lines, at("in/b.wav"))["production"];
  direct.Delete("/api/production/" + a + ".json");
  auto resumed = box.run({"batch", "in", "--resume", "--wait", "--wait-timeout", "1",
                          "--wait-interval", "0", "--download", "--download-dir", "out"},
                         "", within(60s, {}));
  EXPECT_EQ(resumed.code, 3) << resumed.err;
  EXPECT_THAT(resumed.err, HasSubstr("Continuing 2 interrupted inputs on their productions "
                                     "(manifest: " +
                                     shownPath("out/quillora-batch.jsonl") + ")\n"));
  EXPECT_THAT(resumed.err, HasSubstr("Production " + a + " is gone; sending the input again"));
  EXPECT_EQ(createdTitles(), (std::multiset<std::string>{"a", "a", "b", "c", "d"}));
  auto again = manifest("out/quillora-batch.jsonl");
  ASSERT_EQ(again.size(), 6u);
  EXPECT_EQ(again.back()["status"], "timed out");
  for (std::size_t i = 2; i < again.size(); ++i) {
    if (again[i]["input"] == shownPath(at("in/b.wav"))) {
      EXPECT_EQ(again[i]["production"], b);
    }
  }
}

// A wait that runs out ends the batch with 3, unless an input failed: then 1.
TEST_F(BatchSlow, TimedOutWaitsEndWithThree) {
  audio("a.wav");
  struct Case {
    std::vector<std::string> inputs;
    int code;
    std::string last;
  };
  for (const Case& c :
       {Case{{"a.wav"}, 3, "Error: 1 of 1 input timed out (manifest: {})\n"},
        Case{{"a.wav", "missing.wav"}, 1, "Error: 1 of 2 inputs failed (manifest: {})\n"}}) {
    SCOPED_TRACE(c.inputs.size());
    fs::remove(at("quillora-batch.jsonl"));
    std::vector<std::string> args = {"batch", "--wait",          "--wait-timeout",
                                     "1",     "--wait-interval", "1"};
    args.insert(args.begin() + 1, c.inputs.begin(), c.inputs.end());
    auto r = box.run(args, "", within(30s, {}));
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_THAT(r.err,
                EndsWith(fmt::format(fmt::runtime(c.last), shownPath("./quillora-batch.jsonl"))));
    json rec = recordOf(manifest("quillora-batch.jsonl"), at("a.wav"));
    EXPECT_EQ(rec["status"], "timed out");
    EXPECT_EQ(rec["error"], "timed out waiting for the production");
  }
}

// A second SIGINT ends the run at once, even with downloads stalled halfway: no partial file
// stays in the download folder, and the manifest holds whole lines only.
TEST_F(Batch, SecondInterruptStopsAtOnce) {
  audio("a.wav");
  audio("b.wav");
  fault({{"kind", "stall"}, {"bytes", 1000}, {"ms", 30000}, {"match", "/download/"}, {"count", 2}});
  int signals = 0;
  steady_clock::time_point secondAt;
  auto r = box.run(
      {"batch", "missing.wav", "a.wav", "b.wav", "--wait", "--wait-interval", "0", "--download",
       "--download-dir", "out", "--jobs", "2"},
      "", within(60s, [&](pid_t pid, const CliResult& so_far) {
        if (signals == 0 && partSize("out/a.mp3") >= 1000 && partSize("out/b.mp3") >= 1000) {
          kill(pid, SIGINT);
          ++signals;
        } else if (signals == 1 && so_far.err.find("Stopping:") != std::string::npos) {
          kill(pid, SIGINT);
          ++signals;
          secondAt = steady_clock::now();
        }
      }));
  ASSERT_EQ(signals, 2) << r.err;
  EXPECT_LT(steady_clock::now() - secondAt, 3s);
  EXPECT_EQ(r.code, 128 + SIGINT);
  EXPECT_EQ(filesIn(at("out")), std::vector<std::string>{"quillora-batch.jsonl"});
  auto lines = manifest("out/quillora-batch.jsonl");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["input"], shownPath(at("missing.wav")));
  // Both productions are done on the service, their files not fetched: the last line says so.
  EXPECT_THAT(r.err, ::testing::ContainsRegex(
                         "\nProductions left on the service: [A-Za-z0-9]+ \\(done\\), "
                         "[A-Za-z0-9]+ \\(done\\); follow one with: quillora wait UUID, fetch its "
                         "files with: quillora download UUID\n$"));
}

class Watch : public Batch {
 protected:
  explicit Watch(int tickMs = 0) : Batch(tickMs) { fs::create_directories(at("inbox")); }
  // Runs the hot folder until `until` holds, then sends SIGTERM (or `signal`). Under Wine SIGTERM
  // ends a program without its handler, and SIGINT arrives as the console's Ctrl-C, which stops a
  // watch the same way.
  CliResult watchUntil(const std::function<bool()>& until, int signal = SIGTERM,
                       const std::vector<std::string>& timing = {"--grace", "5", "--wait-interval",
                                                                 "0"}) {
    std::vector<std::string> args = {"watch", "inbox", "--download-dir", "out", "--settle", "1"};
    args.insert(args.end(), timing.begin(), timing.end());
    bool sent = false;
    auto r = box.run(args, "", within(60s, [&](pid_t pid, const CliResult&) {
                       if (!sent && until()) {
                         kill(pid, signal == SIGTERM && underWine() ? SIGINT : signal);
                         sent = true;
                       }
                     }));
    EXPECT_TRUE(sent) << r.err;
    return r;
  }
  bool exists(const std::string& rel) const { return fs::exists(at(rel)); }
};

// Files there at the start, files written and closed, files moved in: each is processed once,
// its original moved to done/ (failed/ for the one the sandbox fails); hidden files and names of
// unfinished downloads stay where they are. SIGTERM ends the watch with 0.
TEST_F(Watch, ProcessesFilesDroppedAndMovedIn) {
  audio("inbox/old.wav");
  for (const char* ignored : {"inbox/.hidden.wav", "inbox/x.wav.part", "inbox/y.wav.tmp",
                              "inbox/z.wav.crdownload", "inbox/notes.txt"})
    box.writeFile(at(ignored), "RIFF");
  audio("staging/moved.wav");
  bool dropped = false;
  auto r = watchUntil([&] {
    if (!dropped && exists("inbox/done/old.wav")) {
      audio("inbox/new.wav");
      fs::rename(at("staging/moved.wav"), at("inbox/moved.wav"));
      box.writeFile(at("inbox/empty.wav"), "");
      box.writeFile(at("inbox/.late.wav"), "RIFF");
      box.writeFile(at("inbox/late.wav.part"), "RIFF");
      dropped = true;
    }
    return dropped && exists("inbox/done/new.wav") && exists("inbox/done/moved.wav") &&
           exists("inbox/failed/empty.wav");
  });
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, IsEmpty());
  EXPECT_THAT(r.err, Not(HasSubstr("Watching"))) << "the banner is for a terminal";
  EXPECT_THAT(filesIn(at("inbox")),
              ElementsAre(".hidden.wav", ".late.wav", ".quillora-watch.lock", "done", "failed",
                          "late.wav.part", "notes.txt", "quillora-batch.jsonl", "x.wav.part",
                          "y.wav.tmp", "z.wav.crdownload"));
  EXPECT_THAT(filesIn(at("inbox/done")), ElementsAre("moved.wav", "new.wav", "old.wav"));
  EXPECT_THAT(filesIn(at("inbox/failed")), ElementsAre("empty.wav"));
  EXPECT_THAT(filesIn(at("out")), ElementsAre("moved.mp3", "new.mp3", "old.mp3"));
  EXPECT_TRUE(madeFrom(box.readFile(at("out/moved.mp3")), audioNamed("moved.wav")));
  EXPECT_EQ(createdTitles(), (std::multiset<std::string>{"empty", "moved", "new", "old"}));

  auto lines = manifest("inbox/quillora-batch.jsonl");
  ASSERT_EQ(lines.size(), 4u);
  for (const std::string n : {"old", "new", "moved"})
    EXPECT_EQ(recordOf(lines, at("inbox/" + n + ".wav"))["status"], "done") << n;
  json failed = recordOf(lines, at("inbox/empty.wav"));
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_EQ(failed["error"], "production ended with status Error: Input file is empty: empty.wav");
}

// A writer that keeps the file open and writes it in pieces: the file is taken only once its
// size has stood still for the settle time, and sent whole.
// On a terminal the watch first says what it watches, where results go and how to stop it;
// in a JSON mode it says nothing of the kind (piped: ProcessesFilesDroppedAndMovedIn).
TEST_F(Watch, OnATerminalSaysWhatItWatchesAndHowToStop) {
  SKIP_UNDER_WINE("pseudo-terminals");
  const std::string banner =
      "Watching inbox/ for recordings; results go to out/. Press Ctrl-C to stop.";
  // The live total line comes after the banner would: once it shows, the banner has had its turn.
  auto stopOnceRunning = [] {
    return within(30s, [sent = false](pid_t pid, const CliResult& so) mutable {
      if (!sent && so.out.find("done 0, failed 0") != std::string::npos) {
        kill(pid, SIGTERM);
        sent = true;
      }
    });
  };
  auto shown = box.runTerminal({"watch", "inbox", "--download-dir", "out"}, {}, stopOnceRunning());
  EXPECT_EQ(shown.code, 0) << shown.out;
  EXPECT_THAT(shown.out, StartsWith(banner + "\r\n"));

  auto jsonMode =
      box.runTerminal({"watch", "inbox", "--download-dir", "out", "--json"}, {}, stopOnceRunning());
  EXPECT_EQ(jsonMode.code, 0) << jsonMode.out;
  EXPECT_THAT(jsonMode.out, HasSubstr("done 0, failed 0"));
  EXPECT_THAT(jsonMode.out, Not(HasSubstr("Watching")));
}

TEST_F(Watch, TakesAFileKeptOpenOnlyOnceItSettles) {
  constexpr std::size_t kPiece = 40 * 1024;
  constexpr int kPieces = 6;
  const std::string content = audioNamed("slow.wav", kPiece * kPieces);
  std::atomic<bool> finished{false}, early{false};
  int fd = -1;
  std::thread writer([&] {
    std::this_thread::sleep_for(300ms);
    fd = ::open(at("inbox/slow.wav").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    for (int i = 0; i < kPieces; ++i) {
      if (!creates().empty()) early.store(true);
      (void)!::write(fd, content.data() + i * kPiece, kPiece);
      std::this_thread::sleep_for(200ms);
    }
    finished.store(true);
  });
  auto r = watchUntil([&] { return finished.load() && exists("inbox/done/slow.wav"); });
  writer.join();
  ::close(fd);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_FALSE(early.load()) << "taken while still being written";
  EXPECT_EQ(createdTitles(), std::multiset<std::string>{"slow"});
  int uploads = 0;
  for (auto& q : requests()) {
    if (!q["path"].get<std::string>().ends_with("/upload.json")) continue;
    ++uploads;
    EXPECT_EQ(q["parts"][0]["size"], content.size());
  }
  EXPECT_EQ(uploads, 1);
  EXPECT_TRUE(madeFrom(box.readFile(at("out/slow.mp3")), content));
}

// A restart neither repeats nor loses work: a file whose manifest line says done but that was
// still in the inbox (the run ended between the two) goes to done/ without being sent again, and
// a file that was running when the watcher was killed is processed again.
TEST_F(Watch, RestartNeitherRepeatsNorLosesAFile) {
  audio("inbox/a.wav");
  auto first = watchUntil([&] { return exists("inbox/done/a.wav"); });
  ASSERT_EQ(first.code, 0) << first.err;

  fs::rename(at("inbox/done/a.wav"), at("inbox/a.wav"));
  forget();
  auto second = watchUntil([&] { return !exists("inbox/a.wav"); });
  EXPECT_EQ(second.code, 0) << second.err;
  EXPECT_THAT(creates(), IsEmpty());
  EXPECT_THAT(filesIn(at("inbox/done")), ElementsAre("a.wav"));
  EXPECT_EQ(manifest("inbox/quillora-batch.jsonl").size(), 1u);

  fault({{"kind", "stall"}, {"bytes", 1000}, {"ms", 30000}, {"match", "/download/"}});
  audio("inbox/b.wav");
  auto killed = watchUntil([&] { return partSize("out/b.mp3") >= 1000; }, SIGKILL);
  EXPECT_EQ(killed.code, 128 + SIGKILL);
  EXPECT_TRUE(exists("inbox/b.wav"));
  EXPECT_EQ(manifest("inbox/quillora-batch.jsonl").size(), 1u);

  forget();
  auto restarted = watchUntil([&] { return exists("inbox/done/b.wav"); });
  EXPECT_EQ(restarted.code, 0) << restarted.err;
  EXPECT_EQ(createdTitles(), std::multiset<std::string>{"b"});
  auto lines = manifest("inbox/quillora-batch.jsonl");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(recordOf(lines, at("inbox/b.wav"))["status"], "done");
  EXPECT_THAT(filesIn(at("inbox/done")), ElementsAre("a.wav", "b.wav"));
  EXPECT_THAT(filesIn(at("out")), ElementsAre("a.mp3", "b.mp3"));
  EXPECT_TRUE(madeFrom(box.readFile(at("out/b.mp3")), audioNamed("b.wav")));
}

// SIGTERM gives a running job the grace time to finish; one stuck in a stalled download is
// then given up at once: the watch exits 0, leaves no partial file and keeps the input in the
// inbox for the next run.
TEST_F(Watch, StopGivesUpAJobStillRunningAfterTheGraceTime) {
  fault({{"kind", "stall"}, {"bytes", 1000}, {"ms", 30000}, {"match", "/download/"}});
  audio("inbox/a.wav");
  steady_clock::time_point sentAt;
  auto r = watchUntil(
      [&] {
        sentAt = steady_clock::now();
        return partSize("out/a.mp3") >= 1000;
      },
      SIGTERM, {"--grace", "1", "--wait-interval", "0"});
  EXPECT_LT(steady_clock::now() - sentAt, 5s);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(creates().size(), 1u);
  EXPECT_THAT(r.err, HasSubstr("\nStopping: nothing new starts; running jobs have 1s to finish; "
                               "press Ctrl-C again to stop at once\n"));
  EXPECT_THAT(r.err, Not(HasSubstr("Saved:")));
  EXPECT_TRUE(exists("inbox/a.wav"));
  EXPECT_THAT(filesIn(at("inbox/done")), IsEmpty());
  // Under Wine the name of a file removed while the download still held it open goes only when
  // the wineserver closes the ended process's handles, a moment after the exit is seen.
  for (auto until = steady_clock::now() + 2s;
       underWine() && !filesIn(at("out")).empty() && steady_clock::now() < until;)
    std::this_thread::sleep_for(20ms);
  EXPECT_THAT(filesIn(at("out")), IsEmpty());
  EXPECT_THAT(manifest("inbox/quillora-batch.jsonl"), IsEmpty());
}

// A recording written anew while its first version is running is not filed into done/ in the
// first one's place: the job files only the file it sent, and the new version is taken in turn.
TEST_F(Watch, AFileReplacedWhileItRunsIsTakenAgain) {
  fault({{"kind", "stall"}, {"bytes", 1000}, {"ms", 1500}, {"match", "/download/"}, {"count", 1}});
  audio("inbox/a.wav");
  bool replaced = false;
  auto r = watchUntil([&] {
    if (!replaced && partSize("out/a.mp3") >= 1000) {
      audio("staging/a.wav", 120 * 1024);
      fs::rename(at("staging/a.wav"), at("inbox/a.wav"));
      replaced = true;
    }
    return replaced && exists("inbox/done/a.wav") && !exists("inbox/a.wav");
  });
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(createdTitles(), (std::multiset<std::string>{"a", "a"}));
  EXPECT_THAT(filesIn(at("inbox/done")), ElementsAre("a.wav"));
  EXPECT_EQ(fs::file_size(at("inbox/done/a.wav")), 120u * 1024);
  EXPECT_EQ(manifest("inbox/quillora-batch.jsonl").size(), 2u);
}

// A symbolic link dropped into the inbox is not followed: a shared drop folder cannot send the
// file it points at. --follow-symlinks takes it.
TEST_F(Watch, LinksAreLeftAloneUnlessAskedFor) {
  SKIP_UNDER_WINE("symbolic links");
  audio("private/secret.wav");
  fs::create_symlink(at("private/secret.wav"), at("inbox/secret.wav"));
  audio("inbox/a.wav");
  auto r = watchUntil([&] { return exists("inbox/done/a.wav"); });
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(createdTitles(), (std::multiset<std::string>{"a"}));
  EXPECT_THAT(r.err, HasSubstr("Warning: leaving inbox/secret.wav alone: a symbolic link "
                               "(--follow-symlinks takes what it points at)\n"));
  EXPECT_TRUE(fs::is_symlink(at("inbox/secret.wav")));

  auto followed = watchUntil([&] { return exists("inbox/done/secret.wav"); }, SIGTERM,
                             {"--grace", "5", "--wait-interval", "0", "--follow-symlinks"});
  EXPECT_EQ(followed.code, 0) << followed.err;
  EXPECT_EQ(createdTitles(), (std::multiset<std::string>{"a", "secret"}));
}

// A second watch of the same inbox refuses to start: two would process, and charge for, every
// file twice.
TEST_F(Watch, OneWatchPerInbox) {
  std::optional<CliResult> second;
  pid_t first = 0;
  auto r = watchUntil([&] {
    if (!second && exists("inbox/done")) {
      first = std::stoi(box.readFile(at("inbox/.quillora-watch.lock")));
      second = box.run({"watch", "inbox", "--download-dir", "out2"});
    }
    return second.has_value();
  });
  EXPECT_EQ(r.code, 0) << r.err;
  ASSERT_TRUE(second);
  EXPECT_EQ(second->code, 1);
  EXPECT_EQ(second->err,
            "Error: inbox is already watched by process " + std::to_string(first) + "\n");
  EXPECT_FALSE(exists("out2"));
  // Once the first has gone, the inbox can be watched again.
  audio("inbox/next.wav");
  auto again = watchUntil([&] { return exists("inbox/done/next.wav"); });
  EXPECT_EQ(again.code, 0) << again.err;
}

// The inbox's manifest and lock are never opened through a link someone left in their place.
TEST_F(Watch, TheManifestAndLockAreNotOpenedThroughLinks) {
  SKIP_UNDER_WINE("symbolic links");
  for (const std::string name : {"quillora-batch.jsonl", ".quillora-watch.lock"}) {
    SCOPED_TRACE(name);
    fs::create_directories(at("private"));
    fs::remove(at("inbox/" + name));
    fs::create_symlink(at("private/target"), at("inbox/" + name));
    auto r = box.run({"watch", "inbox", "--download-dir", "out"}, "", within(20s, {}));
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, HasSubstr(name + ": Too many levels of symbolic links\n")) << r.err;
    EXPECT_FALSE(fs::exists(at("private/target")));
    fs::remove(at("inbox/" + name));
  }
}

// The inbox removed under a running watch: it says so and exits 1 instead of idling forever.
TEST_F(Watch, ARemovedInboxEndsTheWatch) {
  bool removed = false;
  auto r = box.run({"watch", "inbox", "--download-dir", "out", "--settle", "1"}, "",
                   within(20s, [&](pid_t, const CliResult&) {
                     if (!removed && exists("inbox/done")) {
                       fs::remove_all(at("inbox"));
                       removed = true;
                     }
                   }));
  EXPECT_TRUE(removed);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Error: stopped watching inbox: the folder was removed or moved away\n");
}

// More events at once than the kernel queues (a small queue, set for this test where the system
// allows it, and the watch paused while the files arrive): the overflow rescans the inbox and
// every file is still processed once.
TEST_F(Watch, AnOverflowOfEventsLosesNoFile) {
  SKIP_UNDER_WINE("the inotify queue");
  const char* knob = "/proc/sys/fs/inotify/max_queued_events";
  const std::string saved = box.readFile(knob);
  if (saved.empty() || ::access(knob, W_OK) != 0) GTEST_SKIP() << "cannot set " << knob;
  struct Restore {
    const char* path;
    std::string value;
    ~Restore() { std::ofstream(path) << value; }
  } restore{knob, saved};
  std::ofstream(knob) << "16\n";
  constexpr std::size_t kFiles = 30;
  bool dropped = false, sent = false;
  auto r =
      box.run({"watch", "inbox", "--download-dir", "out", "--settle", "1", "--wait-interval", "0"},
              "", within(60s, [&](pid_t pid, const CliResult&) {
                if (!dropped && exists("inbox/done")) {
                  // The watch has its queue; nothing else keeps the small one.
                  std::ofstream(knob) << saved;
                  kill(pid, SIGSTOP);
                  for (std::size_t i = 0; i < kFiles; ++i)
                    audio("inbox/f" + std::to_string(i) + ".wav", 1024);
                  kill(pid, SIGCONT);
                  dropped = true;
                }
                if (dropped && !sent && filesIn(at("inbox/done")).size() == kFiles) {
                  kill(pid, SIGTERM);
                  sent = true;
                }
              }));
  EXPECT_TRUE(sent) << r.err;
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(creates().size(), kFiles);
}

}  // namespace
}  // namespace quillora::test
