// The API key stays secret. A suite-wide check looks at every run of the end-to-end suite, in a
// subprocess or in process: no
// key that the run knew (environment, --api-key, configuration file) may appear in what it
// wrote, except on standard output of `config get api-key` and `auth token`. The tests below add
// the roads where a key could slip out, and where the Authorization header could travel to another
// host.
#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "support/cli_runner.hpp"
#include "support/command_harness.hpp"
#include "support/sandbox_process.hpp"

namespace quillora::test {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// Shorter keys ("k", "abc") stand for themselves in tests that are about something else and
// could match ordinary text.
constexpr std::size_t kMinKeyLength = 8;

std::string optionValue(const std::vector<std::string>& args, const std::string& name) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == name && i + 1 < args.size()) return args[i + 1];
    if (args[i].starts_with(name + "=")) return args[i].substr(name.size() + 1);
  }
  return "";
}

std::string configKey(const std::string& path) {
  if (!std::filesystem::is_regular_file(path)) return "";  // tests also put directories there
  std::ifstream in(path);
  if (!in) return "";
  json doc = json::parse(in, nullptr, false);
  if (!doc.is_object()) return "";
  auto it = doc.find("api_key");
  return it != doc.end() && it->is_string() ? it->get<std::string>() : "";
}

using Env = std::map<std::string, std::string>;

std::set<std::string> knownKeys(const std::vector<std::string>& args, const TempHome& home,
                                const Env& env) {
  std::set<std::string> keys;
  if (auto it = env.find("QUILLORA_API_KEY"); it != env.end()) keys.insert(it->second);
  keys.insert(optionValue(args, "--api-key"));
  keys.insert(configKey(home.configPath()));
  if (std::string other = optionValue(args, "--config"); !other.empty())
    keys.insert(configKey(other.front() == '/' ? other : home.work() + "/" + other));
  std::erase_if(keys, [](const std::string& k) { return k.size() < kMinKeyLength; });
  return keys;
}

bool printsTheKey(const std::vector<std::string>& args) {
  auto it = std::find(args.begin(), args.end(), "config");
  if (it != args.end() && std::next(it) != args.end() && *std::next(it) == "get" &&
      std::find(std::next(it, 2), args.end(), "api-key") != args.end())
    return true;
  // `auth token` prints the key for scripts, on standard output too.
  it = std::find(args.begin(), args.end(), "auth");
  return it != args.end() && std::next(it) != args.end() && *std::next(it) == "token";
}

std::string joined(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) s += (s.empty() ? "" : " ") + a;
  return s;
}

std::atomic<int> checkedRuns{0};

void checkOutput(const std::vector<std::string>& args, const TempHome& home, const Env& env,
                 const std::string& out, const std::string& err) {
  ++checkedRuns;
  for (const std::string& key : knownKeys(args, home, env)) {
    if (!printsTheKey(args)) {
      EXPECT_THAT(out, Not(HasSubstr(key)))
          << "the API key appeared on standard output of: quillora " << joined(args);
    }
    EXPECT_THAT(err, Not(HasSubstr(key)))
        << "the API key appeared on standard error of: quillora " << joined(args);
  }
}

void checkRun(const std::vector<std::string>& args, const CliRunner& box, const CliResult& r) {
  checkOutput(args, box, box.env, r.out, r.err);
}

void checkCommand(const std::vector<std::string>& args, const TempHome& home, const Env& env,
                  const CommandResult& r) {
  checkOutput(args, home, env, r.out, r.err);
}

// Installed before any test runs, for every test of the e2e binary.
class SecretsGuard : public ::testing::Environment {
 public:
  void SetUp() override {
    runObserver() = checkRun;
    commandObserver() = checkCommand;
  }
  void TearDown() override {
    runObserver() = nullptr;
    commandObserver() = nullptr;
  }
};
[[maybe_unused]] ::testing::Environment* const kGuard =
    ::testing::AddGlobalTestEnvironment(new SecretsGuard);

