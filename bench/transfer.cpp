// Transfer benchmark: the real quillora binary beside curl, uploading and downloading the same
// file over loopback to one local server that discards uploads and serves downloads from the
// page cache, so the figures are those of the clients. Every command runs under
// /usr/bin/time -v for its CPU time and peak RSS; the runs are interleaved so a busy moment of
// the machine hits both clients alike.
//
//   bench_transfer [--size-mib N] [--runs N] [--dir DIR] [--sparse-gib N] [--pace-mibps N]
//                  [--limit-mibps N] [--bin PATH]
//
// Defaults: a 1024 MiB file, 3 runs, DIR $TMPDIR or /tmp, a 4 GiB sparse upload (0 skips it),
// no paced downloads. With --pace-mibps the downloads run once more with the sender held to
// N MiB/s, below the disk's speed, where writing back as the data arrives should hide the sync.
// With --limit-mibps quillora uploads and downloads once more with --limit-rate NM, against
// the time the size and the rate give. --bin measures another build, such as one from before a
// change.
// `bench_transfer --serve FILE [PACE]` is the server alone (it prints its port).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>

#include "measure.hpp"
#include "support/temp_dir.hpp"
#ifdef __linux__
#include <sys/prctl.h>
#endif

namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// Server: one connection at a time, "Connection: close" on every answer. It speaks just enough
// of the service's API for `process FILE` (create, upload, start) and `download UUID`.

bool sendAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void answer(int fd, int code, const std::string& json) {
  std::string head =
      "HTTP/1.1 " + std::to_string(code) + (code == 200 ? " OK" : " Error") +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(json.size()) +
      "\r\nConnection: close\r\n\r\n";
  (void)sendAll(fd, head + json);
}

// `pace` in bytes per second, 0 for as fast as the socket takes it.
void serveFile(int fd, const std::string& path, std::uint64_t pace) {
  int file = ::open(path.c_str(), O_RDONLY);
  struct stat st {};
  if (file < 0 || ::fstat(file, &st) != 0) {
    answer(fd, 500, R"({"status_code":500,"error_type":"bench","error_message":"no file"})");
    if (file >= 0) ::close(file);
    return;
  }
  std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
      "Content-Length: " +
      std::to_string(st.st_size) + "\r\nConnection: close\r\n\r\n";
  if (sendAll(fd, head)) {
    // Paced, the file goes out in small pieces, each no earlier than the rate allows.
    const off_t piece = pace > 0 ? 256 << 10 : st.st_size;
    const auto start = std::chrono::steady_clock::now();
    off_t offset = 0;
    while (offset < st.st_size) {
      ssize_t n = ::sendfile(fd, file, &offset,
                             static_cast<std::size_t>(std::min<off_t>(piece, st.st_size - offset)));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (pace > 0)
        std::this_thread::sleep_until(
            start + std::chrono::duration<double>(static_cast<double>(offset) / pace));
    }
  }
  ::close(file);
}

