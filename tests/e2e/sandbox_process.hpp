// Starts quillora-sandbox as a child process for an end-to-end test and stops it again.
//
//   quillora::testing::SandboxOptions options;  // tick_ms 0, no faults, default key
//   options.faults = true;
//   quillora::testing::Sandbox sandbox(options);
//   sandbox.baseUrl();  // "http://127.0.0.1:PORT"
//   sandbox.apiKey();   // the key it accepts
//
// The destructor stops it (SIGTERM, then SIGKILL after five seconds). A sandbox that does not
// come up throws std::runtime_error with what it wrote to standard error.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#ifndef QUILLORA_SANDBOX_BIN
#define QUILLORA_SANDBOX_BIN ""
#endif

namespace quillora::testing {

struct SandboxOptions {
  int tick_ms = 0;       // 0: one processing step per read of a production
  bool faults = false;   // --faults
  std::string api_key;   // empty: the sandbox's default key
  std::string data_dir;  // empty: a temporary directory the sandbox removes at exit
  std::vector<std::string> extra_args{};
  std::string binary = QUILLORA_SANDBOX_BIN;
};

class Sandbox {
 public:
  static constexpr const char* kDefaultKey = "sandbox-key";

  explicit Sandbox(const SandboxOptions& options = {}) {
    if (options.binary.empty()) throw std::runtime_error("quillora-sandbox was not built");
    api_key_ = options.api_key.empty() ? kDefaultKey : options.api_key;
    std::vector<std::string> args = {options.binary, "--port", "0", "--tick-ms",
                                     std::to_string(options.tick_ms)};
    if (options.faults) args.push_back("--faults");
    if (!options.api_key.empty()) args.insert(args.end(), {"--api-key", options.api_key});
    if (!options.data_dir.empty()) args.insert(args.end(), {"--data-dir", options.data_dir});
    args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());

    char err_template[] = "/tmp/quillora-sandbox-stderr-XXXXXX";
    int err_fd = mkstemp(err_template);
    if (err_fd < 0) throw std::runtime_error("cannot create a file for the sandbox's errors");
    stderr_path_ = err_template;
    int out[2];
    if (pipe(out) != 0) {
      close(err_fd);
      throw std::runtime_error("pipe failed");
    }
    pid_ = fork();
    if (pid_ == 0) {
#ifdef __linux__
      prctl(PR_SET_PDEATHSIG, SIGTERM);
#endif
      dup2(out[1], STDOUT_FILENO);
      dup2(err_fd, STDERR_FILENO);
      close(out[0]);
      close(out[1]);
      close(err_fd);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    close(err_fd);
    out_fd_ = out[0];
    if (pid_ < 0) {
      close(out_fd_);
      throw std::runtime_error("fork failed");
    }
    base_url_ = readFirstLine(std::chrono::seconds(10));
    if (base_url_.rfind("http://", 0) != 0) {
      stop(SIGKILL);
      throw std::runtime_error("quillora-sandbox did not start: " + stderrText());
    }
  }

  ~Sandbox() {
    stop();
    if (!stderr_path_.empty()) unlink(stderr_path_.c_str());
  }

  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::string& baseUrl() const { return base_url_; }
  const std::string& apiKey() const { return api_key_; }
  pid_t pid() const { return pid_; }

  // Sends the signal, waits for the exit (SIGKILL after five seconds) and returns the wait
  // status; -1 when it had already been stopped.
  int stop(int signal = SIGTERM) {
    if (pid_ <= 0) return -1;
    kill(pid_, signal);
    int status = -1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid_ = -1;
    if (out_fd_ >= 0) close(out_fd_);
    out_fd_ = -1;
    return status;
  }

  // What the sandbox wrote to standard error so far.
  std::string stderrText() const {
    std::ifstream in(stderr_path_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  std::string readFirstLine(std::chrono::milliseconds timeout) {
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{out_fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char c;
      if (read(out_fd_, &c, 1) != 1) break;
      if (c == '\n') return line;
      line += c;
    }
    return line;
  }

  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string base_url_;
  std::string api_key_;
  std::string stderr_path_;
};

}  // namespace quillora::testing
