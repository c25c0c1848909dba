// A folder kept processed: `quillora sync` over N recordings against quillora-sandbox. The first
// run processes them all; then each of these must make nothing new, timed: a second run (every
// digest from the cache, no file read), a run after every file was touched and ten renamed,
// and a run after ten results were deleted (exactly those ten fetched again). Last, the first
// digest of a large new input (a dry run, which keeps no digest, so each run reads it), beside
// sha256sum on the same file.
//
//   bench_sync [--inputs N] [--size-kib N] [--hash-gib N] [--runs N] [--bin PATH]
//
// Defaults: 1000 inputs of 64 KiB, a 2 GiB file to hash, 3 runs of each timed step (the median).
#include <fmt/format.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>

#include "measure.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string workDir;

struct Options {
  int inputs = 1000;
  int sizeKiB = 64;
  int hashGiB = 2;
  int runs = 3;
  std::string bin = QUILLORA_BIN;
};

Options parse(int argc, char** argv) {
  Options o;
  bench::parseOptions(argc, argv,
                      {{"--inputs", &o.inputs},
                       {"--size-kib", &o.sizeKiB},
                       {"--hash-gib", &o.hashGiB},
                       {"--runs", &o.runs},
                       {"--bin", &o.bin}});
  if (o.inputs < 10 || o.sizeKiB < 1 || o.hashGiB < 0 || o.runs < 1) bench::die("bad option value");
  return o;
}

std::string randomBytes(std::size_t n, std::mt19937_64& rng) {
  std::string data(n, '\0');
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    std::uint64_t v = rng();
    std::memcpy(&data[i], &v, 8);
  }
  std::memcpy(data.data(), "RIFF", 4);
  return data;
}

// The sandbox's request log, through curl (the reference client the benchmarks use anyway).
json requests(const std::string& url) {
  const std::string cmd =
      "curl -sf -H 'Authorization: Bearer sandbox-key' '" + url + "/_sandbox/requests'";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) bench::die("cannot run curl");
  std::string text;
  char buf[65536];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
  pclose(p);
  json j = json::parse(text, nullptr, false);
  if (!j.is_object()) bench::die("no request log from the sandbox");
  return j.value("data", json::array());
}

void forget(const std::string& url) {
  const std::string cmd = "curl -sf -X DELETE -H 'Authorization: Bearer sandbox-key' '" + url +
                          "/_sandbox/requests' >/dev/null";
  if (std::system(cmd.c_str()) != 0) bench::die("cannot clear the sandbox's request log");
}

struct Counts {
  int writes = 0;     // requests that create, upload or start anything
  int downloads = 0;  // files fetched
};

Counts count(const json& log) {
  Counts c;
  for (const auto& r : log) {
    if (r["method"] != "GET") ++c.writes;
    if (r["path"].get<std::string>().find("/download") != std::string::npos) ++c.downloads;
  }
  return c;
}