TEST(SecretsGuard, FlagsAKeyInEitherStream) {
  CliRunner box;
  box.env["QUILLORA_API_KEY"] = "env-secret-0123";
  box.writeFile(box.configPath(), R"({"api_key": "file-secret-4567"})");
  CliResult leaked{1, "", "Error: bad key file-secret-4567\n"};
  EXPECT_NONFATAL_FAILURE(checkRun({"user"}, box, leaked), "standard error of: quillora user");
  CliResult shown{0, "env-secret-0123\n", ""};
  EXPECT_NONFATAL_FAILURE(checkRun({"whoami"}, box, shown), "standard output of");
  EXPECT_NONFATAL_FAILURE(
      checkRun({"x", "--api-key", "option-secret"}, box, CliResult{0, "", "option-secret"}),
      "standard error");
  // `config get api-key` shows the key on standard output, and only there.
  checkRun({"config", "get", "api-key"}, box, CliResult{0, "file-secret-4567\n", ""});
  EXPECT_NONFATAL_FAILURE(
      checkRun({"config", "get", "api-key"}, box, CliResult{0, "", "file-secret-4567"}),
      "standard error");
  EXPECT_TRUE(runObserver()) << "the suite-wide check is not installed";

  // In-process runs are judged the same way, with the environment they ran with.
  EXPECT_NONFATAL_FAILURE(checkCommand({"user"}, box, {{"QUILLORA_API_KEY", "run-secret-8901"}},
                                       CommandResult{1, "", "Error: run-secret-8901\n"}),
                          "standard error of: quillora user");
  EXPECT_TRUE(commandObserver()) << "the suite-wide check is not installed for in-process runs";
}

class Secrets : public ::testing::Test {
 protected:
  Secrets() : service(options()) {
    box.env["QUILLORA_BASE_URL"] = service.baseUrl();
    box.env["QUILLORA_API_KEY"] = kKey;
    box.writeFile(box.work() + "/ep.wav", "RIFF-secret-free-audio");
  }
  static quillora::test::SandboxOptions options() {
    quillora::test::SandboxOptions o;
    o.api_key = kKey;
    return o;
  }
  static constexpr const char* kKey = "sk-e2e-0123456789-secret";
  quillora::test::SandboxProcess service;
  CliRunner box;
};

// The roads where the key is at hand: debug traces, service errors for a wrong key, uploads,
// downloads, every output mode, and the auth and config commands. The suite-wide check judges
// each run; the count shows that it did.
TEST_F(Secrets, NoCommandShowsTheKey) {
  int before = checkedRuns;
  const std::vector<std::vector<std::string>> runs = {
      {"user", "--debug"},
      {"user", "--json", "--debug"},
      {"process", "ep.wav", "--wait", "--wait-interval", "0", "--download", "--download-dir", "out",
       "--debug"},
      {"list", "--output-format", "jsonl", "--debug"},
      {"auth", "show"},
      {"auth", "set", kKey},
      {"config", "list"},
      {"config", "list", "--json"},
      {"config", "set", "api-key", kKey},
      {"auth", "show", "--json"},
      {"user", "--api-key", "sk-wrong-0123456789-key", "--debug"},
      {"user", "--api-key", "sk-wrong-0123456789-key", "--json"},
  };
  for (const auto& args : runs) {
    auto r = box.run(args);
    EXPECT_NE(r.code, 2) << joined(args) << "\n" << r.err;
  }
  EXPECT_EQ(checkedRuns - before, static_cast<int>(runs.size()));
  auto get = box.run({"config", "get", "api-key"});
  EXPECT_EQ(get.out, std::string(kKey) + "\n");

  // The same roads in process: the check sees those runs too.
  before = checkedRuns;
  for (const auto& args : runs) {
    auto r = runCommand(args, {.home = &box});
    EXPECT_NE(r.code, 2) << joined(args) << "\n" << r.err;
  }
  EXPECT_EQ(checkedRuns - before, static_cast<int>(runs.size()));
}

