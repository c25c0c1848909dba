// Answer benchmark: `quillora list --json` and `--jq` programs over one large generated answer
// beside `curl -s URL | jq` with the same programs fetching the same bytes from the same local
// server, for CPU time and peak RSS (from /usr/bin/time -v; for the pipeline its largest
// process, jq). Then the cost of --jq on a 10-item answer beside `list --json` (CPU time from
// wait4, median of many runs). A last row sends a gzip answer that inflates to a gigabyte of
// white space: quillora must refuse it quickly and in little memory.
//
//   bench_answers [--items N] [--runs N] [--small-runs N] [--bomb-mib N] [--dir DIR]
//                 [--bin PATH]
//
// Defaults: 100000 productions (about 28 MB), 3 runs, 41 runs on the small answer, a bomb of
// 1024 MiB (0 skips it), DIR $TMPDIR or /tmp, PATH the quillora built beside (another one, to
// compare builds). `bench_answers --serve ANSWER BOMB SMALL` is the server alone (it prints its
// port).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "measure.hpp"
#include "support/temp_dir.hpp"
#ifdef __linux__
#include <sys/prctl.h>
#endif

namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// Server: one connection at a time, "Connection: close" on every answer. Any target under
// /bomb/ gets the gzip file with Content-Encoding: gzip, any under /small/ the small answer,
// every other one the large answer.

