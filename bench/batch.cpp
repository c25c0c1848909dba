// Many recordings at once: `quillora batch --jobs J --wait --download` beside a shell loop of
// `quillora process FILE --wait --download` over the same files, each side against a fresh
// quillora-sandbox (100 ms per processing step) and into a fresh download folder. Both wait with
// the same --wait-interval. /usr/bin/time -v gives the CPU time (for the loop: of every process
// it started) and the peak RSS (for the loop: of its largest process).
//
//   bench_batch [--inputs N] [--size-mib N] [--jobs N] [--wait-interval S] [--tick-ms N]
//               [--runs N] [--bin PATH]
//
// Defaults: 40 inputs of 1 MiB, 8 jobs, --wait-interval 1, 100 ms ticks, 1 run (with more, the
// median; the sides alternate which goes first), the quillora built beside.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "measure.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

std::string workDir;

void cleanUp() {
  if (!workDir.empty()) {
    std::error_code ec;
    fs::remove_all(workDir, ec);
    workDir.clear();
  }
}

struct Options {
  int inputs = 40;
  int sizeMiB = 1;
  int jobs = 8;
  int waitInterval = 1;
  int tickMs = 100;
  int runs = 1;
  std::string bin = QUILLORA_BIN;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) bench::die("missing value after " + a);
    std::string v = argv[++i];
    if (a == "--inputs")
      o.inputs = std::stoi(v);
    else if (a == "--size-mib")
      o.sizeMiB = std::stoi(v);
    else if (a == "--jobs")
      o.jobs = std::stoi(v);
    else if (a == "--wait-interval")
      o.waitInterval = std::stoi(v);
    else if (a == "--tick-ms")
      o.tickMs = std::stoi(v);
    else if (a == "--runs")
      o.runs = std::stoi(v);
    else if (a == "--bin")
      o.bin = v;
    else
      bench::die("unknown option " + a);
  }
  if (o.inputs < 1 || o.sizeMiB < 1 || o.jobs < 1 || o.runs < 1 || o.waitInterval < 0)
    bench::die("bad option value");
  return o;
}

// Pseudo-random bytes, so that nothing on the way can shrink them.
void writeInput(const std::string& path, std::size_t bytes, std::mt19937_64& rng) {
  std::string data(bytes, '\0');
  for (std::size_t i = 0; i + 8 <= bytes; i += 8) {
    std::uint64_t v = rng();
    std::memcpy(&data[i], &v, 8);
  }
  std::memcpy(data.data(), "RIFF", 4);
  std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(bytes));
}

// The number of downloaded mp3 files in `dir`.
int savedFiles(const std::string& dir) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().extension() == ".mp3") ++n;
  return n;
}

// One side against a sandbox of its own, into a download folder of its own.
bench::Measured side(const Options& o, const std::string& name, int run,
                     const std::vector<std::string>& inputs) {
  const std::string out = workDir + "/out-" + name + "-" + std::to_string(run);
  const std::string interval = std::to_string(o.waitInterval);
  std::vector<std::string> argv;
  if (name == "loop") {
    argv = {"/bin/sh",
            "-c",
            "bin=$1; out=$2; interval=$3; shift 3; for f in \"$@\"; do \"$bin\" process \"$f\" "
            "--wait --wait-interval \"$interval\" --download --download-dir \"$out\" || exit 1; "
            "done",
            "sh",
            o.bin,
            out,
            interval};
    argv.insert(argv.end(), inputs.begin(), inputs.end());
  } else {
    argv = {o.bin,    "batch",           workDir + "/in", "--jobs",     std::to_string(o.jobs),
            "--wait", "--wait-interval", interval,        "--download", "--download-dir",
            out};
  }
  bench::Sandbox sandbox = bench::startSandbox(QUILLORA_SANDBOX_BIN, o.tickMs);
  setenv("QUILLORA_BASE_URL", sandbox.url.c_str(), 1);
  const std::string err = workDir + "/" + name + ".err";
  auto m = bench::timed(argv, workDir + "/time-" + name + ".txt", "", err);
  bench::stopSandbox(sandbox);
  if (m.exitCode != 0)
    bench::die(name + " failed (exit " + std::to_string(m.exitCode) + "):\n" + bench::slurp(err));
  if (int saved = savedFiles(out); saved != o.inputs)
    bench::die(name + " saved " + std::to_string(saved) + " files, not " +
               std::to_string(o.inputs));
  fs::remove_all(out);
  return m;
}

