// The built quillora over TLS and through a proxy on loopback: a self-signed certificate is
// refused with a certificate error until its CA is trusted through SSL_CERT_FILE or
// CURL_CA_BUNDLE (every run names its own bundle: the machine's trust store plays no part), and a
// missing bundle is named with the remedy; tinyproxy carries the requests named by HTTPS_PROXY,
// HTTP_PROXY and http_proxy, and NO_PROXY sends them past it. Tests that need openssl or tinyproxy
// skip without them (scripts/install-deps installs both).
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "support/cli_runner.hpp"

namespace quillora::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

const std::string kUser = R"({"status_code":200,"data":{"username":"tls-ann"}})";

// The user endpoint on 127.0.0.1, over TLS when given a certificate; it notes the Via header a
// proxy adds to each request.
class Service {
 public:
  explicit Service(const std::string& dir = "")
      : server_(dir.empty() ? std::make_unique<httplib::Server>()
                            : std::unique_ptr<httplib::Server>(std::make_unique<httplib::SSLServer>(
                                  (dir + "/cert.pem").c_str(), (dir + "/key.pem").c_str()))),
        scheme_(dir.empty() ? "http" : "https") {
    server_->Get("/api/user.json", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      via_.push_back(req.get_header_value("Via"));
      res.set_content(kUser, "application/json");
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Service() {
    server_->stop();
    thread_.join();
  }
  std::string url() const { return scheme_ + "://127.0.0.1:" + std::to_string(port_); }
  // The Via header of each request so far ("" when none came through a proxy).
  std::vector<std::string> via() {
    std::lock_guard lock(mu_);
    return via_;
  }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::string scheme_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> via_;
};

// A self-signed certificate for 127.0.0.1 and its key, made with the openssl program.
bool makeCertificate(const std::string& dir) {
  std::string cmd =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
      "-days 2 -subj '/CN=quillora test' -addext 'subjectAltName=IP:127.0.0.1' "
      "-keyout '" +
      dir + "/key.pem' -out '" + dir + "/cert.pem' >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

class TLS : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have("openssl")) GTEST_SKIP() << "openssl is not installed";
    ASSERT_TRUE(makeCertificate(box.root()));
    service = std::make_unique<Service>(box.root());
    box.env["QUILLORA_API_KEY"] = "tls-test-key-0123";
    box.env["QUILLORA_BASE_URL"] = service->url();
  }
  std::string cert() const { return box.root() + "/cert.pem"; }
  CliRunner box;
  std::unique_ptr<Service> service;
};

