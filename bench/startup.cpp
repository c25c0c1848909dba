// Start-up benchmark: median wall time of short quillora commands beside `curl --version`,
// the reference process, and their median CPU time (user + system), which a busy machine
// disturbs less. The commands run with a HOME of their own that holds a small configuration.
// Usage: bench_startup [runs] [--bin PATH] (default 200 runs of the quillora built beside;
// --bin measures another build, such as one from before a change).
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

extern char** environ;

namespace {

struct Sample {
  double wallMs = 0;
  double cpuMs = 0;
};

Sample runOnce(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  auto start = std::chrono::steady_clock::now();
  pid_t pid;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
    std::perror(args[0]);
    std::exit(1);
  }
  int status;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  auto end = std::chrono::steady_clock::now();
  posix_spawn_file_actions_destroy(&actions);
  // A command that fails ends early and would flatter the figures.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s %s failed (wait status %d)\n", args[0], args[1], status);
    std::exit(1);
  }
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return {std::chrono::duration<double, std::milli>(end - start).count(),
          ms(usage.ru_utime) + ms(usage.ru_stime)};
}

double median(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

// `process --dry-run` with thirty options set: parsing, the body builder and the JSON writer,
// no request. The key is given because the run's preparation asks for one.
std::vector<std::string> dryRun(const std::string& bin) {
  return {bin, "process", "https://example.com/ep42.wav", "--api-key", "bench-key", "--dry-run",
          // metadata (14)
          "--title", "Episode 42", "--subtitle", "A subtitle", "--summary", "What we talked about",
          "--artist", "The Hosts", "--album", "Season 3", "--track-number", "42", "--genre",
          "Podcast", "--year", "2024", "--publisher", "Quillora", "--url",
          "https://example.com/ep42", "--license", "CC-BY", "--license-url",
          "https://creativecommons.org/licenses/by/4.0/", "--tag", "news", "--tag", "tech",
          // outputs, chapters, cuts (5)
          "--output", "mp3", "--output", "format=flac", "--chapter", "0=Intro", "--chapter",
          "68.5=Interview", "--cut", "10.5:30.2",
          // algorithms (7)
          "--leveler-strength", "80", "--loudness", "-16", "--denoise-method", "dynamic",
          "--denoise-amount", "12", "--filter-method", "autoeq", "--fade-time", "200",
          "--compressor", "medium",
          // speech recognition and webhook (4)
          "--speech-language", "en", "--keyword", "quillora", "--shownotes", "--webhook",
          "https://example.com/hook"};
}

std::filesystem::path home;  // removed at exit

// A home whose configuration `config list` shows.
void makeHome() {
  home = quillora::test::MakeTempDir("bench-startup-");
  std::atexit([] { std::filesystem::remove_all(home); });
  std::filesystem::create_directories(home / ".quillora");
  std::ofstream(home / ".quillora/config.json") << R"({
  "api_key": "bench-key-0123456789",
  "base_url": "http://127.0.0.1:9",
  "default_preset": "My Podcast"
}
)";
  std::filesystem::permissions(
      home / ".quillora/config.json",
      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
      std::filesystem::perm_options::replace);
  setenv("HOME", home.c_str(), 1);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 200;
  std::string bin = QUILLORA_BIN;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--bin" && i + 1 < argc) {
      bin = argv[++i];
    } else {
      runs = std::atoi(argv[i]);
    }
  }
  makeHome();
  const std::vector<std::pair<std::string, std::vector<std::string>>> commands = {
      {"curl --version", {"curl", "--version"}},
      {"quillora version", {bin, "version"}},
      {"quillora --help", {bin, "--help"}},
      {"quillora config list", {bin, "config", "list"}},
      // What the shell scripts ask for `quillora process --output-format <TAB>`.
      {"quillora __complete (static values)",
       {bin, "__complete", "--", "process", "--output-format", ""}},
      {"quillora process --dry-run (30 options)", dryRun(bin)},
  };
  std::vector<std::vector<double>> wall(commands.size()), cpu(commands.size());
  // Interleaved, so a busy moment of the machine hits every command alike.
  for (int i = 0; i < runs; ++i) {
    for (std::size_t c = 0; c < commands.size(); ++c) {
      Sample s = runOnce(commands[c].second);
      wall[c].push_back(s.wallMs);
      cpu[c].push_back(s.cpuMs);
    }
  }
  const double wallRef = median(wall[0]), cpuRef = median(cpu[0]);
  std::printf("%-40s %10s %8s %10s %8s\n", "command", "median ms", "x curl", "cpu ms", "x curl");
  for (std::size_t c = 0; c < commands.size(); ++c) {
    const double w = median(wall[c]), u = median(cpu[c]);
    std::printf("%-40s %10.3f %8.2f %10.3f %8.2f\n", commands[c].first.c_str(), w, w / wallRef, u,
                u / cpuRef);
  }
}
