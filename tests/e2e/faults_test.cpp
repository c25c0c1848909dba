// The built quillora against quillora-sandbox --faults: rate-limit storms, broken answers,
// connections cut during uploads and downloads, stalls, and services that cannot be reached.
// Each failure ends with its message and exit status, and nothing that existed is lost.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "client/client.hpp"
#include "support/cli_runner.hpp"
#include "support/fake_clock.hpp"
#include "support/sandbox_process.hpp"
#include "support/test_server.hpp"

namespace quillora::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

// 200 KiB: an upload cut after the sandbox's default 64 KiB is cut mid-body.
std::string episode() {
  std::string audio = "RIFF";
  while (audio.size() < 200 * 1024) audio += "quillora-audio-" + std::to_string(audio.size());
  return audio;
}

class Faults : public ::testing::Test {
 protected:
  Faults() : service(options()), direct(service.baseUrl()) {
    direct.set_default_headers({{"Authorization", "Bearer " + service.apiKey()}});
    direct.set_read_timeout(10);
    box.env["QUILLORA_BASE_URL"] = service.baseUrl();
    box.env["QUILLORA_API_KEY"] = service.apiKey();
    box.writeFile(box.work() + "/ep.wav", audio);
  }
  static quillora::test::SandboxOptions options() {
    quillora::test::SandboxOptions o;
    o.faults = true;
    return o;
  }

  json data(const httplib::Result& res) {
    if (!res) {
      ADD_FAILURE() << "no answer from the sandbox";
      return json();
    }
    return json::parse(res->body).value("data", json());
  }
  void fault(const json& rules) {
    auto res = direct.Post("/_sandbox/faults", rules.dump(), "application/json");
    ASSERT_TRUE(res && json::parse(res->body)["status_code"] == 200) << rules.dump();
  }
  // "METHOD path" of every request the sandbox received.
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    for (auto& r : data(direct.Get("/_sandbox/requests")))
      out.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
    return out;
  }
  json production(const std::string& uuid) {
    return data(direct.Get("/api/production/" + uuid + ".json"));
  }
  // A finished production of ep.wav, made directly, with its mp3 output.
  std::string doneProduction() {
    httplib::MultipartFormDataItems parts = {{"input_file", audio, "ep.wav", "audio/wav"}};
    json created = data(direct.Post("/api/productions.json",
                                    R"({"output_files":[{"format":"mp3"}]})", "application/json"));
    std::string uuid = created["uuid"];
    direct.Post("/api/production/" + uuid + "/upload.json", parts);
    direct.Post("/api/production/" + uuid + "/start.json", "", "application/json");
    for (int i = 0; i < 20 && production(uuid)["status"] != 3; ++i) {
    }
    return uuid;
  }

  const std::string audio = episode();
  quillora::test::SandboxProcess service;
  httplib::Client direct;
  CliRunner box;
};

// Four 429 answers in a row: three pauses as long as Retry-After asks (2 s), each announced,
// then the fourth answer is judged by its envelope, and a fifth request is never sent.
TEST_F(Faults, RateLimitStormEndsWithTheFourthAnswer) {
  fault({{"kind", "rate_limit"}, {"count", 4}, {"match", "/api/user.json"}, {"retry_after", 2}});
  auto started = std::chrono::steady_clock::now();
  auto r = box.run({"user", "--debug"});
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.out, IsEmpty());
  EXPECT_THAT(r.err, HasSubstr(">> 429 rate limited, retrying in 2s (attempt 1/3)\n"
                               "Rate limited; retrying in 2s (attempt 1/3)\n"));
  EXPECT_THAT(r.err, HasSubstr(">> 429 rate limited, retrying in 2s (attempt 3/3)\n"
                               "Rate limited; retrying in 2s (attempt 3/3)\n"));
  EXPECT_THAT(r.err, Not(HasSubstr("attempt 4/")));
  EXPECT_THAT(r.err,
              EndsWith("Error: 429 rate_limited\n  Too many requests: slow down and try again.\n"));
  EXPECT_EQ(calls(), std::vector<std::string>(4, "GET /api/user.json"));
  EXPECT_GE(took, std::chrono::seconds(6));
}