void print(const std::string& name, const bench::Measured& m, const bench::Measured& loop,
           int inputs) {
  std::printf("| %-34s | %7.2f | %6.3f | %7.2f | %13.1f | %7.1f |\n", name.c_str(), m.wall,
              m.wall / loop.wall, m.cpu(), m.cpu() / inputs * 1000, m.maxRssKiB / 1024.0);
}

// The run with the median wall time.
bench::Measured median(std::vector<bench::Measured> v) {
  std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.wall < b.wall; });
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  if (access(bench::kTimeBin, X_OK) != 0)
    bench::die(std::string(bench::kTimeBin) + " is missing (Debian package: time)");

  workDir = quillora::test::MakeTempDir("quillora-bench-batch-");
  std::atexit(cleanUp);
  fs::create_directories(workDir + "/home");
  fs::create_directories(workDir + "/in");
  std::mt19937_64 rng(42);
  std::vector<std::string> inputs;
  for (int i = 0; i < o.inputs; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/in/ep%03d.wav", i + 1);
    inputs.push_back(workDir + name);
    writeInput(inputs.back(), static_cast<std::size_t>(o.sizeMiB) << 20, rng);
  }

  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                           "ALL_PROXY", "QUILLORA_DEFAULT_PRESET"})
    unsetenv(name);
  setenv("HOME", (workDir + "/home").c_str(), 1);
  setenv("QUILLORA_API_KEY", "sandbox-key", 1);

  std::printf(
      "%d inputs of %d MiB, --jobs %d, --wait-interval %d, sandbox --tick-ms %d, %d run%s\n",
      o.inputs, o.sizeMiB, o.jobs, o.waitInterval, o.tickMs, o.runs, o.runs == 1 ? "" : "s");
  std::fflush(stdout);
  std::vector<bench::Measured> loops, batches;
  for (int run = 0; run < o.runs; ++run) {
    for (int k = 0; k < 2; ++k) {
      bool loopNow = (k == 0) == (run % 2 == 0);
      auto m = side(o, loopNow ? "loop" : "batch", run, inputs);
      (loopNow ? loops : batches).push_back(m);
    }
  }
  const auto loop = median(loops);
  const auto batch = median(batches);

  std::printf("\n| %-34s | %7s | %6s | %7s | %13s | %7s |\n", "command", "wall s", "x loop",
              "cpu s", "cpu ms/input", "RSS MiB");
  std::printf("|%s|%s|%s|%s|%s|%s|\n", std::string(36, '-').c_str(), std::string(9, '-').c_str(),
              std::string(8, '-').c_str(), std::string(9, '-').c_str(),
              std::string(15, '-').c_str(), std::string(9, '-').c_str());
  print("loop of quillora process", loop, loop, o.inputs);
  print("quillora batch --jobs " + std::to_string(o.jobs), batch, loop, o.inputs);
  std::printf("\nwall time: batch %.3fx the loop (goal <= 0.2)\n", batch.wall / loop.wall);
  std::printf("cpu per input: batch %.1f ms, one process run %.1f ms (goal: batch no more)\n",
              batch.cpu() / o.inputs * 1000, loop.cpu() / o.inputs * 1000);
  std::printf("peak RSS of batch: %.1f MiB (goal <= 32)\n", batch.maxRssKiB / 1024.0);
}