// One sync run, timed; it must succeed.
bench::Measured sync(const Options& o, const std::vector<std::string>& extra) {
  std::vector<std::string> argv = {o.bin,
                                   "sync",
                                   workDir + "/in",
                                   "--download-dir",
                                   workDir + "/out",
                                   "--jobs",
                                   "8",
                                   "--wait-interval",
                                   "0"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  const std::string err = workDir + "/sync.err";
  auto m = bench::timed(argv, workDir + "/time.txt", "", err);
  if (m.exitCode != 0)
    bench::die("sync failed (exit " + std::to_string(m.exitCode) + "):\n" + bench::slurp(err));
  return m;
}

// The median wall time of `runs` runs of `step` (which may change the folder first), and the
// requests of the last.
std::pair<double, Counts> timedStep(const Options& o, const std::string& url,
                                    const std::function<void(int)>& before) {
  std::vector<double> walls;
  Counts c;
  for (int i = 0; i < o.runs; ++i) {
    if (before) before(i);
    forget(url);
    walls.push_back(sync(o, {}).wall);
    c = count(requests(url));
  }
  return {bench::median(walls), c};
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  if (access(bench::kTimeBin, X_OK) != 0)
    bench::die(std::string(bench::kTimeBin) + " is missing (Debian package: time)");
  workDir = quillora::test::MakeTempDir("quillora-bench-sync-");
  bench::removeAtExit(workDir);
  fs::create_directories(workDir + "/home");
  fs::create_directories(workDir + "/in");
  std::mt19937_64 rng(42);
  for (int i = 0; i < o.inputs; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/in/ep%04d.wav", i + 1);
    std::ofstream(workDir + name, std::ios::binary)
        << randomBytes(static_cast<std::size_t>(o.sizeKiB) << 10, rng);
  }
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                           "ALL_PROXY", "QUILLORA_DEFAULT_PRESET"})
    unsetenv(name);
  setenv("HOME", (workDir + "/home").c_str(), 1);
  setenv("QUILLORA_API_KEY", "sandbox-key", 1);
  bench::Sandbox sandbox = bench::startSandbox(QUILLORA_SANDBOX_BIN, 0);
  setenv("QUILLORA_BASE_URL", sandbox.url.c_str(), 1);

  std::printf("%d inputs of %d KiB, sync --jobs 8, sandbox --tick-ms 0, median of %d runs\n",
              o.inputs, o.sizeKiB, o.runs);
  std::fflush(stdout);
  auto first = sync(o, {});
  const Counts made = count(requests(sandbox.url));
  std::printf("\nfirst run: %.2f s wall, %.2f s cpu, %d requests that create, upload or start\n",
              first.wall, first.cpu(), made.writes);

  std::printf("\n| %-44s | %7s | %22s | %9s |\n", "run", "wall s", "create/upload/start",
              "downloads");
  std::printf("|%s|%s|%s|%s|\n", std::string(46, '-').c_str(), std::string(9, '-').c_str(),
              std::string(24, '-').c_str(), std::string(11, '-').c_str());
  auto row = [](const std::string& name, const std::pair<double, Counts>& r) {
    std::printf("| %-44s | %7.3f | %22d | %9d |\n", name.c_str(), r.first, r.second.writes,
                r.second.downloads);
  };
  const auto second = timedStep(o, sandbox.url, {});
  row("second run", second);
  row("every file touched, ten renamed", timedStep(o, sandbox.url, [&](int run) {
        const auto later = fs::file_time_type::clock::now() + std::chrono::seconds(run + 1);
        for (const auto& e : fs::directory_iterator(workDir + "/in"))
          if (e.is_regular_file()) fs::last_write_time(e.path(), later);
        for (int i = 1; i <= 10; ++i) {
          const std::string base = fmt::format("{}/in/ep{:04d}", workDir, i);
          fs::rename(run == 0 ? base + ".wav" : fmt::format("{}-{}.wav", base, run),
                     fmt::format("{}-{}.wav", base, run + 1));
        }
      }));
  row("ten results deleted", timedStep(o, sandbox.url, [&](int) {
        for (int i = 1; i <= 10; ++i)
          fs::remove(fmt::format("{}/out/ep{:04d}.mp3", workDir, i * 7));
      }));
  bench::stopSandbox(sandbox);
  std::printf(
      "\nsecond run: %.3f s wall (goal <= 0.5), %d requests that create, upload or start "
      "(goal 0)\n",
      second.first, second.second.writes);

  if (o.hashGiB > 0) {
    // The same pseudo-random MiB over and over: the digest reads every byte all the same.
    fs::create_directories(workDir + "/big");
    const std::string big = workDir + "/big/long.wav";
    {
      std::ofstream f(big, std::ios::binary);
      const std::string block = randomBytes(1 << 20, rng);
      for (int i = 0; i < o.hashGiB * 1024; ++i) f << block;
    }
    const double bytes = static_cast<double>(o.hashGiB) * (1ull << 30);
    std::vector<double> ours, theirs;
    for (int i = 0; i < o.runs; ++i) {
      auto m = bench::timed(
          {o.bin, "sync", workDir + "/big", "--download-dir", workDir + "/o2", "--dry-run"},
          workDir + "/time.txt");
      if (m.exitCode != 0) bench::die("sync --dry-run failed");
      ours.push_back(m.wall);
      theirs.push_back(bench::timed({"sha256sum", big}, workDir + "/time.txt").wall);
    }
    std::printf(
        "\nfirst digest of a %d GiB input (in the page cache): sync --dry-run %.2f s = "
        "%.2f GB/s (goal >= 1), sha256sum %.2f s = %.2f GB/s\n",
        o.hashGiB, bench::median(ours), bytes / bench::median(ours) / 1e9, bench::median(theirs),
        bytes / bench::median(theirs) / 1e9);
  }
}
