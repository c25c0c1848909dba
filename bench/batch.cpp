// Many recordings at once: `quillora batch --jobs J --wait --download` beside a shell loop of
// `quillora process FILE --wait --download` over the same files, each side against a fresh
// quillora-sandbox (100 ms per processing step) and into a fresh download folder. Both wait with
// the same --wait-interval. /usr/bin/time -v gives the CPU time (for the loop: of every process
// it started) and the peak RSS (for the loop: of its largest process); the sandbox's log, which
// names each request's client port, gives the connections opened. Then a batch of many small
// inputs without --wait, for the cost of each input alone.
//
//   bench_batch [--inputs N] [--size-mib N] [--jobs N] [--wait-interval S] [--tick-ms N]
//               [--runs N] [--bin PATH] [--old PATH] [--bulk N]
//
// Defaults: 40 inputs of 1 MiB, 8 jobs, --wait-interval 1, 100 ms ticks, 1 run (with more, the
// median; the sides alternate which goes first), the quillora built beside, no older build
// (--old measures one beside it in the same run), 1000 inputs of 16 KiB for the batch without
// --wait (0: none).
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>

#include "measure.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

std::string workDir;

struct Options {
  int inputs = 40;
  int sizeMiB = 1;
  int jobs = 8;
  int waitInterval = 1;
  int tickMs = 100;
  int runs = 1;
  std::string bin = QUILLORA_BIN;
  std::string old;
  int bulk = 1000;
};

Options parse(int argc, char** argv) {
  Options o;
  bench::parseOptions(argc, argv,
                      {{"--inputs", &o.inputs},
                       {"--size-mib", &o.sizeMiB},
                       {"--jobs", &o.jobs},
                       {"--wait-interval", &o.waitInterval},
                       {"--tick-ms", &o.tickMs},
                       {"--runs", &o.runs},
                       {"--bin", &o.bin},
                       {"--old", &o.old},
                       {"--bulk", &o.bulk}});
  if (o.inputs < 1 || o.sizeMiB < 1 || o.jobs < 1 || o.runs < 1 || o.waitInterval < 0 || o.bulk < 0)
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

// The connections the sandbox was asked on: its log names each request's client port.
int connections(const std::string& url) {
  const std::string command =
      "curl -sS -H 'Authorization: Bearer sandbox-key' '" + url + "/_sandbox/requests'";
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) bench::die("cannot run curl");
  std::string body;
  char buf[65536];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) body.append(buf, n);
  if (::pclose(p) != 0) bench::die("cannot read the sandbox's log");
  std::set<int> ports;
  const auto log = nlohmann::json::parse(body);
  for (const auto& e : log["data"]) ports.insert(e.value("remote_port", 0));
  return static_cast<int>(ports.size());
}

struct Side {
  bench::Measured m;
  int connections = 0;
};

// One side against a sandbox of its own, into a download folder of its own: "loop", "batch",
// "old" (the batch of the older build), or "bulk" (the batch of small inputs, without --wait).
Side side(const Options& o, const std::string& name, int run,
          const std::vector<std::string>& inputs) {
  const std::string out = workDir + "/out-" + name + "-" + std::to_string(run);
  const std::string interval = std::to_string(o.waitInterval);
  const std::string& bin = name == "old" ? o.old : o.bin;
  std::vector<std::string> argv;
  if (name == "loop") {
    argv = {"/bin/sh",
            "-c",
            "bin=$1; out=$2; interval=$3; shift 3; for f in \"$@\"; do \"$bin\" process \"$f\" "
            "--wait --wait-interval \"$interval\" --download --download-dir \"$out\" || exit 1; "
            "done",
            "sh",
            bin,
            out,
            interval};
    argv.insert(argv.end(), inputs.begin(), inputs.end());
  } else if (name == "bulk") {
    argv = {bin,          "batch",       workDir + "/bulk", "--jobs", std::to_string(o.jobs),
            "--manifest", out + ".jsonl"};
  } else {
    argv = {bin,      "batch",           workDir + "/in", "--jobs",     std::to_string(o.jobs),
            "--wait", "--wait-interval", interval,        "--download", "--download-dir",
            out};
  }
  bench::Sandbox sandbox = bench::startSandbox(QUILLORA_SANDBOX_BIN, o.tickMs);
  setenv("QUILLORA_BASE_URL", sandbox.url.c_str(), 1);
  const std::string err = workDir + "/" + name + ".err";
  Side result;
  result.m = bench::timed(argv, workDir + "/time-" + name + ".txt", "", err);
  result.connections = connections(sandbox.url);
  bench::stopSandbox(sandbox);
  if (result.m.exitCode != 0)
    bench::die(name + " failed (exit " + std::to_string(result.m.exitCode) + "):\n" +
               bench::slurp(err));
  if (name == "bulk") {
    fs::remove(out + ".jsonl");
    return result;
  }
  if (int saved = savedFiles(out); saved != static_cast<int>(inputs.size()))
    bench::die(name + " saved " + std::to_string(saved) + " files, not " +
               std::to_string(inputs.size()));
  fs::remove_all(out);
  return result;
}

