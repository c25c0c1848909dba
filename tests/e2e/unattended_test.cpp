// The built quillora as an unattended script runs it: stopped by signals halfway, fed pipes and
// devices instead of files, waiting on services that never answer or refuse for good, and
// writing into a full standard output. Nothing is left behind but a download that a later run
// continues, and every end has its status.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "support/cli_runner.hpp"
#include "support/sandbox_process.hpp"

namespace quillora::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

class Unattended : public ::testing::Test {
 protected:
  explicit Unattended(int tickMs = 0) : service(options(tickMs)), direct(service.baseUrl()) {
    direct.set_default_headers({{"Authorization", "Bearer " + service.apiKey()}});
    direct.set_read_timeout(10);
    box.env["QUILLORA_BASE_URL"] = service.baseUrl();
    box.env["QUILLORA_API_KEY"] = service.apiKey();
    box.env["TMPDIR"] = tmp();
    fs::create_directories(tmp());
    box.writeFile(box.work() + "/ep.wav", audio);
  }
  static quillora::test::SandboxOptions options(int tickMs) {
    quillora::test::SandboxOptions o;
    o.faults = true;
    o.tick_ms = tickMs;
    return o;
  }
  std::string tmp() const { return box.root() + "/tmp"; }

  json data(const httplib::Result& res) {
    if (!res) return json();
    return json::parse(res->body).value("data", json());
  }
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    for (auto& r : data(direct.Get("/_sandbox/requests")))
      out.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
    return out;
  }
  bool called(const std::string& suffix) {
    for (auto& c : calls())
      if (c.ends_with(suffix)) return true;
    return false;
  }
  // A production of ep.wav made directly; it processes at the sandbox's pace.
  std::string startedProduction() {
    httplib::MultipartFormDataItems parts = {{"input_file", audio, "ep.wav", "audio/wav"}};
    json created = data(direct.Post("/api/productions.json",
                                    R"({"output_files":[{"format":"mp3"}]})", "application/json"));
    std::string uuid = created["uuid"];
    direct.Post("/api/production/" + uuid + "/upload.json", parts);
    direct.Post("/api/production/" + uuid + "/start.json", "", "application/json");
    direct.Delete("/_sandbox/requests");
    return uuid;
  }

  const std::string audio = std::string("RIFF") + std::string(150000, 'a');
  CliRunner box;
  quillora::test::SandboxProcess service;
  httplib::Client direct;
};

// A sandbox whose productions stay in processing for the length of a test.
class UnattendedSlow : public Unattended {
 protected:
  UnattendedSlow() : Unattended(600000) {}
};