// One scripted 429 or 503 is waited out: the run ends as an unhindered one would, the wait is
// announced in text mode and nothing extra is said in JSON mode.
TEST_F(Faults, OneBusyAnswerIsWaitedOut) {
  struct Case {
    json rule;
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{{"kind", "rate_limit"}, {"match", "/api/productions.json"}},
       {"list"},
       "Rate limited; retrying in 1s (attempt 1/3)\n"},
      {{{"kind", "html_error"}, {"status", 503}, {"match", "/api/productions.json"}},
       {"list"},
       "Service unavailable (503); retrying in 1s (attempt 1/3)\n"},
      {{{"kind", "rate_limit"}, {"match", "/api/productions.json"}}, {"list", "--json"}, ""},
  };
  doneProduction();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule.dump() + " " + c.args.back());
    auto plain = box.run(c.args);
    ASSERT_EQ(plain.code, 0) << plain.err;
    direct.Delete("/_sandbox/requests");
    fault(c.rule);
    auto started = std::chrono::steady_clock::now();
    auto r = box.run(c.args);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, plain.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(calls(), std::vector<std::string>(2, "GET /api/productions.json"));
  }
}

// Answers that are not an envelope fail as parsing errors in the run's mode; a production whose
// creation answer was unreadable is not followed by an upload.
TEST_F(Faults, UndecodableAnswersAreParsingErrors) {
  struct Case {
    json rule;
    std::vector<std::string> args;
    std::string text;  // the start of the error line
  };
  const std::vector<Case> cases = {
      {{{"kind", "html_error"}, {"status", 500}}, {"user"}, "Error: parsing response: "},
      {{{"kind", "truncated"}}, {"user"}, "Error: parsing response: "},
      {{{"kind", "truncated"}, {"match", "/api/productions.json"}},
       {"process", "ep.wav"},
       "Error: creating production: parsing response: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule.dump());
    direct.Delete("/_sandbox/requests");
    fault(c.rule);
    auto r = box.run(c.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.out, IsEmpty());
    EXPECT_THAT(r.err, StartsWith(c.text));
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(calls().size(), 1u);  // no retry, no upload after a failed creation

    fault(c.rule);
    auto j = box.run([&] {
      auto a = c.args;
      a.push_back("--json");
      return a;
    }());
    EXPECT_EQ(j.code, 1);
    json report = json::parse(j.err);
    EXPECT_EQ(report["error_type"], "CLIError");
    EXPECT_THAT(report["error_message"].get<std::string>(),
                StartsWith(c.text.substr(std::string("Error: ").size())));
  }
}

// A connection cut once during the upload: the second attempt carries the whole file and the
// production runs to the end.
TEST_F(Faults, UploadCutOnceIsRetriedAndNothingIsLost) {
  fault({{"kind", "drop_upload"}, {"match", "/upload.json"}});
  auto r = box.run({"process", "ep.wav", "--wait", "--wait-interval", "0", "--download",
                    "--download-dir", "out"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The retry line says why the first attempt failed.
  EXPECT_THAT(r.err, HasSubstr("Upload failed: POST " + service.baseUrl() + "/api/production/"))
      << data(direct.Get("/_sandbox/requests")).dump();
  EXPECT_THAT(r.err, HasSubstr("/upload.json: "));
  EXPECT_THAT(r.err, HasSubstr("; retrying once...\n"));
  EXPECT_THAT(r.err, Not(HasSubstr("after retry")));
  auto c = calls();
  ASSERT_GE(c.size(), 4u);
  EXPECT_EQ(c[0], "POST /api/productions.json");
  EXPECT_THAT(c[1], EndsWith("/upload.json"));
  EXPECT_THAT(c[2], EndsWith("/upload.json"));
  EXPECT_THAT(c[3], EndsWith("/start.json"));
  // The sample output carries the first 64 KiB of what the sandbox stored.
  std::string out = box.readFile(box.work() + "/out/ep.mp3");
  std::string label = "QUILLORA-SANDBOX mp3 rendition of ep.wav\n";
  ASSERT_THAT(out, StartsWith(label));
  EXPECT_EQ(out.substr(label.size()), audio.substr(0, 64 * 1024));
}

// Cut twice: the production stays on the service, its UUID is shown with the way to repair it,
// and the repair works.
TEST_F(Faults, UploadCutTwiceShowsTheUUID) {
  fault({{"kind", "drop_upload"}, {"count", 2}, {"match", "/upload.json"}});
  auto r = box.run({"process", "ep.wav", "--wait", "--wait-interval", "0"});
  EXPECT_EQ(r.code, 1);
  // The sandbox records a cut upload once it has finished with the connection, which can be
  // just after the client gave up on it.
  auto c = calls();
  for (int i = 0; i < 100 && c.size() < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    c = calls();
  }
  ASSERT_EQ(c.size(), 3u) << "no start after a failed upload";
  const std::string prefix = "POST /api/production/", suffix = "/upload.json";
  ASSERT_THAT(c[1], StartsWith(prefix));
  std::string uuid = c[1].substr(prefix.size(), c[1].size() - prefix.size() - suffix.size());
  EXPECT_THAT(r.err, HasSubstr("Upload failed: POST " + service.baseUrl() + "/api/production/" +
                               uuid + "/upload.json: "));
  // The failure once, with the way on as its hint.
  EXPECT_THAT(r.err, HasSubstr("; retrying once...\nError: upload failed: POST " +
                               service.baseUrl() + "/api/"));
  EXPECT_THAT(r.err, ::testing::EndsWith("\n  Hint: You can retry manually with: quillora update " +
                                         uuid + " <file>\n"));
  EXPECT_THAT(r.out, HasSubstr(uuid));
  EXPECT_EQ(production(uuid)["status"], 10);  // created, not started

  auto repaired = box.run({"update", uuid, "ep.wav", "-q"});
  EXPECT_EQ(repaired.code, 0) << repaired.err;
  auto started = box.run({"start", uuid, "--wait", "--wait-interval", "0", "-q"});
  EXPECT_EQ(started.code, 0) << started.err;
  EXPECT_EQ(production(uuid)["status"], 3);
}

// A download cut twice mid-file is continued where it stopped and completes in one run, with
// each continuation announced and hardly more bytes sent than the file has.
TEST_F(Faults, DownloadCutTwiceCompletesInOneRun) {
  std::string uuid = doneProduction();
  auto clean = box.run({"download", uuid, "--dir", "clean", "-q"});
  ASSERT_EQ(clean.code, 0) << clean.err;
  std::string whole = box.readFile(box.work() + "/clean/ep.mp3");

  direct.Delete("/_sandbox/requests");
  fault({{"kind", "drop"}, {"match", "/download/"}, {"bytes", 20000}, {"count", 2}});
  auto r = box.run({"download", uuid, "--dir", "out"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Downloading ep.mp3...\nConnection lost at 20 kB; resuming (1/5)\n"
                               "Connection lost at 40 kB; resuming (2/5)\nSaved: "));
  EXPECT_EQ(box.readFile(box.work() + "/out/ep.mp3"), whole);
  EXPECT_THAT(filesIn(box.work() + "/out"), ElementsAre("ep.mp3"));
  std::vector<std::string> ranges;
  std::size_t sent = 0;
  for (auto& req : data(direct.Get("/_sandbox/requests"))) {
    if (!req["path"].get<std::string>().starts_with("/download/")) continue;
    ranges.push_back(req["headers"].value("Range", ""));
    sent += req["bytes_sent"].get<std::size_t>();
  }
  EXPECT_THAT(ranges, ElementsAre("", "bytes=20000-", "bytes=40000-"));
  EXPECT_LT(sent, whole.size() * 3 / 2);
}

// A file that changed on the service since the part was written (a new ETag) starts over.
TEST_F(Faults, ChangedFileStartsOver) {
  std::string uuid = doneProduction();
  std::string url = production(uuid)["output_files"][0]["download_url"];
  // The part of an earlier run: cuts that bring bytes are continued without a pause.
  fault({{"kind", "drop"}, {"match", "/download/"}, {"bytes", 1000}, {"count", 6}});
  ASSERT_EQ(box.run({"download", uuid, "--dir", "out"}).code, 1);
  ASSERT_EQ(box.readFile(box.work() + "/out/.ep.mp3.quillora-part").size(), 6000u);

  std::string token = url.substr(url.find("/download/") + 10);
  token = token.substr(0, token.find('/'));
  ASSERT_TRUE(direct.Post("/_sandbox/files/" + token, "a new take", "text/plain"));
  direct.Delete("/_sandbox/requests");
  auto again = box.run({"download", uuid, "--dir", "out"});
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(box.readFile(box.work() + "/out/ep.mp3"), "a new take");
  EXPECT_THAT(filesIn(box.work() + "/out"), ElementsAre("ep.mp3"));
  auto log = data(direct.Get("/_sandbox/requests"));
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back()["headers"].value("Range", ""), "bytes=6000-");
  EXPECT_EQ(log.back()["response"]["http_status"], 200);
}

// In the JSON modes a failure is one JSON document on standard error and nothing else: no line
// about the files or the wait precedes it. Text mode tells the same once, at the end.
TEST_F(Faults, AFailureInJsonModeIsOneDocumentOnStandardError) {
  std::string uuid = doneProduction();
  fault({{"kind", "html_error"}, {"status", 404}, {"match", "/download/"}, {"count", 2}});
  auto dl = box.run({"download", uuid, "--dir", "out", "--json"});
  EXPECT_EQ(dl.code, 1);
  json doc = json::parse(dl.err);  // throws on anything beside the one document
  EXPECT_EQ(doc["error_message"],
            "download errors:\n  " + uuid + ": ep.mp3: download failed: 404 Not Found");
  EXPECT_EQ(doc["error_type"], "CLIError");
  EXPECT_EQ(json::parse(dl.out), json::array());

  auto text = box.run({"download", uuid, "--dir", "out"});
  EXPECT_EQ(text.code, 1);
  EXPECT_EQ(text.err, "Downloading ep.mp3...\nError: download errors:\n  " + uuid +
                          ": ep.mp3: download failed: 404 Not Found\n");

  // A wait that ends in an error: the production on standard output, the failure on standard
  // error, exit status 1.
  box.writeFile(box.work() + "/empty.wav", "");
  auto made = box.run({"create", "empty.wav", "-q"});
  ASSERT_EQ(made.code, 0) << made.err;
  const std::string failed = made.out.substr(0, made.out.find('\n'));
  ASSERT_EQ(box.run({"start", failed, "-q"}).code, 0);
  auto waited = box.run({"wait", failed, "--json", "--wait-interval", "0"});
  EXPECT_EQ(waited.code, 1);
  EXPECT_EQ(json::parse(waited.err)["error_message"],
            "production ended with status Error: Input file is empty: empty.wav");
  EXPECT_EQ(json::parse(waited.out)["uuid"], failed);
  auto shown = box.run({"wait", failed, "--wait-interval", "0"});
  EXPECT_EQ(shown.code, 1);
  EXPECT_THAT(shown.err, StartsWith("Production " + failed + " "));
  EXPECT_THAT(shown.err, Not(HasSubstr("Error:")));
}

// A part kept on a signal is on the disk before the program ends, so that a later run never
// continues after bytes a crash lost. Seen through strace, attached before the program starts.
TEST_F(Faults, APartKeptOnASignalIsSynced) {
  SKIP_UNDER_WINE("strace of the program");
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "no strace";
  std::string uuid = doneProduction();
  fault({{"kind", "stall"}, {"match", "/download/"}, {"bytes", 20000}});
  const std::string log = box.root() + "/strace.log";
  CliRunner traced;
  traced.env = box.env;
  traced.beforeExec = [&] {
    const pid_t self = ::getpid();
    if (::fork() == 0) {
      const std::string pid = std::to_string(self);
      ::execl("/usr/bin/strace", "strace", "-qq", "-e", "trace=fsync,fdatasync", "-e",
              "signal=SIGINT", "-o", log.c_str(), "-p", pid.c_str(), nullptr);
      _exit(127);
    }
    // Until the tracer holds us: what the program does from its start is seen.
    for (int i = 0; i < 500; ++i) {
      std::ifstream status("/proc/self/status");
      std::string line;
      while (std::getline(status, line))
        if (line.starts_with("TracerPid:") &&
            line.find_first_not_of("TracerPid:\t 0") != std::string::npos)
          return;
      ::usleep(10000);
    }
  };
  const std::string part = traced.work() + "/out/.ep.mp3.quillora-part";
  bool sent = false;
  auto r = traced.run({"download", uuid, "--dir", "out"}, "", [&](pid_t pid, const CliResult&) {
    std::error_code ec;
    if (!sent && fs::file_size(part, ec) >= 20000 && !ec) {
      ::kill(pid, SIGINT);
      sent = true;
    }
  });
  ASSERT_TRUE(sent) << r.err;
  EXPECT_EQ(r.code, 130);
  EXPECT_TRUE(fs::exists(part));
  // The tracer ends with the program; its log then holds the signal and what came after it.
  std::string text;
  for (int i = 0; i < 200; ++i) {
    text = traced.readFile(log);
    if (text.find("+++ killed") != std::string::npos ||
        text.find("+++ exited") != std::string::npos)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto signal = text.find("SIGINT");
  ASSERT_NE(signal, std::string::npos) << text;
  EXPECT_THAT(text.substr(signal), ::testing::ContainsRegex("f(data)?sync\\([0-9]+\\) += 0"))
      << text;
}

// A download cut more often than it may be continued fails that file: the part stays under its
// hidden name for a later run, nothing else is left, and a file that was there is untouched
// until that later run completes.
TEST_F(Faults, DownloadCutBeyondItsContinuationsKeepsThePartAndTheOldFile) {
  std::string uuid = doneProduction();
  box.writeFile(box.work() + "/out/ep.mp3", "older take");
  fault({{"kind", "drop"}, {"match", "/download/"}, {"bytes", 1000}, {"count", 6}});
  auto over = box.run({"download", uuid, "--dir", "out", "--overwrite"});
  EXPECT_EQ(over.code, 1);
  // The failure is told once, at the end.
  EXPECT_THAT(over.err, HasSubstr("Connection lost at 5.0 kB; resuming (5/5)\n"
                                  "Error: download errors:\n  " +
                                  uuid + ": ep.mp3: writing file: GET "));
  EXPECT_THAT(over.err, Not(HasSubstr("Saved:")));
  EXPECT_EQ(box.readFile(box.work() + "/out/ep.mp3"), "older take");
  EXPECT_THAT(filesIn(box.work() + "/out"),
              ElementsAre(".ep.mp3.quillora-part", ".ep.mp3.quillora-part.json", "ep.mp3"));

  // Without the fault the same command continues the part and replaces the file.
  auto again = box.run({"download", uuid, "--dir", "out", "--overwrite"});
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_THAT(box.readFile(box.work() + "/out/ep.mp3"), StartsWith("QUILLORA-SANDBOX mp3"));
  EXPECT_THAT(filesIn(box.work() + "/out"), ElementsAre("ep.mp3"));
}

// A download into a folder removes the parts (and records) that no run came back for within a
// week, and leaves younger ones.
TEST_F(Faults, WeekOldPartsGoWithTheNextDownload) {
  std::string uuid = doneProduction();
  const std::string out = box.work() + "/out";
  for (const char* name : {".old.mp3.quillora-part", ".old.mp3.quillora-part.json",
                           ".young.mp3.quillora-part", ".young.mp3.quillora-part.json"}) {
    box.writeFile(out + "/" + name, "x");
  }
  const time_t eightDaysAgo = ::time(nullptr) - 8 * 24 * 3600;
  const struct timeval old[2] = {{eightDaysAgo, 0}, {eightDaysAgo, 0}};
  for (const char* name : {".old.mp3.quillora-part", ".old.mp3.quillora-part.json"}) {
    ASSERT_EQ(::utimes((out + "/" + name).c_str(), old), 0);
  }
  auto r = box.run({"download", uuid, "--dir", "out"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(filesIn(out),
              ElementsAre(".young.mp3.quillora-part", ".young.mp3.quillora-part.json", "ep.mp3"));
}

// A pause shorter than the stall limit is waited out; a silence longer than it (1 s here, set on
// a client of our own: the program's is 120 s) is continued, and after five continuations ends
// the download with the stall message, the old file untouched and the part kept.
TEST_F(Faults, StallsAreWaitedOutOrEndTheDownload) {
  std::string uuid = doneProduction();
  auto clean = box.run({"download", uuid, "--dir", "clean", "-q"});
  ASSERT_EQ(clean.code, 0) << clean.err;
  std::string whole = box.readFile(box.work() + "/clean/ep.mp3");

  fault({{"kind", "stall"}, {"match", "/download/"}, {"ms", 1500}});
  auto started = std::chrono::steady_clock::now();
  auto paused = box.run({"download", uuid, "--dir", "paused"});
  EXPECT_EQ(paused.code, 0) << paused.err;
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));
  EXPECT_EQ(box.readFile(box.work() + "/paused/ep.mp3"), whole);

  std::string url = production(uuid)["output_files"][0]["download_url"];
  fault({{"kind", "stall"}, {"match", "/download/"}, {"count", 6}});
  std::ostringstream out, err;
  std::istringstream in;
  IO io{&out, &err, &in};
  FakeClock clock;
  client::Client c(service.baseUrl(), service.apiKey(), false, io, clock);
  c.stallTimeout = std::chrono::seconds(1);
  std::vector<std::string> notices;
  c.retryNotice = [&](const std::string& line) { notices.push_back(line); };
  std::string dest = box.work() + "/clean/ep.mp3";
  const client::PartKey key{"P ep.mp3", {}};
  auto st = c.Download(url, dest, client::Existing::Replace, key);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "download stalled: no data received for 1s");
  EXPECT_EQ(box.readFile(dest), whole);
  ASSERT_EQ(notices.size(), 5u);
  EXPECT_THAT(notices[0], MatchesRegex("Download stalled at [0-9]+ kB; resuming \\(1/5\\)"));
  EXPECT_THAT(filesIn(box.work() + "/clean"),
              ElementsAre(".ep.mp3.quillora-part", ".ep.mp3.quillora-part.json", "ep.mp3"));

  // A stall that passes is continued like a cut.
  fault({{"kind", "stall"}, {"match", "/download/"}});
  ASSERT_TRUE(c.Download(url, dest, client::Existing::Replace, key));
  EXPECT_EQ(box.readFile(dest), whole);
  EXPECT_THAT(filesIn(box.work() + "/clean"), ElementsAre("ep.mp3"));
}

// Answers cut short, from a stand-in for the file host: a header block that never ends (libcurl
// takes that for a complete empty answer), a body shorter than its length, a chunked body without
// its last chunk. Each fails that file, leaves nothing behind, and with --overwrite keeps the file
// that was there. A body ended by the connection after a whole header block is complete. The
// host offers no ranges, so nothing is continued: one request per run.
TEST(CutShortDownloads, FailAndKeepTheOldFile) {
  struct Case {
    std::string answer;
    std::string kind;  // the error is KIND: GET URL: DETAIL; no kind when the file is saved
    std::string detail;
  };
  const std::string headersCut = "connection closed before the response headers ended";
  const std::vector<Case> cases = {
      {"HTTP/1.1 200 OK\r\n", "download failed", headersCut},
      {"HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\nContent-Length: 8\r\n", "download failed",
       headersCut},
      {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nnew take", "writing file",
       "transfer closed with 92 bytes remaining to read"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n8\r\nnew take\r\n", "writing file",
       "transfer closed with outstanding read data remaining"},
      {"HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\n\r\nnew take", "", ""},
  };
  TestServer service;
  CliRunner box;
  box.env["QUILLORA_BASE_URL"] = service.url();
  box.env["QUILLORA_API_KEY"] = "cut-short-test-key";
  const std::string out = box.work() + "/out";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    quillora::test::RawServer files(c.answer);
    const std::string url = files.url() + "/files/ep.mp3";
    service.ok("GET", "/api/production/p1.json",
               json({{"output_files",
                      {{{"format", "mp3"}, {"download_url", url}, {"filename", "ep.mp3"}}}}})
                   .dump());
    fs::remove_all(out);
    const std::string error = c.kind + ": GET " + url + ": " + c.detail;

    auto fresh = box.run({"download", "p1", "--dir", "out"});
    box.writeFile(out + "/ep.mp3", "older take");
    auto over = box.run({"download", "p1", "--dir", "out", "--overwrite"});
    if (c.kind.empty()) {
      EXPECT_EQ(fresh.code, 0) << fresh.err;
      EXPECT_EQ(over.code, 0) << over.err;
      EXPECT_EQ(box.readFile(out + "/ep.mp3"), "new take");
      continue;
    }
    EXPECT_EQ(fresh.code, 1);
    EXPECT_THAT(fresh.err, HasSubstr("Error: download errors:\n  p1: ep.mp3: " + error + "\n"));
    EXPECT_THAT(fresh.err, Not(HasSubstr("Saved:")));
    EXPECT_EQ(over.code, 1);
    EXPECT_THAT(over.err, HasSubstr("Error: download errors:\n  p1: ep.mp3: " + error + "\n"));
    EXPECT_EQ(box.readFile(out + "/ep.mp3"), "older take");
    EXPECT_THAT(filesIn(out), ElementsAre("ep.mp3"));
    EXPECT_EQ(files.connections(3), 2);
  }
}

// A refused connection and an unknown host are transport errors: no retry, the method and URL
// named, exit status 1, and for `process` nothing after the failed creation.
TEST(Unreachable, RefusedConnectionAndUnknownHost) {
  CliRunner box;
  box.env["QUILLORA_API_KEY"] = "unreachable-test-key";
  box.writeFile(box.work() + "/ep.wav", "RIFF");

  std::string refused = "http://127.0.0.1:" + std::to_string(freePort());
  box.env["QUILLORA_BASE_URL"] = refused;
  auto user = box.run({"user"});
  EXPECT_EQ(user.code, 1);
  EXPECT_THAT(user.out, IsEmpty());
  EXPECT_THAT(user.err, StartsWith("Error: GET " + refused + "/api/user.json: "));
  EXPECT_THAT(user.err, HasSubstr("onnect"));
  auto process = box.run({"process", "ep.wav", "--json"});
  EXPECT_EQ(process.code, 1);
  EXPECT_THAT(json::parse(process.err)["error_message"].get<std::string>(),
              StartsWith("creating production: POST " + refused + "/api/productions.json: "));

  // In a network namespace of its own the lookup fails at once and no query leaves the machine.
  box.env["QUILLORA_BASE_URL"] = "http://quillora-sandbox.invalid";
  box.beforeExec = [] {
    if (unshare(CLONE_NEWNET) != 0) _exit(77);
  };
  auto unknown = box.run({"user"});
  if (unknown.code == 77) GTEST_SKIP() << "no permission for a network namespace";
  EXPECT_EQ(unknown.code, 1);
  EXPECT_EQ(unknown.err,
            "Error: GET http://quillora-sandbox.invalid/api/user.json: Could not resolve host: "
            "quillora-sandbox.invalid\n"
            "  Hint: http://quillora-sandbox.invalid (base URL from QUILLORA_BASE_URL): its host "
            "name could not be resolved\n"
            "        Check the address and the network\n");
}

// Without a loadable libcurl a command that talks to the service fails like any failed
// request and says what to install; a local command never loads it.
TEST(Unreachable, NoLoadableLibcurl) {
  SKIP_UNDER_WINE("libcurl is linked into the Windows build");
  CliRunner box;
  box.env["QUILLORA_API_KEY"] = "no-libcurl-test-key";
  box.env["QUILLORA_BASE_URL"] = "http://127.0.0.1:" + std::to_string(freePort());
  // An empty file found first under the library's name: the loader refuses it.
  box.writeFile(box.root() + "/lib/libcurl.so.4", "");
  box.env["LD_LIBRARY_PATH"] = box.root() + "/lib";

  auto version = box.run({"version"});
  EXPECT_EQ(version.code, 0) << version.err;
  auto user = box.run({"user"});
  EXPECT_EQ(user.code, 1);
  EXPECT_THAT(user.out, IsEmpty());
  EXPECT_THAT(user.err, StartsWith("Error: cannot load libcurl (libcurl.so.4): " + box.root() +
                                   "/lib/libcurl.so.4: "));
  EXPECT_THAT(user.err, EndsWith("; install the libcurl4 package\n"));
  auto asJSON = box.run({"user", "--json"});
  EXPECT_EQ(asJSON.code, 1);
  EXPECT_THAT(nlohmann::json::parse(asJSON.err)["error_message"].get<std::string>(),
              StartsWith("cannot load libcurl (libcurl.so.4): "));
}

}  // namespace
}  // namespace quillora::test
