#include "support/sandbox_process.hpp"

#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace quillora::test {

SandboxProcess::SandboxProcess(const SandboxOptions& options) {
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
    // Has the kernel terminate the sandbox when its parent dies, so a crashed test leaves no
    // process behind.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    dup2(out[1], STDOUT_FILENO);
    dup2(err_fd, STDERR_FILENO);
    close(out[0]);
    close(out[1]);
    close(err_fd);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only when execv fails; _exit skips the exit handlers and stdio buffers copied from
    // the test process.
    _exit(127);
  }
  // With the parent's write end closed, a sandbox that dies early shows up as end of file instead
  // of using up the whole timeout.
  close(out[1]);
  close(err_fd);
  out_fd_ = out[0];
  if (pid_ < 0) {
    close(out_fd_);
    throw std::runtime_error("fork failed");
  }
  base_url_ = readFirstLine(std::chrono::seconds(10));
  if (base_url_.rfind("http://", 0) != 0) {
    // The destructor does not run when a constructor throws, so the child has to be reaped here.
    stop(SIGKILL);
    throw std::runtime_error("quillora-sandbox did not start: " + stderrText());
  }
}

SandboxProcess::~SandboxProcess() {
  stop();
  if (!stderr_path_.empty()) unlink(stderr_path_.c_str());
}

int SandboxProcess::stop(int signal) {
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
  // Marks the process as gone, so the destructor's own stop() after an explicit one does nothing.
  pid_ = -1;
  if (out_fd_ >= 0) close(out_fd_);
  out_fd_ = -1;
  return status;
}

std::string SandboxProcess::stderrText() const {
  std::ifstream in(stderr_path_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string SandboxProcess::readFirstLine(std::chrono::milliseconds timeout) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{out_fd_, POLLIN, 0};
    // Waits in slices of 50 ms so that the deadline is checked even while nothing arrives.
    if (poll(&p, 1, 50) <= 0) continue;
    char c;
    if (read(out_fd_, &c, 1) != 1) break;
    if (c == '\n') return line;
    line += c;
  }
  return line;
}

}  // namespace quillora::test