// Stopped while a download stalls halfway: the partial file stays under its stable hidden name
// with its record (and nothing else stays: no temporary file, nothing under the final name), the
// exit status is 128 + the signal, the last line says how to fetch the files again, and that
// command continues the file where it stopped.
TEST_F(Unattended, SignalDuringDownloadKeepsThePartForTheNextRun) {
  const std::string out = box.work() + "/out";
  // Under Wine SIGINT reaches the program as the console's Ctrl-C; SIGTERM and SIGHUP end it
  // at once.
  const std::vector<int> signals =
      underWine() ? std::vector<int>{SIGINT} : std::vector<int>{SIGINT, SIGTERM, SIGHUP};
  for (int sig : signals) {
    SCOPED_TRACE(sig);
    fs::remove_all(out);
    direct.Post(
        "/_sandbox/faults",
        json{{"kind", "stall"}, {"bytes", 1000}, {"ms", 20000}, {"match", "/download/"}}.dump(),
        "application/json");
    bool sent = false;
    auto r = box.run({"process", "ep.wav", "--wait", "--wait-interval", "0", "--download",
                      "--download-dir", "out"},
                     "", [&](pid_t pid, const CliResult&) {
                       std::error_code ec;
                       if (sent || !fs::exists(out + "/.ep.mp3.quillora-part.json") ||
                           fs::file_size(out + "/.ep.mp3.quillora-part", ec) < 1000)
                         return;
                       kill(pid, sig);
                       sent = true;
                     });
    ASSERT_TRUE(sent) << r.err;
    EXPECT_EQ(r.code, 128 + sig);
    EXPECT_THAT(filesIn(out),
                ::testing::ElementsAre(".ep.mp3.quillora-part", ".ep.mp3.quillora-part.json"));
    EXPECT_EQ(fs::file_size(out + "/.ep.mp3.quillora-part"), 1000u);
    EXPECT_THAT(r.err, HasSubstr("\n\nProduction "));
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        r.err, m,
        std::regex("is done on the service; fetch its files with: quillora download "
                   "([-0-9A-Za-z_]+)\n$")))
        << r.err;
    direct.Delete("/_sandbox/faults");

    direct.Delete("/_sandbox/requests");
    auto again = box.run({"download", m[1].str(), "--dir", "out"});
    EXPECT_EQ(again.code, 0) << again.err;
    EXPECT_THAT(filesIn(out), ::testing::ElementsAre("ep.mp3"));
    EXPECT_THAT(box.readFile(out + "/ep.mp3"), StartsWith("QUILLORA-SANDBOX mp3 rendition"));
    json fetched;
    for (auto& req : data(direct.Get("/_sandbox/requests")))
      if (req["path"].get<std::string>().starts_with("/download/")) fetched = req;
    EXPECT_EQ(fetched["headers"].value("Range", ""), "bytes=1000-");
    EXPECT_EQ(fetched["response"]["http_status"], 206);
    EXPECT_EQ(fetched["bytes_sent"].get<std::size_t>() + 1000, fs::file_size(out + "/ep.mp3"));
  }
}

// Stopped while waiting on audio read from standard input: the captured audio goes and the
// user learns how to follow the production.
TEST_F(UnattendedSlow, SignalDuringWaitRemovesTheCapturedInput) {
  SKIP_UNDER_WINE("SIGTERM (Wine ends the program at once)");
  bool sent = false;
  auto r = box.run({"process", "-", "--wait", "--wait-interval", "1"}, audio,
                   [&](pid_t pid, const CliResult&) {
                     if (!sent && called("/status.json")) {
                       kill(pid, SIGTERM);
                       sent = true;
                     }
                   });
  ASSERT_TRUE(sent) << r.err;
  EXPECT_EQ(r.code, 128 + SIGTERM);
  EXPECT_THAT(filesIn(tmp()), IsEmpty());
  EXPECT_THAT(r.err, ::testing::ContainsRegex(
                         "\nProduction [-0-9A-Za-z_]+ goes on processing on the service; "
                         "follow it with: quillora wait [-0-9A-Za-z_]+\n$"));
}

// Ctrl-C at the hidden key prompt gives the terminal its echo back.
TEST_F(Unattended, InterruptedKeyPromptRestoresEcho) {
  SKIP_UNDER_WINE("pseudo-terminals");
  box.installBrowser();
  auto r = box.runTerminal({"auth", "login"}, {{"Paste your API key: ", "\x03"}});
  EXPECT_EQ(r.code, 128 + SIGINT);
  EXPECT_TRUE(r.echo);
  EXPECT_FALSE(fs::exists(box.configPath()));
}

// Ctrl-C while the spinner runs shows the cursor again and ends the spinner's line.
TEST_F(UnattendedSlow, InterruptedSpinnerShowsTheCursor) {
  SKIP_UNDER_WINE("pseudo-terminals");
  std::string uuid = startedProduction();
  auto r = box.runTerminal({"wait", uuid}, {{"\x1b[?25l", "\x03"}});
  EXPECT_EQ(r.code, 128 + SIGINT);
  auto hidden = r.out.rfind("\x1b[?25l");
  ASSERT_NE(hidden, std::string::npos) << r.out;
  EXPECT_THAT(r.out.substr(hidden), HasSubstr("\x1b[?25h"));
  EXPECT_THAT(r.out, EndsWith("follow it with: quillora wait " + uuid + "\r\n"));
}

