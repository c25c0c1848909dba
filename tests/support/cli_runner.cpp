/*
 * Runs the program under test as a child process and collects its output and exit code, either
 * through pipes or on a pseudo-terminal with scripted answers. Both ways fork, let the child set
 * itself up and replace itself with the binary, read until the output ends, reap the child, and
 * hand the result to the shared observer if one is set. The helpers around them translate paths
 * for runs under Wine and look up programs, ports and files.
 */
#include "support/cli_runner.hpp"

#include <arpa/inet.h>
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
#include <string_view>

namespace quillora::test {

const std::string& quilloraBinary() {
  // Decided once for the whole process; an unset or empty variable falls back to the path built
  // in.
  static const std::string bin = [] {
    const char* named = std::getenv("QUILLORA_TEST_BIN");
    return std::string(named != nullptr && *named != '\0' ? named : QUILLORA_BIN);
  }();
  return bin;
}

namespace {

// Follows the shell's convention for a child ended by a signal: SIGINT, number 2, gives 130.
int waitStatus(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

bool underWine() {
  static const bool wine = [] {
    const char* v = std::getenv("QUILLORA_TEST_WINE");
    return v != nullptr && *v != '\0' && std::string_view(v) != "0";
  }();
  return wine;
}

std::string shownPath(const std::string& path) {
  if (!underWine()) return path;
  // For example "/tmp/a" becomes "Z:\tmp\a", as Wine maps drive Z: to the root; relative paths
  // only get their slashes turned.
  std::string shown = path.starts_with('/') ? "Z:" + path : path;
  std::ranges::replace(shown, '/', '\\');
  return shown;
}

std::string shownPathPattern(const std::string& path) {
  std::string pattern;
  for (char c : shownPath(path)) {
    // A backslash is special in a regular expression, so it is doubled; other characters pass
    // unchanged.
    if (c == '\\') pattern += '\\';
    pattern += c;
  }
  return pattern;
}

std::string localPath(const std::string& shown) {
  if (!underWine()) return shown;
  std::string local = shown.starts_with("Z:") ? shown.substr(2) : shown;
  std::ranges::replace(local, '\\', '/');
  return local;
}

bool have(const std::string& program) {
  for (const char* dir : {"/usr/bin/", "/usr/sbin/", "/bin/", "/usr/local/bin/"})
    if (access((dir + program).c_str(), X_OK) == 0) return true;
  return false;
}

int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port in the address is still zero, so the system picks a free one, which getsockname then
  // reads back. The socket is closed before returning so that the caller can use the port.
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> names;
  if (!std::filesystem::exists(dir)) return names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

RunObserver& runObserver() {
  static RunObserver observer;
  return observer;
}

CliResult CliRunner::run(const std::vector<std::string>& args, const std::string& input,
                         const RunWatch& watch) const {
  int inPipe[2], outPipe[2], errPipe[2];
  if (pipe(inPipe) != 0 || pipe(outPipe) != 0 || pipe(errPipe) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(inPipe[0], 0);
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    // The child must not keep the write end of its own stdin, or it would never see the end of its
    // input.
    for (int fd : {inPipe[0], inPipe[1], outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) close(fd);
    exec(args);
  }
  // The parent drops its copies of the child's ends; with the write ends still open here, the
  // reads below would never report the end.
  close(inPipe[0]);
  close(outPipe[1]);
  close(errPipe[1]);
  // A child that exits without reading its input would otherwise end the test process by SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  if (!input.empty()) (void)!write(inPipe[1], input.data(), input.size());
  close(inPipe[1]);
  CliResult r;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open = 2;
  while (open > 0) {
    if (watch) watch(pid, r);
    // With a watch, poll wakes every 100 ms at the latest so that it is called again; without one
    // it blocks until there is output.
    if (poll(fds, 2, watch ? 100 : -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[65536];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        // poll skips negative descriptors, so a finished stream no longer wakes the loop.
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

CliResult CliRunner::runTerminal(const std::vector<std::string>& args,
                                 const std::vector<std::pair<std::string, std::string>>& script,
                                 const RunWatch& watch) const {
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) exec(args);
  CliResult r;
  std::size_t step = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (watch) watch(pid, r);
    // Sends the next answer once its prompt appears anywhere in the output so far, at most one for
    // each pass.
    if (step < script.size() && r.out.find(script[step].first) != std::string::npos) {
      (void)!write(master, script[step].second.data(), script[step].second.size());
      ++step;
    }
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = read(master, buf, sizeof buf);
    // On Linux, reading the master fails once the child's side is closed, which is the normal end
    // here.
    if (n <= 0) break;
    r.out.append(buf, static_cast<std::size_t>(n));
  }
  termios t{};
  // Has to be read before the master is closed; it shows whether the program left echo switched
  // on.
  if (tcgetattr(master, &t) == 0) r.echo = (t.c_lflag & ECHO) != 0;
  close(master);
  r.code = waitStatus(pid);
  if (runObserver()) runObserver()(args, *this, r);
  return r;
}

// Runs in the child and never returns: 126 means the working directory could not be entered, 127
// that the binary did not start. _exit skips the exit handlers and buffers copied from the test
// process.
void CliRunner::exec(const std::vector<std::string>& args) const {
  if (chdir(work().c_str()) != 0) _exit(126);
  // The program starts as from a terminal, even when the tests run as a background job of a
  // shell, which ignores SIGINT and SIGQUIT and would pass that on.
  signal(SIGINT, SIG_DFL);
  signal(SIGQUIT, SIG_DFL);
  // A blocked signal mask survives execve, so it is cleared too.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (beforeExec) beforeExec();
  std::vector<std::string> envs;
  for (auto& [k, v] : env) envs.push_back(k + "=" + v);
  std::vector<char*> envp, argv;
  // The pointers are taken only after envs is complete, since growing it could move the strings.
  for (auto& e : envs) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const std::string& bin = quilloraBinary();
  argv.push_back(const_cast<char*>(bin.c_str()));
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execve(bin.c_str(), argv.data(), envp.data());
  _exit(127);
}

}  // namespace quillora::test
