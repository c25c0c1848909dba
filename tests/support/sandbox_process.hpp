// quillora-sandbox as a child process for a test, stopped again at the end.
//
//   quillora::test::SandboxOptions options;  // tick_ms 0, no faults, default key
//   options.faults = true;
//   quillora::test::SandboxProcess sandbox(options);
//   sandbox.baseUrl();  // "http://127.0.0.1:PORT"
//   sandbox.apiKey();   // the key it accepts
//
// The destructor stops it (SIGTERM, then SIGKILL after five seconds). A sandbox that does not
// come up throws std::runtime_error with what it wrote to standard error.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

namespace quillora::test {

struct SandboxOptions {
  int tick_ms = 0;       // 0: one processing step per read of a production
  bool faults = false;   // --faults
  std::string api_key;   // empty: the sandbox's default key
  std::string data_dir;  // empty: a temporary directory the sandbox removes at exit
  std::vector<std::string> extra_args{};
  std::string binary = QUILLORA_SANDBOX_BIN;
};

class SandboxProcess {
 public:
  static constexpr const char* kDefaultKey = "sandbox-key";

  explicit SandboxProcess(const SandboxOptions& options = {});
  ~SandboxProcess();
  SandboxProcess(const SandboxProcess&) = delete;
  SandboxProcess& operator=(const SandboxProcess&) = delete;

  const std::string& baseUrl() const { return base_url_; }
  const std::string& apiKey() const { return api_key_; }
  pid_t pid() const { return pid_; }

  // Sends the signal, waits for the exit (SIGKILL after five seconds) and returns the wait
  // status; -1 when it had already been stopped.
  int stop(int signal = SIGTERM);

  // What the sandbox wrote to standard error so far.
  std::string stderrText() const;

 private:
  std::string readFirstLine(std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string base_url_;
  std::string api_key_;
  std::string stderr_path_;
};

}  // namespace quillora::test