// Pipes, process substitution and devices are read to the end before the upload, so the
// service gets every byte; the copy is gone afterwards. A directory is refused before anything
// is created.
TEST_F(Unattended, NonRegularInputsAreCapturedDirectoriesRefused) {
  fs::create_directories(box.work() + "/episodes");
  const std::vector<std::vector<std::string>> cases = {
      {"process", "episodes"},
      {"process", "ep.wav", "--intro", "episodes"},
      {"create", "--track", "id=host,file=episodes"},
      {"create", "ep.wav", "--image", "episodes"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.back());
    direct.Delete("/_sandbox/requests");
    auto d = box.run(args);
    EXPECT_EQ(d.code, 1);
    EXPECT_EQ(d.err, "Error: episodes: is a directory\n");
    EXPECT_THAT(calls(), IsEmpty());
  }

  SKIP_UNDER_WINE("/dev/stdin and FIFOs");
  auto r = box.run({"process", "/dev/stdin", "--wait", "--wait-interval", "0", "--download",
                    "--download-dir", "out"},
                   audio);
  ASSERT_EQ(r.code, 0) << r.err;
  auto saved = filesIn(box.work() + "/out");
  ASSERT_EQ(saved.size(), 1u);
  std::string out = box.readFile(box.work() + "/out/" + saved[0]);
  std::string label = "QUILLORA-SANDBOX mp3 rendition of ";
  ASSERT_THAT(out, StartsWith(label));
  EXPECT_EQ(out.substr(out.find('\n') + 1), audio.substr(0, 64 * 1024));
  EXPECT_THAT(filesIn(tmp()), IsEmpty());
}

// Answers that no later poll can change end the wait at once.
TEST_F(Unattended, WaitEndsOnPermanentErrors) {
  struct Case {
    std::string key;
    std::string uuid;
    std::string first;  // the first line of the report
  };
  std::string uuid = startedProduction();
  for (const Case& c : {Case{service.apiKey(), "no-such-production", "Error: 404 "},
                        Case{"wrong-key", uuid, "Error: 401 "}}) {
    SCOPED_TRACE(c.first);
    box.env["QUILLORA_API_KEY"] = c.key;
    auto started = std::chrono::steady_clock::now();
    auto r = box.run({"wait", c.uuid, "--wait-timeout", "20", "--wait-interval", "1"});
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, StartsWith(c.first));
    EXPECT_THAT(r.err, Not(HasSubstr("Error checking status")));
  }
}

// A service that accepts the connection and never answers cannot hold the wait past its
// deadline. (The kernel accepts for a socket that listens; nobody ever reads the request.)
TEST(UnattendedWait, SilentServiceTimesOutOnTime) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 16), 0);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  CliRunner box;
  box.env["QUILLORA_BASE_URL"] = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  box.env["QUILLORA_API_KEY"] = "key";
  auto started = std::chrono::steady_clock::now();
  auto r = box.run({"wait", "p1", "--wait-timeout", "3"});
  auto took = std::chrono::steady_clock::now() - started;
  close(fd);
  EXPECT_EQ(r.code, 3);
  EXPECT_THAT(r.err, EndsWith("Timeout waiting for production p1\n"));
  EXPECT_LT(took, std::chrono::seconds(8));
}

// Results that cannot be written are a failure, reported in the run's mode.
TEST_F(Unattended, FullStandardOutputFails) {
  box.beforeExec = [] {
    int fd = open("/dev/full", O_WRONLY);
    dup2(fd, 1);
  };
  auto r = box.run({"version"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Error: writing standard output: No space left on device\n");
  auto j = box.run({"list", "--json"});
  EXPECT_EQ(j.code, 1);
  EXPECT_EQ(json::parse(j.err)["error_message"],
            "writing standard output: No space left on device");
}

}  // namespace
}  // namespace quillora::test