void handle(int fd, const std::string& file, int port, std::uint64_t pace) {
  static std::vector<char> buf(1 << 20);
  std::string head;
  std::size_t bodyStart = std::string::npos;
  while (bodyStart == std::string::npos) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) return;
    head.append(buf.data(), static_cast<std::size_t>(n));
    bodyStart = head.find("\r\n\r\n");
    if (bodyStart == std::string::npos && head.size() > 65536) return;
  }
  std::string extra = head.substr(bodyStart + 4);
  head.resize(bodyStart);
  std::map<std::string, std::string> headers;
  std::istringstream lines(head);
  std::string method, target, line;
  lines >> method >> target;
  std::getline(lines, line);
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    headers[name] = value;
  }
  if (headers.count("transfer-encoding")) {
    answer(fd, 411, R"({"status_code":411,"error_type":"bench","error_message":"length"})");
    return;
  }
  // Without this curl waits a second before sending a large body.
  if (headers["expect"] == "100-continue") (void)sendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n");
  std::uint64_t length = std::strtoull(headers["content-length"].c_str(), nullptr, 10);
  std::uint64_t got = std::min<std::uint64_t>(extra.size(), length);
  while (got < length) {
    ssize_t n =
        ::recv(fd, buf.data(),
               static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), length - got)), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a short body gets no answer: the client reports the failure
    got += static_cast<std::uint64_t>(n);
  }

  const std::string production = R"({"status_code":200,"data":{"uuid":"bench","status":)";
  // Production "paced" is the same file sent at the paced rate.
  const bool paced = target == "/api/production/paced.json" || target == "/download/paced.bin";
  if (method == "POST" && target == "/api/productions.json") {
    answer(fd, 200, production + R"(10}})");
  } else if (method == "POST" && target == "/api/production/bench/upload.json") {
    answer(fd, 200, R"({"status_code":200,"data":{"received":)" + std::to_string(got) + "}}");
  } else if (method == "POST" && target == "/api/production/bench/start.json") {
    answer(fd, 200, production + R"(1}})");
  } else if (method == "GET" &&
             (target == "/api/production/bench.json" || target == "/api/production/paced.json")) {
    answer(fd, 200,
           production +
               R"(3,"output_files":[{"format":"wav","ending":"wav","filename":)"
               R"("bench.bin","download_url":"http://127.0.0.1:)" +
               std::to_string(port) + (paced ? "/download/paced.bin" : "/download/bench.bin") +
               R"("}]}})");
  } else if (method == "GET" &&
             (target == "/download/bench.bin" || target == "/download/paced.bin")) {
    serveFile(fd, file, paced ? pace : 0);
  } else {
    answer(fd, 404, R"({"status_code":404,"error_type":"not_found","error_message":"bench"})");
  }
}

int serve(const std::string& file, std::uint64_t pace) {
#ifdef __linux__
  prctl(PR_SET_PDEATHSIG, SIGTERM);
#endif
  signal(SIGPIPE, SIG_IGN);
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (lfd < 0 || ::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(lfd, 16) != 0 || ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    bench::die(std::string("server: ") + std::strerror(errno));
  int port = ntohs(addr.sin_port);
  std::printf("%d\n", port);
  std::fflush(stdout);
  while (true) {
    int fd = ::accept(lfd, nullptr, nullptr);
    if (fd < 0) {
      if (errno == EINTR) continue;
      bench::die(std::string("accept: ") + std::strerror(errno));
    }
    handle(fd, file, port, pace);
    ::close(fd);
  }
}

// ---------------------------------------------------------------------------------------------
// Driver

// What to undo on every exit: gigabytes of test files must not outlive a failed run.
std::string workDir;
pid_t serverPid = -1;
volatile sig_atomic_t interrupted = 0;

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

// Ctrl-C reaches the measured command too; the driver stops after it and cleans up.
void onSignal(int) { interrupted = 1; }

struct Server {
  pid_t pid = -1;
  int port = 0;
};

Server startServer(const std::string& self, const std::string& file, std::uint64_t pace) {
  int out[2];
  if (pipe(out) != 0) bench::die("pipe");
  Server s;
  s.pid = fork();
  if (s.pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    execl(self.c_str(), self.c_str(), "--serve", file.c_str(), std::to_string(pace).c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  close(out[0]);
  s.port = std::atoi(line.c_str());
  if (s.port <= 0) bench::die("the server did not start");
  return s;
}

// Pseudo-random content: nothing along the way can shortcut zeros.
void writeFile(const std::string& path, std::uint64_t bytes) {
  std::vector<std::uint64_t> block((1 << 20) / sizeof(std::uint64_t));
  std::uint64_t x = 0x9E3779B97F4A7C15ULL;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) bench::die("cannot create " + path);
  for (std::uint64_t done = 0; done < bytes;) {
    for (auto& v : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      v = x;
    }
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(bytes - done, 1 << 20));
    if (std::fwrite(block.data(), 1, n, f) != n) bench::die("cannot write " + path);
    done += n;
  }
  // On disk before the first run, so no run pays for its write-back.
  if (std::fflush(f) != 0 || fsync(fileno(f)) != 0 || std::fclose(f) != 0)
    bench::die("cannot write " + path);
}

// Reads the file once so every measured run finds it in the page cache; the holes of a sparse
// file otherwise cost the first reader the zeroing of every page.
void warm(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) bench::die("cannot open " + path);
  std::vector<char> buf(1 << 20);
  while (::read(fd, buf.data(), buf.size()) > 0) {
  }
  ::close(fd);
}