TEST_F(TLS, SelfSignedIsRefusedUntilItsCAIsTrusted) {
  SKIP_UNDER_WINE("TLS certificate checks");
  // A bundle that holds another certificate only.
  const std::string other = box.root() + "/other";
  fs::create_directories(other);
  ASSERT_TRUE(makeCertificate(other));
  box.env["SSL_CERT_FILE"] = other + "/cert.pem";
  auto refused = box.run({"user", "-q"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_THAT(refused.out, IsEmpty());
  EXPECT_THAT(refused.err, StartsWith("Error: GET " + service->url() + "/api/user.json: "));
  EXPECT_THAT(refused.err, HasSubstr("SSL certificate problem: self-signed certificate"));

  for (const char* variable : {"SSL_CERT_FILE", "CURL_CA_BUNDLE"}) {
    SCOPED_TRACE(variable);
    box.env.erase("SSL_CERT_FILE");
    box.env[variable] = cert();
    auto trusted = box.run({"user", "-q"});
    EXPECT_EQ(trusted.code, 0) << trusted.err;
    EXPECT_EQ(trusted.out, "tls-ann\n");
    box.env.erase(variable);
  }
  EXPECT_EQ(service->via().size(), 2u);  // refused handshakes never reached the handler
}

// Without a CA bundle (a machine without ca-certificates, or a variable naming a file that is
// not there) the error names the bundle that was tried and what to do.
TEST_F(TLS, MissingBundleSaysWhatToDo) {
  const std::string missing = box.root() + "/no-such-bundle.pem";
  box.env["SSL_CERT_FILE"] = missing;
  auto r = box.run({"user", "-q"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.out, IsEmpty());
  EXPECT_EQ(r.err, "Error: GET " + service->url() + "/api/user.json: no CA certificates found at " +
                       missing + "; install ca-certificates or set SSL_CERT_FILE\n");
  EXPECT_TRUE(service->via().empty());
}

// tinyproxy in the foreground on a free loopback port, with its log in `dir`.
class Tinyproxy {
 public:
  explicit Tinyproxy(const std::string& dir) : port_(freePort()), log_(dir + "/tinyproxy.log") {
    std::string conf = dir + "/tinyproxy.conf";
    std::ofstream(conf) << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 30\n"
                        << "LogFile \"" << log_ << "\"\nLogLevel Connect\nMaxClients 10\n"
                        << "Allow 127.0.0.1\n";
    pid_ = fork();
    if (pid_ == 0) {
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      execl("/usr/bin/tinyproxy", "tinyproxy", "-d", "-c", conf.c_str(), nullptr);
      _exit(127);
    }
    // Ready when it accepts connections.
    for (int i = 0; i < 200 && !accepting(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A SIGTERM that comes while it is still starting can go unheeded (a test that skips at
  // once): SIGKILL after two seconds.
  ~Tinyproxy() {
    kill(pid_, SIGTERM);
    for (int i = 0; i < 200; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  bool accepting() const {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port_));
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
  }
  std::string log() const {
    std::ifstream in(log_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  int port_;
  std::string log_;
  pid_t pid_ = -1;
};

class Proxy : public TLS {
 protected:
  void SetUp() override {
    if (!have("tinyproxy")) GTEST_SKIP() << "tinyproxy is not installed";
    TLS::SetUp();
    if (IsSkipped()) return;
    proxy = std::make_unique<Tinyproxy>(box.root());
    ASSERT_TRUE(proxy->accepting()) << "tinyproxy did not start";
    box.env["QUILLORA_API_KEY"] = "proxy-test-key-0123";
  }
  std::unique_ptr<Tinyproxy> proxy;
};

TEST_F(Proxy, HTTPSGoesThroughTheTunnelUnlessNoProxyNamesTheHost) {
  SKIP_UNDER_WINE("TLS certificate checks");
  box.env["CURL_CA_BUNDLE"] = cert();
  box.env["HTTPS_PROXY"] = proxy->url();
  auto tunnelled = box.run({"user", "-q"});
  EXPECT_EQ(tunnelled.code, 0) << tunnelled.err;
  EXPECT_EQ(tunnelled.out, "tls-ann\n");
  std::string hostPort = service->url().substr(std::string("https://").size());
  EXPECT_THAT(proxy->log(), HasSubstr("CONNECT " + hostPort));

  box.env["NO_PROXY"] = "127.0.0.1";
  std::string before = proxy->log();
  auto direct = box.run({"user", "-q"});
  EXPECT_EQ(direct.code, 0) << direct.err;
  EXPECT_EQ(proxy->log(), before) << "the proxy saw a request for a NO_PROXY host";
}

TEST_F(Proxy, HTTPGoesThroughItFromEitherVariableUnlessNoProxyNamesTheHost) {
  Service plain;
  box.env["QUILLORA_BASE_URL"] = plain.url();
  for (const char* variable : {"http_proxy", "HTTP_PROXY"}) {
    SCOPED_TRACE(variable);
    box.env[variable] = proxy->url();
    auto r = box.run({"user", "-q"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "tls-ann\n");
    ASSERT_FALSE(plain.via().empty());
    EXPECT_THAT(plain.via().back(), HasSubstr("tinyproxy"));

    box.env["NO_PROXY"] = "localhost,127.0.0.1";
    auto direct = box.run({"user", "-q"});
    EXPECT_EQ(direct.code, 0) << direct.err;
    EXPECT_EQ(plain.via().back(), "");
    box.env.erase("NO_PROXY");
    box.env.erase(variable);
  }
  // A proxy that is not there is a transport error naming the request, not a silent bypass.
  box.env["http_proxy"] = "http://127.0.0.1:" + std::to_string(freePort());
  auto down = box.run({"user"});
  EXPECT_EQ(down.code, 1);
  EXPECT_THAT(down.err, StartsWith("Error: GET " + plain.url() + "/api/user.json: "));
}

}  // namespace
}  // namespace quillora::test