// Configuration files are private whatever the umask: the directory 0700, the file 0600.
TEST_F(Secrets, ConfigurationIsPrivateUnderAnOpenUmask) {
  SKIP_UNDER_WINE("file modes");
  box.beforeExec = [] { umask(0); };
  ASSERT_EQ(box.run({"config", "set", "api-key", kKey}).code, 0);
  struct stat st {};
  ASSERT_EQ(stat((box.home() + "/.quillora").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(box.configPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(box.run({"config", "set", "download-dir", "out"}).code, 0);  // the rewrite too
  ASSERT_EQ(stat(box.configPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A service whose output files live elsewhere: on the same port under another host name, on
// another port, and behind a redirect from the service to another host and port. The key goes
// only to the service's own origin.
class Recorder {
 public:
  explicit Recorder(const std::function<void(httplib::Server&)>& routes) {
    server_.set_logger([this](const httplib::Request& req, const httplib::Response&) {
      std::lock_guard lock(mu_);
      seen_.push_back(
          {req.get_header_value("Host") + req.path, req.get_header_value("Authorization")});
    });
    routes(server_);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Recorder() {
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  // (host:port/path, Authorization) of each request.
  std::vector<std::pair<std::string, std::string>> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> seen_;
};

TEST(SecretsAuthorization, GoesOnlyToTheServiceOrigin) {
  const std::string key = "sk-origin-0123456789";
  auto file = [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("audio of " + req.path, "audio/mpeg");
  };
  Recorder elsewhere([&](httplib::Server& s) { s.Get("/file/.*", file); });
  std::string other = "127.0.0.1:" + std::to_string(elsewhere.port());
  int port = 0;
  Recorder service([&](httplib::Server& s) {
    s.Get("/file/.*", file);
    s.Get("/redirect/c.mp3", [&](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("http://localhost:" + std::to_string(elsewhere.port()) + "/file/c.mp3");
    });
    s.Get("/api/production/p1.json", [&](const httplib::Request&, httplib::Response& res) {
      std::string self = "http://127.0.0.1:" + std::to_string(port);
      json files = json::array({
          {{"format", "mp3"}, {"download_url", self + "/file/a.mp3"}},
          {{"format", "mp3"},
           {"download_url", "http://localhost:" + std::to_string(port) + "/file/b.mp3"}},
          {{"format", "mp3"}, {"download_url", "http://" + other + "/file/d.mp3"}},
          {{"format", "mp3"}, {"download_url", self + "/redirect/c.mp3"}},
      });
      res.set_content(json({{"status_code", 200}, {"data", {{"output_files", files}}}}).dump(),
                      "application/json");
    });
  });
  port = service.port();
  CliRunner box;
  box.env["QUILLORA_BASE_URL"] = "http://127.0.0.1:" + std::to_string(port);
  box.env["QUILLORA_API_KEY"] = key;
  auto r = box.run({"download", "p1", "--dir", "out"});
  ASSERT_EQ(r.code, 0) << r.err;
  for (const char* name : {"a.mp3", "b.mp3", "c.mp3", "d.mp3"})
    EXPECT_TRUE(std::filesystem::exists(box.work() + "/out/" + name)) << name;

  std::string own = "127.0.0.1:" + std::to_string(port);
  using Seen = std::vector<std::pair<std::string, std::string>>;
  EXPECT_THAT(service.seen(), ::testing::UnorderedElementsAreArray(Seen{
                                  {own + "/api/production/p1.json", "Bearer " + key},
                                  {own + "/file/a.mp3", "Bearer " + key},
                                  {"localhost:" + std::to_string(port) + "/file/b.mp3", ""},
                                  {own + "/redirect/c.mp3", "Bearer " + key},
                              }));
  EXPECT_THAT(elsewhere.seen(),
              ::testing::UnorderedElementsAreArray(Seen{
                  {other + "/file/d.mp3", ""},
                  {"localhost:" + std::to_string(elsewhere.port()) + "/file/c.mp3", ""},
              }));
}

}  // namespace
}  // namespace quillora::test
