// Answer benchmark: `quillora list --json` of one large generated answer beside
// `curl -s URL | jq .` fetching the same bytes from the same local server, for CPU time and peak
// RSS (from /usr/bin/time -v; for the pipeline its largest process, jq). A last row sends a gzip
// answer that inflates to a gigabyte of white space: quillora must refuse it quickly and in little
// memory.
//
//   bench_answers [--items N] [--runs N] [--bomb-mib N] [--dir DIR] [--bin PATH]
//
// Defaults: 100000 productions (about 28 MB), 3 runs, a bomb of 1024 MiB (0 skips it),
// DIR $TMPDIR or /tmp, PATH the quillora built beside (another one, to compare builds).
// `bench_answers --serve ANSWER BOMB` is the server alone (it prints its port).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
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
// /bomb/ gets the gzip file with Content-Encoding: gzip, every other one the answer.

bool sendAll(int fd, const char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::send(fd, data + done, size - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void handle(int fd, const std::string& answer, const std::string& bomb) {
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0 || head.size() > 65536) return;
    head.append(buf, static_cast<std::size_t>(n));
  }
  auto sp = head.find(' ');
  const bool isBomb = head.compare(sp + 1, 6, "/bomb/") == 0;
  const std::string& body = isBomb ? bomb : answer;
  std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
  if (isBomb) reply += "Content-Encoding: gzip\r\n";
  reply += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  if (sendAll(fd, reply.data(), reply.size())) (void)sendAll(fd, body.data(), body.size());
}

int serve(const std::string& answerPath, const std::string& bombPath) {
#ifdef __linux__
  prctl(PR_SET_PDEATHSIG, SIGTERM);
#endif
  signal(SIGPIPE, SIG_IGN);
  const std::string answer = bench::slurp(answerPath);
  const std::string bomb = bench::slurp(bombPath);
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
    handle(fd, answer, bomb);
    ::close(fd);
  }
}

// ---------------------------------------------------------------------------------------------
// Driver

std::string workDir;
pid_t serverPid = -1;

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

int startServer(const std::string& self, const std::string& answer, const std::string& bomb) {
  int out[2];
  if (pipe(out) != 0) bench::die("pipe");
  serverPid = fork();
  if (serverPid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    execl(self.c_str(), self.c_str(), "--serve", answer.c_str(), bomb.c_str(),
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
  int n = std::snprintf(buf, sizeof buf, format, args...);
  return std::string(buf, static_cast<std::size_t>(std::max(0, n)));
}

// A list answer as the service sends it for `list --limit N`: minimal production records.
std::string listAnswer(int items) {
  std::string out = R"({"status_code":200,"data":[)";
  char uuid[23];
  for (int i = 0; i < items; ++i) {
    std::snprintf(uuid, sizeof uuid, "Pr%020d", i);
    if (i > 0) out += ',';
    out += str(R"({"uuid":"%s","status":%d,)", uuid, i % 4 == 1 ? 2 : 3);
    out += str(R"("status_page":"https://quillora.com/engine/status/%s/",)", uuid);
    out += str(R"("is_multitrack":%s,"metadata":{"title":"Ep %d <live>"},)",
               i % 3 == 0 ? "true" : "false", i);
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
  std::fputs(R"({"status_code":200,"data":)", gz);
  for (std::uint64_t i = 0; i < mib; ++i) std::fwrite(block.data(), 1, block.size(), gz);
  if (pclose(gz) != 0) bench::die("gzip failed");
}

struct Row {
  std::string name;
  std::vector<std::string> argv;
  int wantExit = 0;
  std::vector<bench::Measured> runs;
};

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

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--serve") return serve(argv[2], argv[3]);

  int items = 100000, runs = 3;
  std::uint64_t bombMiB = 1024;
  std::string bin = QUILLORA_BIN;
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc)
      bench::die(
          "usage: bench_answers [--items N] [--runs N] [--bomb-mib N] [--dir DIR] [--bin PATH]");
    std::string v = argv[++i];
    if (a == "--items") {
      items = std::max(1, std::atoi(v.c_str()));
    } else if (a == "--runs") {
      runs = std::max(1, std::atoi(v.c_str()));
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

  const std::string answerPath = work + "/answer.json", bombPath = work + "/bomb.gz";
  const std::string answer = listAnswer(items);
  {
    std::FILE* f = std::fopen(answerPath.c_str(), "wb");
    if (f == nullptr || std::fwrite(answer.data(), 1, answer.size(), f) != answer.size() ||
        std::fclose(f) != 0)
      bench::die("cannot write " + answerPath);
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
      "http://127.0.0.1:" + std::to_string(startServer(self, answerPath, bombPath));
  for (const char* name :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    unsetenv(name);
  setenv("HOME", (work + "/home").c_str(), 1);
  setenv("QUILLORA_API_KEY", "bench-key", 1);
  setenv("NO_COLOR", "1", 1);

  Row jq{"curl -s URL | jq .",
         {"sh", "-c", "curl -sS \"$1\" | jq .", "sh", base + "/api/productions.json"},
         0,
         {}};
  Row quillora{
      "quillora list --json",
      {"env", "QUILLORA_BASE_URL=" + base, bin, "list", "--json", "--limit", std::to_string(items)},
      0,
      {}};
  for (int i = 0; i < runs; ++i) {
    std::printf("run %d of %d\n", i + 1, runs);
    std::fflush(stdout);
    // Alternate which goes first, so neither always meets a warmer cache.
    if (i % 2 == 0) {
      runRow(jq, work);
      runRow(quillora, work);
    } else {
      runRow(quillora, work);
      runRow(jq, work);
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
  std::printf("\n%d productions, %.1f MB answer, median of %d runs (RSS: the largest)\n\n", items,
              answer.size() / 1e6, runs);
  std::printf("| %-36s | %8s | %8s | %6s | %8s | %8s |\n", "command", "wall s", "cpu s", "x jq",
              "RSS MiB", "RSS/byte");
  std::printf("|%s|%s|%s|%s|%s|%s|\n", std::string(38, '-').c_str(), std::string(10, '-').c_str(),
              std::string(10, '-').c_str(), std::string(8, '-').c_str(),
              std::string(10, '-').c_str(), std::string(10, '-').c_str());
  for (const Row* r : {&jq, &quillora}) {
    std::printf("| %-36s | %8.3f | %8.3f | %6.2f | %8.1f | %8.2f |\n", r->name.c_str(),
                median(*r, wall), median(*r, cpu), median(*r, cpu) / median(jq, cpu),
                rss(*r) / (1 << 20), rss(*r) / answer.size());
  }

  if (bombMiB > 0) {
    Row bomb{"quillora list, gzip bomb of " + std::to_string(bombMiB) + " MiB",
             {"env", "QUILLORA_BASE_URL=" + base + "/bomb", bin, "list"},
             1,
             {}};
    runRow(bomb, work);
    std::printf("| %-36s | %8.3f | %8.3f | %6s | %8.1f | %8s |\n", bomb.name.c_str(),
                bomb.runs[0].wall, bomb.runs[0].cpu(), "", rss(bomb) / (1 << 20), "");
    std::string err = bench::slurp(work + "/stderr.txt");
    std::printf("\nthe last row is one run; it ends with: %s", err.c_str());
  }
  cleanUp();
}
