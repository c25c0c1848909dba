/*
 * Runs one shell command and turns its end into a HookEnd. RunHook builds the child's environment,
 * spawns the shell with its output on a pipe, then polls that pipe until end of file, the deadline
 * or a stop request. After that reap collects the child, with signals to its group first if it has
 * not ended by itself. The deadline is shared by reading and waiting, and the child is registered
 * with interrupt from just after the spawn until it is reaped.
 */
#include "results/hook.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/interrupt.hpp"

extern char** environ;

namespace quillora::results {

namespace {

using Clock = std::chrono::steady_clock;

// Inherited entries with one of our names are dropped before ours are added, so no stale value
// competes. The "=" is part of the match: "QUILLORA_UUID=x" is replaced, "QUILLORA_UUID2=x" stays.
std::vector<std::string> environment(const HookValues& v) {
  std::string files;
  for (const auto& f : v.files) files += f + "\n";
  const std::pair<const char*, const std::string*> ours[] = {{"QUILLORA_UUID", &v.uuid},
                                                             {"QUILLORA_STATUS", &v.status},
                                                             {"QUILLORA_INPUT", &v.input},
                                                             {"QUILLORA_TITLE", &v.title},
                                                             {"QUILLORA_FILES", &files}};
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (auto [name, value] : ours)
      replaced = replaced || entry.starts_with(std::string(name) + "=");
    if (!replaced) env.emplace_back(entry);
  }
  for (auto [name, value] : ours) env.push_back(std::string(name) + "=" + *value);
  return env;
}

// Waits for the child until `deadline`; true when it ended (its wait status in `status`).
bool reap(pid_t pid, int& status, Clock::time_point deadline) {
  while (true) {
    pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) return true;
    // With no child left to wait for, the status becomes 0, which reads as exit status 0.
    if (got < 0 && errno != EINTR) {
      status = 0;
      return true;
    }
    // Tested after waitpid, so a child that has already ended is collected even when the deadline
    // has passed.
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

Result<HookEnd> RunHook(const std::string& command, const HookValues& values,
                        std::chrono::milliseconds timeout,
                        const std::function<void(std::string_view)>& line) {
  int out[2];
  // Close-on-exec keeps both ends out of other programs we start; the copy that dup2 makes on the
  // child's standard output does not carry the flag.
  if (::pipe2(out, O_CLOEXEC) != 0) return fail(errorf("--exec: pipe: {}", std::strerror(errno)));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A group of its own, so that a timeout ends what it started too; the signals we handle or
  // ignore are the defaults again, and none is blocked.
  sigset_t defaults, none;
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&defaults, sig);
  sigemptyset(&none);
  // Group 0 means the child's own pid becomes the group id, which kill(-pid) below relies on.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  std::vector<std::string> env = environment(values);
  std::vector<char*> envp;
  // These pointers lead into the strings of `env`, which must stay unchanged until the spawn is
  // done.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string sh = "/bin/sh", dashC = "-c", text = command;
  char* argv[] = {sh.data(), dashC.data(), text.data(), nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, "/bin/sh", &actions, &attr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  // posix_spawn returns the error number itself, so `rc` is reported and not errno.
  if (rc != 0) {
    ::close(out[0]);
    return fail(errorf("--exec: starting /bin/sh: {}", std::strerror(rc)));
  }
  const int slot = interrupt::ChildGroupStarted(pid);

  const auto deadline = Clock::now() + timeout;
  std::string pending;
  bool open = true, timedOut = false, stopped = false;
  while (open) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    // Without a stop descriptor only the pipe is polled; the cap of 1000 ms then still lets
    // StopRequested be looked at about once a second.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {interrupt::StopFd(), POLLIN, 0}};
    int n = ::poll(fds, fds[1].fd >= 0 ? 2 : 1,
                   static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (n < 0 && errno != EINTR) break;
    if (interrupt::StopRequested()) {
      stopped = true;
      break;
    }
    // A hang-up without data must reach read too: it returns 0 there and ends the loop, where
    // skipping it would spin.
    if (n <= 0 || (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    char buf[4096];
    ssize_t got = ::read(out[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      open = false;
      break;
    }
    pending.append(buf, static_cast<std::size_t>(got));
    // With "a\nb\nc" pending, "a" and "b" are handed on and "c" waits for more. The view points
    // into `pending`, so it holds only during the call.
    for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
      line(std::string_view(pending).substr(0, nl));
      pending.erase(0, nl + 1);
    }
  }
  ::close(out[0]);
  if (!pending.empty()) line(pending);

  int status = 0;
  // Its output closed: it is ending, or has left something behind that holds no output.
  bool ended = !timedOut && !stopped && reap(pid, status, deadline);
  if (!ended) {
    // A child that closed its output but outlived the deadline counts as timed out as well; a
    // requested stop does not.
    timedOut = timedOut || !stopped;
    (void)::kill(-pid, SIGTERM);
    if (!reap(pid, status, Clock::now() + std::chrono::seconds(2))) {
      (void)::kill(-pid, SIGKILL);
      // No deadline here: SIGKILL cannot be caught, and the child has to be reaped.
      reap(pid, status, Clock::time_point::max());
    }
  }
  interrupt::ChildGroupEnded(slot);

  HookEnd end;
  if (stopped) {
    end.status = "interrupted";
  } else if (timedOut) {
    // Whole seconds, cut off: 1500 ms reads "timed out after 1s".
    end.status = fmt::format("timed out after {}s",
                             std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
  } else if (WIFEXITED(status)) {
    end.ok = WEXITSTATUS(status) == 0;
    end.status = fmt::format("exit status {}", WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    end.status = fmt::format("killed by signal {}", WTERMSIG(status));
  }
  return end;
}

}  // namespace quillora::results