struct Row {
  std::string name;
  std::vector<std::string> argv;
  std::string produced;  // a file the command must leave with the source's size, removed after
  std::vector<bench::Measured> runs;
};

void runRow(Row& row, const std::string& work, std::uint64_t expectSize) {
  std::string errPath = work + "/stderr.txt";
  // Each run starts with nothing of the previous one left to write.
  ::sync();
  auto m = bench::timed(row.argv, work + "/time.txt", "", errPath);
  if (m.exitCode != 0)
    bench::die(row.name + " exited with " + std::to_string(m.exitCode) + ":\n" +
               bench::slurp(errPath));
  if (!row.produced.empty()) {
    std::error_code ec;
    auto size = fs::file_size(row.produced, ec);
    if (ec || size != expectSize)
      bench::die(row.name + " left " + (ec ? std::string("no file") : std::to_string(size)) +
                 " instead of " + std::to_string(expectSize) + " bytes");
    fs::remove(row.produced);
  }
  row.runs.push_back(m);
  if (interrupted) bench::die("interrupted");
}

double wall(const Row& r) {
  std::vector<double> v;
  for (auto& m : r.runs) v.push_back(m.wall);
  return bench::median(v);
}

double rss(const Row& r) {
  long most = 0;
  for (auto& m : r.runs) most = std::max(most, m.maxRssKiB);
  return most / 1024.0;
}

void printRows(const std::vector<Row*>& rows, const Row& reference) {
  auto cpu = [](const Row& r) {
    std::vector<double> v;
    for (auto& m : r.runs) v.push_back(m.cpu());
    return bench::median(v);
  };
  for (const Row* r : rows) {
    std::printf("| %-34s | %8.3f | %6.2f | %8.3f | %6.2f | %8.1f |\n", r->name.c_str(), wall(*r),
                wall(*r) / wall(reference), cpu(*r), cpu(*r) / cpu(reference), rss(*r));
  }
}

