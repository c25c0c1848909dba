// Runs the built quillora binary as a subprocess with its own HOME, working directory and
// environment, and captures what it writes.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace quillora::test {

// Whether a program is installed where the runner's PATH looks.
inline bool have(const std::string& program) {
  for (const char* dir : {"/usr/bin/", "/usr/sbin/", "/bin/", "/usr/local/bin/"})
    if (access((dir + program).c_str(), X_OK) == 0) return true;
  return false;
}

// A free loopback port with nothing listening on it.
inline int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// The names in a directory, sorted; none when it does not exist.
inline std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> names;
  if (!std::filesystem::exists(dir)) return names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

struct CliResult {
  int code = -1;
  std::string out;
  std::string err;
  bool echo = true;  // runTerminal: the terminal echoed input when the program had ended
};

// Called about every 100 ms while a run goes on, with the child's pid and what it wrote so far
// (to send it a signal at the right moment, say).
using RunWatch = std::function<void(pid_t, const CliResult&)>;

class Sandbox;

// Sees every finished run: the arguments, the runner (its environment and home) and what the
// program wrote. A suite-wide check installs one (secrets_test.cpp).
using RunObserver =
    std::function<void(const std::vector<std::string>&, const Sandbox&, const CliResult&)>;
inline RunObserver& runObserver() {
  static RunObserver observer;
  return observer;
}

// A private home and working directory, removed at the end of the test.
class Sandbox {
 public:
  Sandbox() {
    char tmpl[] = "/tmp/quillora-e2e-XXXXXX";
    dir_ = mkdtemp(tmpl);
    std::filesystem::create_directories(home());
    std::filesystem::create_directories(work());
    std::filesystem::create_directories(bin());
    env["HOME"] = home();
    env["PATH"] = bin() + ":/usr/bin:/bin";
    env["TERM"] = "xterm";
    // Under scripts/test-sanitize the program reports where the test process does.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
      if (const char* v = std::getenv(name)) env[name] = v;
  }
  ~Sandbox() {
    // A browser stand-in started by the last run may still be writing into the directory.
    std::error_code ec;
    for (int i = 0; i < 100; ++i) {
      std::filesystem::remove_all(dir_, ec);
      if (!ec) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  std::string root() const { return dir_; }
  std::string home() const { return dir_ + "/home"; }
  std::string work() const { return dir_ + "/work"; }
  std::string bin() const { return dir_ + "/bin"; }
  std::string configPath() const { return home() + "/.quillora/config.json"; }

  void writeFile(const std::string& path, const std::string& content) const {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }
  // The file's bytes; "" when it is missing or not a regular file.
  std::string readFile(const std::string& path) const {
    if (!std::filesystem::is_regular_file(path)) return "";
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // A stand-in browser opener first on PATH that records its arguments, one per line.
  std::string installBrowser(bool works = true) const {
    std::string log = dir_ + "/browser.log";
    std::string script = works
                             ? "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\" >> '" + log + "'; done\n"
                             : "#!/bin/sh\nexit 1\n";
    for (const char* name : {"xdg-open", "open"}) {
      std::string p = bin() + "/" + name;
      writeFile(p, script);
      std::filesystem::permissions(p, std::filesystem::perms::owner_all);
    }
    return log;
  }

  // The opener runs detached: wait until the log holds `lines` lines.
  std::string waitForLines(const std::string& path, std::size_t lines) const {
    std::string content;
    for (int i = 0; i < 200; ++i) {
      content = readFile(path);
      if (static_cast<std::size_t>(std::count(content.begin(), content.end(), '\n')) >= lines)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return content;
  }

  std::map<std::string, std::string> env;
  // Runs in the child just before the program starts (for example to leave the network).
  std::function<void()> beforeExec;

  CliResult run(const std::vector<std::string>& args, const std::string& input = "",
                const RunWatch& watch = {}) const {
    int inPipe[2], outPipe[2], errPipe[2];
    if (pipe(inPipe) != 0 || pipe(outPipe) != 0 || pipe(errPipe) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
      dup2(inPipe[0], 0);
      dup2(outPipe[1], 1);
      dup2(errPipe[1], 2);
      for (int fd : {inPipe[0], inPipe[1], outPipe[0], outPipe[1], errPipe[0], errPipe[1]})
        close(fd);
      exec(args);
    }
    close(inPipe[0]);
    close(outPipe[1]);
    close(errPipe[1]);
    signal(SIGPIPE, SIG_IGN);
    if (!input.empty()) (void)!write(inPipe[1], input.data(), input.size());
    close(inPipe[1]);
    CliResult r;
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    int open = 2;
    while (open > 0) {
      if (watch) watch(pid, r);
      if (poll(fds, 2, watch ? 100 : -1) < 0) break;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
        char buf[65536];
        ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          close(fds[i].fd);
          fds[i].fd = -1;
          --open;
        } else {
          sinks[i]->append(buf, static_cast<std::size_t>(n));
        }
      }
    }
    r.code = waitStatus(pid);
    if (runObserver()) runObserver()(args, *this, r);
    return r;
  }

  // Runs with a pseudo-terminal as standard input, output and error. `script` is a list of
  // (text to wait for, answer to type) steps. Everything written comes back in `out`.
  CliResult runTerminal(const std::vector<std::string>& args,
                        const std::vector<std::pair<std::string, std::string>>& script = {},
                        const RunWatch& watch = {}) const {
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) exec(args);
    CliResult r;
    std::size_t step = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (watch) watch(pid, r);
      if (step < script.size() && r.out.find(script[step].first) != std::string::npos) {
        (void)!write(master, script[step].second.data(), script[step].second.size());
        ++step;
      }
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) break;
      r.out.append(buf, static_cast<std::size_t>(n));
    }
    termios t{};
    if (tcgetattr(master, &t) == 0) r.echo = (t.c_lflag & ECHO) != 0;
    close(master);
    r.code = waitStatus(pid);
    if (runObserver()) runObserver()(args, *this, r);
    return r;
  }

 private:
  [[noreturn]] void exec(const std::vector<std::string>& args) const {
    if (chdir(work().c_str()) != 0) _exit(126);
    if (beforeExec) beforeExec();
    std::vector<std::string> envs;
    for (auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> envp, argv;
    for (auto& e : envs) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    static std::string bin = QUILLORA_BIN;
    argv.push_back(bin.data());
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execve(bin.c_str(), argv.data(), envp.data());
    _exit(127);
  }

  static int waitStatus(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  std::string dir_;
};

}  // namespace quillora::test
