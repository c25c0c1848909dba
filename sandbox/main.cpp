// quillora-sandbox: a local simulator of the service for the demo, offline scripting and the
// end-to-end tests. Prints its base URL as the first line of standard output.
#include <httplib.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "journal.hpp"
#include "server.hpp"
#include "sockets.hpp"
#include "store.hpp"

namespace fs = std::filesystem;
using namespace quillora::sandbox;

namespace {

// The usage text below spells out the same key, so the two change together.
constexpr const char* kDefaultKey = "sandbox-key";

constexpr const char* kUsage =
    "Usage: quillora-sandbox [--host 127.0.0.1] [--port 0] [--data-dir DIR] [--api-key KEY]\n"
    "                        [--tick-ms N] [--faults]\n"
    "\n"
    "A local simulator of the quillora service. Prints its base URL on the first line of\n"
    "standard output and serves until SIGINT or SIGTERM.\n"
    "\n"
    "  --host HOST     address to listen on (default 127.0.0.1, loopback only)\n"
    "  --port N        port, 0 picks a free one (default 0)\n"
    "  --data-dir DIR  keep uploads and outputs in DIR (default: a fresh temporary directory,\n"
    "                  removed at exit)\n"
    "  --api-key KEY   the API key to accept (default \"sandbox-key\")\n"
    "  --tick-ms N     milliseconds per processing step (default 1000; 0: one step per read\n"
    "                  of the production)\n"
    "  --faults        allow scripted faults through /_sandbox/faults\n";

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string data_dir;
  std::string api_key = kDefaultKey;
  long tick_ms = 1000;
  bool faults = false;
};

// The whole text must be a number from 0 to max: "80x", "-1" and an empty text all fail and leave
// `out` untouched.
bool parseNumber(const std::string& text, long max, long& out) {
  long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0 || value > max) {
    return false;
  }
  out = value;
  return true;
}