void printHeader() {
  std::printf("| %-34s | %8s | %6s | %8s | %6s | %8s |\n", "command", "wall s", "x curl", "cpu s",
              "x curl", "RSS MiB");
  std::printf("|%s|%s|%s|%s|%s|%s|\n", std::string(36, '-').c_str(), std::string(10, '-').c_str(),
              std::string(8, '-').c_str(), std::string(10, '-').c_str(),
              std::string(8, '-').c_str(), std::string(10, '-').c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if ((argc == 3 || argc == 4) && std::string(argv[1]) == "--serve")
    return serve(argv[2], argc == 4 ? std::strtoull(argv[3], nullptr, 10) : 0);

  std::uint64_t sizeMiB = 1024, sparseGiB = 4, paceMiBps = 0, limitMiBps = 0;
  int runs = 3;
  std::string bin = QUILLORA_BIN;
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc)
      bench::die(
          "usage: bench_transfer [--size-mib N] [--runs N] [--dir DIR] "
          "[--sparse-gib N] [--pace-mibps N] [--limit-mibps N] [--bin PATH]");
    std::string v = argv[++i];
    if (a == "--size-mib") {
      sizeMiB = std::strtoull(v.c_str(), nullptr, 10);
    } else if (a == "--runs") {
      runs = std::max(1, std::atoi(v.c_str()));
    } else if (a == "--dir") {
      dir = v;
    } else if (a == "--sparse-gib") {
      sparseGiB = std::strtoull(v.c_str(), nullptr, 10);
    } else if (a == "--bin") {
      bin = v;
    } else if (a == "--pace-mibps") {
      paceMiBps = std::strtoull(v.c_str(), nullptr, 10);
    } else if (a == "--limit-mibps") {
      limitMiBps = std::strtoull(v.c_str(), nullptr, 10);
    } else {
      bench::die("unknown option " + a);
    }
  }
  if (access(bench::kTimeBin, X_OK) != 0)
    bench::die(std::string(bench::kTimeBin) + " is missing (Debian package: time)");
  if (sizeMiB == 0) bench::die("--size-mib must be above 0");

  const std::string work = quillora::test::MakeTempDir("quillora-bench-", dir);
  workDir = work;
  std::atexit(cleanUp);
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  const std::string file = work + "/episode.wav";
  const std::uint64_t size = sizeMiB << 20;
  fs::create_directories(work + "/home");
  fs::create_directories(work + "/out");
  std::printf("writing %llu MiB to %s\n", static_cast<unsigned long long>(sizeMiB), file.c_str());
  std::fflush(stdout);
  writeFile(file, size);
  warm(file);

  const std::string self = fs::canonical("/proc/self/exe").string();
  Server server = startServer(self, file, paceMiBps << 20);
  serverPid = server.pid;
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port);
  // Only this server, no proxy, no configuration of the user's.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                           "ALL_PROXY", "QUILLORA_DEFAULT_PRESET"})
    unsetenv(name);
  setenv("HOME", (work + "/home").c_str(), 1);
  setenv("QUILLORA_BASE_URL", base.c_str(), 1);
  setenv("QUILLORA_API_KEY", "bench-key", 1);
  setenv("NO_COLOR", "1", 1);

  const std::string uploadURL = base + "/api/production/bench/upload.json";
  const std::string curlOut = work + "/out/curl.bin";
  Row curlUp{"curl -F input_file=@FILE",
             {"curl", "-sS", "-o", "/dev/null", "-F", "input_file=@" + file, uploadURL},
             "",
             {}};
  Row quilloraUp{"quillora process FILE", {bin, "process", file}, "", {}};
  Row curlDown{
      "curl -o FILE", {"curl", "-sS", "-o", curlOut, base + "/download/bench.bin"}, curlOut, {}};
  // quillora syncs a download to disk before renaming it into place; curl does not. This row
  // shows what the same durability costs curl.
  Row curlDownSync{"curl -o FILE && sync FILE",
                   {"sh", "-c", "curl -sS -o \"$1\" \"$2\" && sync \"$1\"", "sh", curlOut,
                    base + "/download/bench.bin"},
                   curlOut,
                   {}};
  Row quilloraDown{"quillora download UUID",
                   {bin, "download", "bench", "--dir", work + "/out", "--overwrite"},
                   work + "/out/bench.bin",
                   {}};

  const std::string pace = " (" + std::to_string(paceMiBps) + " MiB/s)";
  Row curlPaced{"curl -o FILE" + pace,
                {"curl", "-sS", "-o", curlOut, base + "/download/paced.bin"},
                curlOut,
                {}};
  Row quilloraPaced{"quillora download UUID" + pace,
                    {bin, "download", "paced", "--dir", work + "/out", "--overwrite"},
                    work + "/out/bench.bin",
                    {}};

  const std::string limit = std::to_string(limitMiBps) + "M";
  Row quilloraUpLimited{"quillora process --limit-rate " + limit,
                        {bin, "process", file, "--limit-rate", limit},
                        "",
                        {}};
  Row quilloraDownLimited{
      "quillora download --limit-rate " + limit,
      {bin, "download", "bench", "--dir", work + "/out", "--overwrite", "--limit-rate", limit},
      work + "/out/bench.bin",
      {}};

  for (int i = 0; i < runs; ++i) {
    std::printf("run %d of %d\n", i + 1, runs);
    std::fflush(stdout);
    // Alternate which client goes first, so neither always meets a warmer cache.
    std::vector<Row*> order = {&curlUp, &quilloraUp, &curlDown, &curlDownSync, &quilloraDown};
    if (i % 2 == 1) order = {&quilloraUp, &curlUp, &quilloraDown, &curlDown, &curlDownSync};
    if (paceMiBps > 0) {
      if (i % 2 == 0) {
        order.insert(order.end(), {&curlPaced, &quilloraPaced});
      } else {
        order.insert(order.end(), {&quilloraPaced, &curlPaced});
      }
    }
    if (limitMiBps > 0) order.insert(order.end(), {&quilloraUpLimited, &quilloraDownLimited});
    for (Row* r : order) runRow(*r, work, r->produced.empty() ? 0 : size);
  }

  std::printf("\n%llu MiB over loopback, files in %s, median of %d runs (RSS: the largest)\n\n",
              static_cast<unsigned long long>(sizeMiB), dir.c_str(), runs);
  printHeader();
  printRows({&curlUp, &quilloraUp}, curlUp);
  printRows({&curlDown, &curlDownSync, &quilloraDown}, curlDown);
  if (paceMiBps > 0) printRows({&curlPaced, &quilloraPaced}, curlPaced);

  double most = rss(quilloraDown);
  std::printf("\nquillora download against curl -o FILE && sync FILE: %.2fx (goal: at most 1.00)\n",
              wall(quilloraDown) / wall(curlDownSync));
  if (paceMiBps > 0) {
    std::printf("quillora download against curl -o FILE, paced: %.2fx (goal: at most 1.10)\n",
                wall(quilloraPaced) / wall(curlPaced));
    most = std::max(most, rss(quilloraPaced));
  }
  std::printf("largest RSS of quillora download: %.1f MiB (goal: at most 16)\n", most);
  if (limitMiBps > 0) {
    const double expected = static_cast<double>(sizeMiB) / static_cast<double>(limitMiBps);
    std::printf("\n| %-38s | %8s | %10s | %7s | %8s |\n", "command", "wall s", "expected s",
                "off by", "RSS MiB");
    std::printf("|%s|%s|%s|%s|%s|\n", std::string(40, '-').c_str(), std::string(10, '-').c_str(),
                std::string(12, '-').c_str(), std::string(9, '-').c_str(),
                std::string(10, '-').c_str());
    for (const Row* r : {&quilloraUpLimited, &quilloraDownLimited})
      std::printf("| %-38s | %8.3f | %10.3f | %+6.1f%% | %8.1f |\n", r->name.c_str(), wall(*r),
                  expected, 100 * (wall(*r) / expected - 1), rss(*r));
    std::printf("goal: each within 5%% of the size over the rate\n");
  }

  if (sparseGiB > 0) {
    const std::string sparse = work + "/sparse.wav";
    {
      std::FILE* f = std::fopen(sparse.c_str(), "wb");
      if (f == nullptr || ftruncate(fileno(f), static_cast<off_t>(sparseGiB << 30)) != 0)
        bench::die("cannot create the sparse file");
      std::fclose(f);
    }
    warm(sparse);
    Row sparseCurl{"curl -F (sparse " + std::to_string(sparseGiB) + " GiB)",
                   {"curl", "-sS", "-o", "/dev/null", "-F", "input_file=@" + sparse, uploadURL},
                   "",
                   {}};
    Row sparseQuillora{"quillora process (sparse " + std::to_string(sparseGiB) + " GiB)",
                       {bin, "process", sparse},
                       "",
                       {}};
    runRow(sparseCurl, work, 0);
    runRow(sparseQuillora, work, 0);
    std::printf("\none run each\n\n");
    printHeader();
    printRows({&sparseCurl, &sparseQuillora}, sparseCurl);
  }

  cleanUp();
}
