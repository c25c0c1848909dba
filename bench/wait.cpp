// CPU cost of waiting: `quillora process FILE --wait --wait-interval 5` against quillora-sandbox
// with a tick that makes processing last about a minute, once on a pseudo-terminal (spinner
// drawn every 100 ms) and once without one. User and system time come from /usr/bin/time -v.
//
//   bench_wait [--tick-ms N]     (default 20000: three steps after the start, about 60 s)
#include <poll.h>
#include <pty.h>
#include <signal.h>

#include <filesystem>

#include "measure.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// Both variables are global because cleanUp is registered with std::atexit, and such a handler
// takes no arguments. An empty path and a pid of -1 mean there is nothing to clean up.
std::string workDir;
pid_t sandboxPid = -1;

// Runs at the end of main and again as the exit handler; each part resets its variable, so the
// second call does nothing.
void cleanUp() {
  // The test must stay: kill with -1 would signal every process this user may signal.
  if (sandboxPid > 0) {
    kill(sandboxPid, SIGTERM);
    waitpid(sandboxPid, nullptr, 0);
    sandboxPid = -1;
  }
  if (!workDir.empty()) {
    // With an error_code, remove_all does not throw for a file it cannot delete; an exception
    // leaving an exit handler would terminate the program.
    std::error_code ec;
    fs::remove_all(workDir, ec);
    workDir.clear();
  }
}

// The same as bench::timed, but standard input, output and error are a pseudo-terminal whose
// output is read and dropped.
bench::Measured timedOnTerminal(const std::vector<std::string>& argv, const std::string& report,
                                std::string& screen) {
  // The -o option sends the figures to a file, so they do not mix with what the command draws on
  // the terminal.
  std::vector<std::string> full = {bench::kTimeBin, "-v", "-o", report};
  full.insert(full.end(), argv.begin(), argv.end());
  auto start = std::chrono::steady_clock::now();
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) bench::die("forkpty");
  if (pid == 0) {
    std::vector<char*> args;
    for (auto& a : full) args.push_back(a.data());
    args.push_back(nullptr);
    execv(bench::kTimeBin, args.data());
    // _exit skips the exit handlers. The child has inherited cleanUp and both globals, so a plain
    // exit would stop the sandbox and delete the directory under the parent.
    _exit(127);
  }
  char buf[4096];
  while (true) {
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Once the last process has closed its side of the terminal, Linux reports EIO here rather
    // than end of file, so an error ends the loop too. Reading must go on until then, or a full
    // terminal buffer would block the command.
    if (n <= 0) break;
    screen.append(buf, static_cast<std::size_t>(n));
  }
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  auto end = std::chrono::steady_clock::now();
  return bench::readReport(report, status, std::chrono::duration<double>(end - start).count());
}

void print(const char* name, const bench::Measured& m) {
  // The last column scales CPU time to one minute of running: 0.12 s of CPU in a run of 40 s gives
  // 0.18.
  std::printf("| %-22s | %7.1f | %7.3f | %7.3f | %7.3f | %9.4f |\n", name, m.wall, m.user, m.sys,
              m.cpu(), m.cpu() / m.wall * 60);
}

}  // namespace

int main(int argc, char** argv) {
  int tickMs = 20000;
  if (argc == 3 && std::string(argv[1]) == "--tick-ms") {
    tickMs = std::atoi(argv[2]);
  } else if (argc != 1) {
    bench::die("usage: bench_wait [--tick-ms N]");
  }
  if (access(bench::kTimeBin, X_OK) != 0)
    bench::die(std::string(bench::kTimeBin) + " is missing (Debian package: time)");

  const std::string work = quillora::test::MakeTempDir("quillora-bench-wait-");
  // Set before the handler is registered, and both before the sandbox starts, so a normal exit
  // from here on removes the directory.
  workDir = work;
  std::atexit(cleanUp);
  fs::create_directories(work + "/home");
  const std::string file = work + "/ep.wav";
  {
    std::FILE* f = std::fopen(file.c_str(), "wb");
    if (f == nullptr) bench::die("cannot create " + file);
    std::string audio(64 * 1024, '\0');
    std::fwrite(audio.data(), 1, audio.size(), f);
    std::fclose(f);
  }

  bench::Sandbox sandbox = bench::startSandbox(QUILLORA_SANDBOX_BIN, tickMs);
  sandboxPid = sandbox.pid;
  // The timed commands inherit this environment, so the caller's proxies and preset must not reach
  // them. HOME is replaced below for the same reason: the configuration file lies under it.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY",
                           "QUILLORA_DEFAULT_PRESET", "WT_SESSION"})
    unsetenv(name);
  setenv("HOME", (work + "/home").c_str(), 1);
  setenv("QUILLORA_BASE_URL", sandbox.url.c_str(), 1);
  setenv("QUILLORA_API_KEY", "sandbox-key", 1);
  setenv("TERM", "xterm", 1);
  const std::vector<std::string> command = {QUILLORA_BIN, "process",         file,
                                            "--wait",     "--wait-interval", "5"};

  std::printf("tick %d ms; each run takes about %d s\n", tickMs, tickMs * 3 / 1000);
  // Shows the line before the long wait even when stdout is a pipe or a file, which is buffered in
  // full.
  std::fflush(stdout);
  std::string screen;
  auto onTerminal = timedOnTerminal(command, work + "/time-tty.txt", screen);
  // Exit status 0 alone would not show that the waiting message was drawn, and without it the run
  // measures something else.
  if (onTerminal.exitCode != 0 || screen.find("Waiting for production") == std::string::npos)
    bench::die("the run on a terminal failed (exit " + std::to_string(onTerminal.exitCode) +
               "):\n" + screen);
  auto plain = bench::timed(command, work + "/time.txt", "", work + "/stderr.txt");
  if (plain.exitCode != 0)
    bench::die("the run without a terminal failed:\n" + bench::slurp(work + "/stderr.txt"));

  std::printf("\n| %-22s | %7s | %7s | %7s | %7s | %9s |\n", "run", "wall s", "user s", "sys s",
              "cpu s", "cpu s/min");
  // Each rule is its column's width plus the two spaces around it: 22 + 2, 7 + 2 and 9 + 2.
  std::printf("|%s|%s|%s|%s|%s|%s|\n", std::string(24, '-').c_str(), std::string(9, '-').c_str(),
              std::string(9, '-').c_str(), std::string(9, '-').c_str(), std::string(9, '-').c_str(),
              std::string(11, '-').c_str());
  print("terminal (spinner)", onTerminal);
  print("no terminal", plain);

  cleanUp();
}