// Returns an exit status when the process should end here (help, bad usage).
std::optional<int> parseOptions(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    bool has_value = false;
    // "--port=80" becomes the name "--port" and the value "80". Without '=' the value is taken
    // from the next argument, when the option asks for one.
    if (auto eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.resize(eq);
      has_value = true;
    }
    // Moves i past the argument it takes, so it must be called at most once per option.
    auto next = [&]() -> bool {
      if (has_value) return true;
      if (i + 1 >= argc) return false;
      value = argv[++i];
      return true;
    };
    auto fail = [&](const std::string& message) {
      std::cerr << "quillora-sandbox: " << message << "\n\n" << kUsage;
      return 2;
    };
    if (arg == "-h" || arg == "--help") {
      std::cout << kUsage;
      return 0;
    } else if (arg == "--faults" && !has_value) {
      // "--faults=x" does not match here and ends as an unknown option, since the switch takes no
      // value.
      o.faults = true;
    } else if (arg == "--host" || arg == "--data-dir" || arg == "--api-key") {
      // Empty values are refused, so an empty data_dir in main() can only mean that the option was
      // not given.
      if (!next() || value.empty()) return fail(arg + " needs a value");
      (arg == "--host" ? o.host : arg == "--data-dir" ? o.data_dir : o.api_key) = value;
    } else if (arg == "--port" || arg == "--tick-ms") {
      long n = 0;
      // The larger limit is one day in milliseconds: 24 * 3600 * 1000.
      if (!next() || !parseNumber(value, arg == "--port" ? 65535 : 86400000, n)) {
        return fail(arg + " needs a whole number" + (arg == "--port" ? " from 0 to 65535" : ""));
      }
      if (arg == "--port") {
        o.port = static_cast<int>(n);
      } else {
        o.tick_ms = n;
      }
    } else {
      return fail("unknown option " + arg);
    }
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (auto status = parseOptions(argc, argv, options)) return *status;

  // Signals are taken by one thread with sigwait, so every other thread starts with them blocked.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  bool temporary = options.data_dir.empty();
  fs::path data_dir;
  std::error_code ec;
  if (temporary) {
    fs::path pattern = fs::temp_directory_path(ec) / "quillora-sandbox-XXXXXX";
    std::string buf = pattern.string();
    if (!mkdtemp(buf.data())) {
      std::perror("quillora-sandbox: creating a temporary data directory");
      return 1;
    }
    data_dir = buf;
  } else {
    data_dir = fs::absolute(options.data_dir, ec);
    fs::create_directories(data_dir, ec);
    if (ec || !fs::is_directory(data_dir)) {
      std::cerr << "quillora-sandbox: cannot use data directory " << options.data_dir << "\n";
      return 1;
    }
  }
  auto cleanup = [&] {
    if (temporary) fs::remove_all(data_dir, ec);
  };

  httplib::Server server;
  // Each open connection holds a thread while it waits for its next request; a batch keeps one
  // per job and one for its poller, and reuses them for many requests, as the service allows.
  server.new_task_queue = [] { return new httplib::ThreadPool(64); };
  server.set_keep_alive_max_count(1000);
  // Headers and body go out as separate writes: without this the body waits for a delayed ACK.
  server.set_tcp_nodelay(true);
  server.set_read_timeout(60);
  server.set_write_timeout(60);
  server.set_payload_max_length(std::size_t{6} << 30);
  int port = options.port == 0
                 ? server.bind_to_any_port(options.host)
                 : (server.bind_to_port(options.host, options.port) ? options.port : -1);
  if (port <= 0) {
    std::cerr << "quillora-sandbox: cannot listen on " << options.host << ":" << options.port
              << "\n";
    cleanup();
    return 1;
  }
  widenBacklog(port, 128);
  std::string host =
      options.host.find(':') != std::string::npos ? "[" + options.host + "]" : options.host;
  std::string base_url = "http://" + host + ":" + std::to_string(port);

  WebhookSender webhooks;
  Store store({base_url, data_dir, std::chrono::milliseconds(options.tick_ms)},
              [&webhooks](const std::string& url, const std::string& uuid,
                          const std::string& body) { webhooks.enqueue(url, uuid, body); });
  Api api(server, store, webhooks, {options.api_key, options.faults});

  // Processing steps advance on their own only with a positive tick.
  std::mutex tick_mu;
  std::condition_variable tick_cv;
  bool stopping = false;
  std::thread ticker;
  if (options.tick_ms > 0) {
    ticker = std::thread([&] {
      std::unique_lock lock(tick_mu);
      while (!stopping) {
        lock.unlock();
        auto next = store.advanceDue();
        lock.lock();
        auto cap = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
        tick_cv.wait_until(lock, next && *next < cap ? *next : cap);
      }
    });
  }

  std::atomic<bool> signalled{false};
  std::atomic<bool> listen_done{false};
  std::thread signals([&] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    if (listen_done) return;
    signalled = true;
    api.shutdown();
    // stop() is ignored until the server runs, so a signal that arrives early waits for it.
    while (!server.is_running() && !listen_done) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    server.stop();
  });

  // Standard error first: once the URL line is read, the note about the key is there too.
  std::cerr << "quillora-sandbox: serving " << base_url << " (API key \"" << options.api_key
            << "\", data in " << data_dir.string() << (options.faults ? ", faults on" : "") << ")"
            << std::endl;
  std::cout << base_url << std::endl;

  bool served = server.listen_after_bind();

  listen_done = true;
  if (!signalled) pthread_kill(signals.native_handle(), SIGTERM);
  signals.join();
  {
    std::lock_guard lock(tick_mu);
    stopping = true;
  }
  tick_cv.notify_all();
  if (ticker.joinable()) ticker.join();
  webhooks.stop();
  cleanup();
  std::cerr << "quillora-sandbox: stopped\n";
  return served || signalled ? 0 : 1;
}