void print(const std::string& name, const Side& s, const Side& loop, int inputs) {
  const auto& m = s.m;
  std::printf("| %-34s | %7.2f | %6.3f | %7.2f | %13.1f | %7.1f | %11.2f |\n", name.c_str(), m.wall,
              m.wall / loop.m.wall, m.cpu(), m.cpu() / inputs * 1000, m.maxRssKiB / 1024.0,
              static_cast<double>(s.connections) / inputs);
}

// The run with the median wall time.
Side median(std::vector<Side> v) {
  std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.m.wall < b.m.wall; });
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  if (access(bench::kTimeBin, X_OK) != 0)
    bench::die(std::string(bench::kTimeBin) + " is missing (Debian package: time)");

  workDir = quillora::test::MakeTempDir("quillora-bench-batch-");
  bench::removeAtExit(workDir);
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
  std::vector<std::string> names = {"loop", "batch"};
  if (!o.old.empty()) names.push_back("old");
  std::map<std::string, std::vector<Side>> sides;
  for (int run = 0; run < o.runs; ++run) {
    // Each run starts with another side.
    for (std::size_t k = 0; k < names.size(); ++k) {
      const std::string& name = names[(k + run) % names.size()];
      sides[name].push_back(side(o, name, run, inputs));
    }
  }
  const auto loop = median(sides["loop"]);
  const auto batch = median(sides["batch"]);

  std::printf("\n| %-34s | %7s | %6s | %7s | %13s | %7s | %11s |\n", "command", "wall s", "x loop",
              "cpu s", "cpu ms/input", "RSS MiB", "conn/input");
  std::printf("|%s|%s|%s|%s|%s|%s|%s|\n", std::string(36, '-').c_str(), std::string(9, '-').c_str(),
              std::string(8, '-').c_str(), std::string(9, '-').c_str(),
              std::string(15, '-').c_str(), std::string(9, '-').c_str(),
              std::string(13, '-').c_str());
  print("loop of quillora process", loop, loop, o.inputs);
  print("quillora batch --jobs " + std::to_string(o.jobs), batch, loop, o.inputs);
  if (!o.old.empty())
    print("older build: batch --jobs " + std::to_string(o.jobs), median(sides["old"]), loop,
          o.inputs);
  std::printf("\nwall time: batch %.2f s (goal <= 1.5 at the defaults), %.3fx the loop\n",
              batch.m.wall, batch.m.wall / loop.m.wall);
  std::printf("connections opened per input: %.3f (goal <= 0.25)\n",
              static_cast<double>(batch.connections) / o.inputs);
  std::printf("cpu per input: batch %.1f ms, one process run %.1f ms (goal: batch no more)\n",
              batch.m.cpu() / o.inputs * 1000, loop.m.cpu() / o.inputs * 1000);
  std::printf("peak RSS of batch: %.1f MiB (goal <= 32)\n", batch.m.maxRssKiB / 1024.0);

  if (o.bulk == 0) return 0;
  fs::create_directories(workDir + "/bulk");
  std::vector<std::string> small;
  for (int i = 0; i < o.bulk; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/bulk/in%04d.wav", i + 1);
    small.push_back(workDir + name);
    writeInput(small.back(), 16 << 10, rng);
  }
  std::printf("\n%d inputs of 16 KiB, batch --jobs %d without --wait (sent and started):\n\n",
              o.bulk, o.jobs);
  std::printf("| %-34s | %7s | %13s | %13s | %7s | %11s |\n", "command", "wall s", "wall ms/input",
              "cpu ms/input", "RSS MiB", "conn/input");
  std::printf("|%s|%s|%s|%s|%s|%s|\n", std::string(36, '-').c_str(), std::string(9, '-').c_str(),
              std::string(15, '-').c_str(), std::string(15, '-').c_str(),
              std::string(9, '-').c_str(), std::string(13, '-').c_str());
  auto bulkRow = [&](const std::string& label, const Side& s) {
    std::printf("| %-34s | %7.2f | %13.2f | %13.2f | %7.1f | %11.3f |\n", label.c_str(), s.m.wall,
                s.m.wall / o.bulk * 1000, s.m.cpu() / o.bulk * 1000, s.m.maxRssKiB / 1024.0,
                static_cast<double>(s.connections) / o.bulk);
  };
  Options bulk = o;
  bulkRow("quillora batch", side(bulk, "bulk", 0, small));
  if (!o.old.empty()) {
    bulk.bin = o.old;
    bulkRow("older build: batch", side(bulk, "bulk", 1, small));
  }
  return 0;
}
