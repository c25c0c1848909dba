// Shared by the benchmarks: run a command under /usr/bin/time -v and read back its wall time,
// CPU time and peak resident set size; start quillora-sandbox.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#ifdef __linux__
#include <sys/prctl.h>
#endif

// Runs commands as child processes and turns what they leave behind into numbers. timed spawns the
// time binary around a command, waits for it and hands the wait status and wall time to
// readReport, which adds the figures parsed from the report file. startSandbox and stopSandbox
// bracket a server child whose address comes back through a pipe. Failures that make a measurement
// meaningless go through die, which ends the program.
extern char** environ;

namespace bench {

inline constexpr const char* kTimeBin = "/usr/bin/time";

struct Measured {
  int exitCode = -1;
  double wall = 0;  // seconds, measured here around the whole run
  double user = 0;  // seconds, from time -v
  double sys = 0;
  long maxRssKiB = 0;
  double cpu() const { return user + sys; }
};

// std::exit runs the atexit handlers, so a folder registered with removeAtExit is deleted on this
// path too.
[[noreturn]] inline void die(const std::string& message) {
  std::fprintf(stderr, "bench: %s\n", message.c_str());
  std::exit(1);
}

// Removes `dir`, the run's scratch folder, when the program exits.
inline void removeAtExit(const std::string& dir) {
  // Static because the captureless lambda cannot carry the path. It is constructed before the
  // handler is registered, so it is destroyed only after the handler has run. A second call
  // replaces the path.
  static std::string kept;
  kept = dir;
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(kept, ec);
  });
}

// Reads "--name VALUE" pairs into the values they name; anything else ends the run.
using OptionTarget = std::variant<int*, std::string*>;
inline void parseOptions(int argc, char** argv, const std::map<std::string, OptionTarget>& named) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto it = named.find(a);
    if (it == named.end()) die("unknown option " + a);
    if (i + 1 >= argc) die("missing value after " + a);
    // The next argument is consumed whatever it looks like, even if it starts with dashes. A
    // repeated option overwrites its earlier value.
    const std::string v = argv[++i];
    if (auto* n = std::get_if<int*>(&it->second)) {
      try {
        **n = std::stoi(v);
      } catch (const std::exception&) {
        die("not a number after " + a + ": " + v);
      }
    } else {
      *std::get<std::string*>(it->second) = v;
    }
  }
}

// Returns the number right after the label, or -1 if the label is absent; atof stops at the line's
// end, so "User time (seconds): 0.42" gives 0.42.
inline double fieldAfter(const std::string& report, const std::string& label) {
  auto at = report.find(label);
  if (at == std::string::npos) return -1;
  return std::atof(report.c_str() + at + label.size());
}

inline Measured readReport(const std::string& reportPath, int waitStatus, double wall) {
  std::ifstream in(reportPath);
  std::stringstream text;
  text << in.rdbuf();
  const std::string report = text.str();
  Measured m;
  // Death by signal is folded into the shell's convention: signal 9 becomes 137.
  m.exitCode = WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus);
  m.wall = wall;
  m.user = fieldAfter(report, "User time (seconds): ");
  m.sys = fieldAfter(report, "System time (seconds): ");
  m.maxRssKiB = static_cast<long>(fieldAfter(report, "Maximum resident set size (kbytes): "));
  // A report that could not be opened reads as empty text, so its fields are all -1 and the run
  // stops here.
  if (m.user < 0 || m.sys < 0 || m.maxRssKiB < 0)
    die("no usable report from " + std::string(kTimeBin) + " in " + reportPath);
  return m;
}

// Runs `argv` under `time -v` with stdin from /dev/null and stdout/stderr to the given files
// (or /dev/null when empty).
inline Measured timed(const std::vector<std::string>& argv, const std::string& reportPath,
                      const std::string& outPath = "", const std::string& errPath = "") {
  std::vector<std::string> full = {kTimeBin, "-v", "-o", reportPath};
  full.insert(full.end(), argv.begin(), argv.end());
  std::vector<char*> args;
  // These pointers reach into the strings of full, which must stay unchanged until the spawn.
  for (auto& a : full) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.empty() ? "/dev/null" : outPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.empty() ? "/dev/null" : errPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  auto start = std::chrono::steady_clock::now();
  pid_t pid;
  if (posix_spawn(&pid, kTimeBin, &actions, nullptr, args.data(), environ) != 0)
    die("cannot start " + std::string(kTimeBin));
  int status = 0;
  waitpid(pid, &status, 0);
  auto end = std::chrono::steady_clock::now();
  posix_spawn_file_actions_destroy(&actions);
  return readReport(reportPath, status, std::chrono::duration<double>(end - start).count());
}

// Takes a copy because sorting reorders it. An even count averages the middle two: 1, 2, 4, 10
// gives 3.
inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// quillora-sandbox as a child process on a free port, its standard error dropped; it ends with
// this process at the latest.
struct Sandbox {
  pid_t pid = -1;
  std::string url;
};

inline Sandbox startSandbox(const std::string& binary, int tickMs) {
  int out[2];
  if (pipe(out) != 0) die("pipe");
  Sandbox s;
  s.pid = fork();
  if (s.pid == 0) {
#ifdef __linux__
    prctl(PR_SET_PDEATHSIG, SIGTERM);
#endif
    dup2(out[1], 1);
    int null = ::open("/dev/null", O_WRONLY);
    dup2(null, 2);
    close(out[0]);
    close(out[1]);
    std::string tick = std::to_string(tickMs);
    execl(binary.c_str(), binary.c_str(), "--port", "0", "--tick-ms", tick.c_str(),
          static_cast<char*>(nullptr));
    // _exit skips the atexit handlers inherited from the parent, which could otherwise delete its
    // scratch folder.
    _exit(127);
  }
  // With the parent's write end closed, a child that dies early gives end of file instead of
  // blocking the read below.
  close(out[1]);
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') s.url += c;
  close(out[0]);
  if (s.url.rfind("http://", 0) != 0) die("quillora-sandbox did not start");
  return s;
}

inline void stopSandbox(Sandbox& s) {
  // Also keeps kill from getting -1, which would signal every process it may reach; a second stop
  // does nothing.
  if (s.pid <= 0) return;
  kill(s.pid, SIGTERM);
  waitpid(s.pid, nullptr, 0);
  s.pid = -1;
}

}  // namespace bench