bool sendAll(int fd, const char* data, std::size_t size) {
  // Counts the bytes the kernel has accepted so far. One send may take only part of a large body,
  // so the loop resumes at data + done until everything is out.
  std::size_t done = 0;
  while (done < size) {
    // MSG_NOSIGNAL turns a client that has hung up into an error return instead of a SIGPIPE. The
    // bomb row relies on this, as its client may leave before the whole body is sent.
    ssize_t n = ::send(fd, data + done, size - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void handle(int fd, const std::string& answer, const std::string& bomb, const std::string& small) {
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0 || head.size() > 65536) return;
    head.append(buf, static_cast<std::size_t>(n));
  }
  auto sp = head.find(' ');
  const bool isBomb = head.compare(sp + 1, 6, "/bomb/") == 0;
  const bool isSmall = head.compare(sp + 1, 7, "/small/") == 0;
  const std::string& body = isBomb ? bomb : isSmall ? small : answer;
  std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
  if (isBomb) reply += "Content-Encoding: gzip\r\n";
  reply += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  if (sendAll(fd, reply.data(), reply.size())) (void)sendAll(fd, body.data(), body.size());
}

int serve(const std::string& answerPath, const std::string& bombPath,
          const std::string& smallPath) {
#ifdef __linux__
  prctl(PR_SET_PDEATHSIG, SIGTERM);
#endif
  signal(SIGPIPE, SIG_IGN);
  const std::string answer = bench::slurp(answerPath);
  const std::string bomb = bench::slurp(bombPath);
  const std::string small = bench::slurp(smallPath);
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (lfd < 0 || ::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(lfd, 16) != 0 || ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    bench::die(std::string("server: ") + std::strerror(errno));
  std::printf("%d\n", ntohs(addr.sin_port));
  std::fflush(stdout);
  while (true) {
    int fd = ::accept(lfd, nullptr, nullptr);
    if (fd < 0) {
      if (errno == EINTR) continue;
      bench::die(std::string("accept: ") + std::strerror(errno));
    }
    handle(fd, answer, bomb, small);
    ::close(fd);
  }
}

// ---------------------------------------------------------------------------------------------
// Driver

std::string workDir;
pid_t serverPid = -1;

// Runs at the end of main and again through atexit, which also covers bench::die. Each part resets
// its variable, so the second call finds nothing to do.
void cleanUp() {
  if (serverPid > 0) {
    kill(serverPid, SIGTERM);
    waitpid(serverPid, nullptr, 0);
    serverPid = -1;
  }
  if (!workDir.empty()) {
    std::error_code ec;
    fs::remove_all(workDir, ec);
    workDir.clear();
  }
}

int startServer(const std::string& self, const std::string& answer, const std::string& bomb,
                const std::string& small) {
  int out[2];
  if (pipe(out) != 0) bench::die("pipe");
  serverPid = fork();
  if (serverPid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    execl(self.c_str(), self.c_str(), "--serve", answer.c_str(), bomb.c_str(), small.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  close(out[0]);
  int port = std::atoi(line.c_str());
  if (port <= 0) bench::die("the server did not start");
  return port;
}

// printf into a std::string.
template <class... A>
std::string str(const char* format, A... args) {
  char buf[512];
  // snprintf returns the full length even when it had to cut the text, so a formatted piece must
  // stay below 512 bytes. A negative result, an encoding error, becomes an empty string.
  int n = std::snprintf(buf, sizeof buf, format, args...);
  return std::string(buf, static_cast<std::size_t>(std::max(0, n)));
}

// A list answer as the service sends it for `list --limit N`: minimal production records.
std::string listAnswer(int items) {
  std::string out = R"({"status_code":200,"data":[)";
  // "Pr", twenty digits and the terminating null make exactly 23 bytes.
  char uuid[23];
  for (int i = 0; i < items; ++i) {
    std::snprintf(uuid, sizeof uuid, "Pr%020d", i);
    if (i > 0) out += ',';
    out += str(R"({"uuid":"%s","status":%d,)", uuid, i % 4 == 1 ? 2 : 3);
    out += str(R"("status_page":"https://quillora.com/engine/status/%s/",)", uuid);
    out += str(R"("is_multitrack":%s,"metadata":{"title":"Ep %d <live>"},)",
               i % 3 == 0 ? "true" : "false", i);
    // The remainders keep every field in its range while varying the records: i = 59 gives month
    // 12, day 4 and minute 59.
    out += str(R"("input_file":"ep%06d.wav","creation_time":"2026-%02d-%02dT10:%02d:00Z",)", i,
               1 + i % 12, 1 + i % 28, i % 60);
    out += str(R"("change_time":"2026-12-%02dT11:%02d:30Z"})", 1 + i % 28, i % 60);
  }
  out += "]}";
  return out;
}

// White space, gzip-compressed by the gzip program (about 1 MB per GiB).
void writeBomb(const std::string& path, std::uint64_t mib) {
  std::FILE* gz = popen(("gzip -9 -c > '" + path + "'").c_str(), "w");
  if (gz == nullptr) bench::die("cannot run gzip");
  const std::string block(1 << 20, ' ');
  // The object is opened but never gets a value or a closing brace, so a reader meets only white
  // space after "data": until the input ends.
  std::fputs(R"({"status_code":200,"data":)", gz);
  for (std::uint64_t i = 0; i < mib; ++i) std::fwrite(block.data(), 1, block.size(), gz);
  // pclose waits for gzip, so the file is complete on return, and it hands back the exit status.
  if (pclose(gz) != 0) bench::die("gzip failed");
}

// One line of the result table: the command, the exit code that counts as success for it, and the
// measurements runRow appends.
struct Row {
  std::string name;
  std::vector<std::string> argv;
  int wantExit = 0;
  std::vector<bench::Measured> runs;
};

// Overwrites the same stdout, stderr and report files on each run, so afterwards they hold the
// latest run only; main reads the bomb's message from there.
void runRow(Row& row, const std::string& work) {
  const std::string outPath = work + "/stdout.txt", errPath = work + "/stderr.txt";
  auto m = bench::timed(row.argv, work + "/time.txt", outPath, errPath);
  if (m.exitCode != row.wantExit)
    bench::die(row.name + " exited with " + std::to_string(m.exitCode) + ":\n" +
               bench::slurp(errPath));
  // A quick run that printed nothing would flatter the figures.
  if (row.wantExit == 0 && fs::file_size(outPath) < 1000) bench::die(row.name + " printed nothing");
  row.runs.push_back(m);
}

// CPU time in milliseconds of one run (wait4: finer than time -v's hundredths), which must
// exit 0.
double cpuMsOf(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0)
    bench::die("cannot start " + argv[0]);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) bench::die(argv.back() + " failed");
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--serve") return serve(argv[2], argv[3], argv[4]);

  int items = 100000, runs = 3, smallRuns = 41;
  std::uint64_t bombMiB = 1024;
  std::string bin = QUILLORA_BIN;
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc)
      bench::die(
          "usage: bench_answers [--items N] [--runs N] [--small-runs N] [--bomb-mib N] [--dir DIR] "
          "[--bin PATH]");
    std::string v = argv[++i];
    if (a == "--items") {
      items = std::max(1, std::atoi(v.c_str()));
    } else if (a == "--runs") {
      runs = std::max(1, std::atoi(v.c_str()));
    } else if (a == "--small-runs") {
      smallRuns = std::max(1, std::atoi(v.c_str()));
    } else if (a == "--bomb-mib") {
      bombMiB = std::strtoull(v.c_str(), nullptr, 10);
    } else if (a == "--dir") {
      dir = v;
    } else if (a == "--bin") {
      bin = fs::absolute(v).string();
    } else {
      bench::die("unknown option " + a);
    }
  }
  if (access(bench::kTimeBin, X_OK) != 0)
    bench::die(std::string(bench::kTimeBin) + " is missing (Debian package: time)");

  const std::string work = quillora::test::MakeTempDir("quillora-bench-", dir);
  workDir = work;
  std::atexit(cleanUp);
  fs::create_directories(work + "/home");

  const std::string answerPath = work + "/answer.json", bombPath = work + "/bomb.gz",
                    smallPath = work + "/small.json";
  const std::string answer = listAnswer(items);
  for (const auto& [path, text] : {std::pair(answerPath, answer), {smallPath, listAnswer(10)}}) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || std::fwrite(text.data(), 1, text.size(), f) != text.size() ||
        std::fclose(f) != 0)
      bench::die("cannot write " + path);
  }
  if (bombMiB > 0) {
    std::printf("compressing %llu MiB of white space\n", static_cast<unsigned long long>(bombMiB));
    std::fflush(stdout);
    writeBomb(bombPath, bombMiB);
  } else {
    std::fclose(std::fopen(bombPath.c_str(), "wb"));
  }

  const std::string self = fs::canonical("/proc/self/exe").string();
  const std::string base =
      "http://127.0.0.1:" + std::to_string(startServer(self, answerPath, bombPath, smallPath));
  for (const char* name :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    unsetenv(name);
  setenv("HOME", (work + "/home").c_str(), 1);
  setenv("QUILLORA_API_KEY", "bench-key", 1);
  setenv("NO_COLOR", "1", 1);

  const std::string url = base + "/api/productions.json", limit = std::to_string(items);
  auto curlJq = [&](const std::string& program) {
    return Row{"curl -s URL | jq '" + program + "'",
               {"sh", "-c", "curl -sS \"$1\" | jq \"$2\"", "sh", url, program},
               0,
               {}};
  };
  auto list = [&](const std::string& name, std::vector<std::string> args) {
    std::vector<std::string> argv = {"env", "QUILLORA_BASE_URL=" + base, bin, "list", "--limit",
                                     limit};
    argv.insert(argv.end(), args.begin(), args.end());
    return Row{name, argv, 0, {}};
  };
  // Pairs of the same work: each quillora row beside the curl | jq row before it.
  std::vector<Row> rows = {
      curlJq("."),
      list("quillora list --json", {"--json"}),
      curlJq(".data[].uuid"),
      list("quillora list --jq '.[].uuid'", {"--jq", ".[].uuid"}),
      curlJq(".data[] | select(.status == 3) | .uuid"),
      list("quillora list --jq '.[] | select(...)'",
           {"--jq", ".[] | select(.status == 3) | .uuid"}),
  };
  for (int i = 0; i < runs; ++i) {
    std::printf("run %d of %d\n", i + 1, runs);
    std::fflush(stdout);
    // Alternate which of a pair goes first, so neither always meets a warmer cache.
    for (std::size_t r = 0; r < rows.size(); r += 2) {
      runRow(rows[r + i % 2], work);
      runRow(rows[r + 1 - i % 2], work);
    }
  }

  auto median = [](const Row& r, double (*field)(const bench::Measured&)) {
    std::vector<double> v;
    for (auto& m : r.runs) v.push_back(field(m));
    return bench::median(v);
  };
  auto wall = [](const bench::Measured& m) { return m.wall; };
  auto cpu = [](const bench::Measured& m) { return m.cpu(); };
  auto rss = [](const Row& r) {
    long most = 0;
    for (auto& m : r.runs) most = std::max(most, m.maxRssKiB);
    return most * 1024.0;
  };
  std::printf(
      "\n%d productions, %.1f MB answer, median of %d runs (RSS: the largest; x: beside "
      "the curl | jq row above)\n\n",
      items, answer.size() / 1e6, runs);
  std::printf("| %-56s | %8s | %8s | %6s | %8s | %6s | %6s | %8s |\n", "command", "wall s", "cpu s",
              "x cpu", "RSS MiB", "x RSS", "x wall", "RSS/byte");
  std::printf(
      "|%s|%s|%s|%s|%s|%s|%s|%s|\n", std::string(58, '-').c_str(), std::string(10, '-').c_str(),
      std::string(10, '-').c_str(), std::string(8, '-').c_str(), std::string(10, '-').c_str(),
      std::string(8, '-').c_str(), std::string(8, '-').c_str(), std::string(10, '-').c_str());
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const Row& row = rows[r];
    const Row& ref = rows[r - r % 2];
    std::printf("| %-56s | %8.3f | %8.3f | %6.2f | %8.1f | %6.2f | %6.2f | %8.2f |\n",
                row.name.c_str(), median(row, wall), median(row, cpu),
                median(row, cpu) / median(ref, cpu), rss(row) / (1 << 20), rss(row) / rss(ref),
                median(row, wall) / median(ref, wall), rss(row) / answer.size());
  }

  // The fixed cost of a program on a short answer: list --json beside --jq, interleaved.
  const std::vector<std::pair<std::string, std::vector<std::string>>> small = {
      {"quillora list --json", {"--json"}},
      {"quillora list --jq '.[].uuid'", {"--jq", ".[].uuid"}},
      {"quillora list --jq 'map(.uuid)'", {"--jq", "map(.uuid)"}},
  };
  std::vector<std::vector<double>> smallCpu(small.size());
  for (int i = 0; i < smallRuns; ++i) {
    for (std::size_t k = 0; k < small.size(); ++k) {
      std::vector<std::string> argv = {
          "env", "QUILLORA_BASE_URL=" + base + "/small", bin, "list", "--limit", "10"};
      argv.insert(argv.end(), small[k].second.begin(), small[k].second.end());
      smallCpu[k].push_back(cpuMsOf(argv));
    }
  }
  std::printf("\n10 productions, median CPU time of %d interleaved runs\n\n", smallRuns);
  std::printf("| %-40s | %8s | %6s |\n", "command", "cpu ms", "x json");
  std::printf("|%s|%s|%s|\n", std::string(42, '-').c_str(), std::string(10, '-').c_str(),
              std::string(8, '-').c_str());
  for (std::size_t k = 0; k < small.size(); ++k) {
    std::printf("| %-40s | %8.2f | %6.2f |\n", small[k].first.c_str(), bench::median(smallCpu[k]),
                bench::median(smallCpu[k]) / bench::median(smallCpu[0]));
  }

  if (bombMiB > 0) {
    Row bomb{"quillora list, gzip bomb of " + std::to_string(bombMiB) + " MiB",
             {"env", "QUILLORA_BASE_URL=" + base + "/bomb", bin, "list"},
             1,
             {}};
    runRow(bomb, work);
    std::printf("\n| %-56s | %8.3f | %8.3f | %8.1f |\n", bomb.name.c_str(), bomb.runs[0].wall,
                bomb.runs[0].cpu(), rss(bomb) / (1 << 20));
    std::string err = bench::slurp(work + "/stderr.txt");
    std::printf("\nthe last row is one run; it ends with: %s", err.c_str());
  }
  cleanUp();
}
