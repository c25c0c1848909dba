// Local HTTP servers for integration tests: a scripted cpp-httplib server on 127.0.0.1 and a raw
// socket server that shows exactly what arrived on the wire. Both pick a free port and stop by
// themselves when they go out of scope.
#pragma once

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "io.hpp"

namespace quillora::testing {

// A request as the server saw it.
struct SeenRequest {
  std::string method;
  std::string path;
  httplib::Headers headers;
  std::string body;
  int status = 0;

  bool has(const std::string& header) const { return headers.count(header) > 0; }
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// cpp-httplib on 127.0.0.1, port 0. Routes are set up in the constructor's callback, before the
// server starts; every completed request is recorded.
class TestServer {
 public:
  using Setup = std::function<void(httplib::Server&)>;

  explicit TestServer(const Setup& setup = {}) {
    // A request counts as in flight from its routing until it has been logged, so requests()
    // can wait for the ones whose answer the client already has.
    http_.set_pre_routing_handler([this](const httplib::Request&, httplib::Response&) {
      std::lock_guard lock(mu_);
      ++inFlight_;
      return httplib::Server::HandlerResponse::Unhandled;
    });
    http_.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        seen_.push_back(SeenRequest{req.method, req.path, req.headers, req.body, res.status});
        if (inFlight_ > 0) --inFlight_;
      }
      cv_.notify_all();
    });
    if (setup) setup(http_);
    port_ = http_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { http_.listen_after_bind(); });
    while (!http_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  ~TestServer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    http_.stop();
    thread_.join();
  }

  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The completed requests, after waiting (up to two seconds) for those still being answered.
  std::vector<SeenRequest> requests() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(2), [this] { return inFlight_ == 0; });
    return seen_;
  }

  // For handlers that must stall: returns when the server shuts down or after `max`.
  void hold(std::chrono::milliseconds max) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, max, [this] { return stopping_; });
  }

 private:
  httplib::Server http_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  int inFlight_ = 0;
  std::vector<SeenRequest> seen_;
};

// A server on a plain socket, for checking bytes on the wire: it reads the request head, then
// exactly Content-Length body bytes (noting whether more arrived), and answers with a fixed
// response, or with scripted pieces sent after pauses (answers that trickle, stop or break off);
// then it closes the connection. With readBody off it reads the head and then nothing more until
// it is destroyed (a peer that stopped reading).
class RawServer {
 public:
  struct Captured {
    std::string head;          // request line and headers
    std::string body;          // what arrived of the declared body
    std::size_t declared = 0;  // the Content-Length value
    bool extra = false;        // bytes arrived beyond the declared length
  };
  // A pause, then bytes to send.
  struct Step {
    std::chrono::milliseconds pause{0};
    std::string bytes;
  };

  explicit RawServer(std::string response, bool readBody = true)
      : RawServer(std::vector<Step>{{std::chrono::milliseconds(0), std::move(response)}},
                  readBody) {}
  explicit RawServer(std::vector<Step> steps, bool readBody = true)
      : steps_(std::move(steps)), readBody_(readBody) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 8);
    thread_ = std::thread([this] { serve(); });
  }

  ~RawServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Connections accepted so far, waiting up to `wait` for at least `atLeast` of them (accepting
  // lags behind a client that already gave up).
  int connections(int atLeast = 1,
                  std::chrono::milliseconds wait = std::chrono::milliseconds(300)) const {
    auto until = std::chrono::steady_clock::now() + wait;
    while (connections_ < atLeast && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return connections_;
  }
  // What arrived, after waiting (up to two seconds) until every accepted connection was read.
  std::vector<Captured> captured() const {
    for (int i = 0; i < 100; ++i) {
      {
        std::lock_guard lock(mu_);
        if (captured_.size() >= static_cast<std::size_t>(connections_)) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::lock_guard lock(mu_);
    return captured_;
  }

 private:
  // Waits up to `ms` for the descriptor to become readable; false on stop or timeout.
  bool readable(int fd, int ms) {
    for (int waited = 0; waited < ms && !stop_; waited += 20) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }

  void serve() {
    while (!stop_) {
      if (!readable(fd_, 50)) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      ++connections_;
      handle(c);
      ::close(c);
    }
  }

  void handle(int c) {
    Captured cap;
    std::string data;
    char buf[65536];
    std::size_t headEnd = std::string::npos;
    while (headEnd == std::string::npos) {
      if (!readable(c, 5000)) return;
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      data.append(buf, static_cast<std::size_t>(n));
      headEnd = data.find("\r\n\r\n");
    }
    cap.head = data.substr(0, headEnd + 2);
    std::string lower = cap.head;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    if (auto p = lower.find("\r\ncontent-length:"); p != std::string::npos) {
      cap.declared = std::stoull(lower.substr(p + 17));
    }
    if (!readBody_) {
      {
        std::lock_guard lock(mu_);
        captured_.push_back(cap);
      }
      while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return;
    }
    std::string body = data.substr(headEnd + 4);
    while (body.size() < cap.declared && readable(c, 5000)) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      body.append(buf, static_cast<std::size_t>(n));
    }
    if (body.size() > cap.declared) {
      cap.extra = true;
      body.resize(cap.declared);
    } else if (readable(c, 200)) {
      cap.extra = ::recv(c, buf, sizeof buf, MSG_DONTWAIT) > 0;
    }
    cap.body = std::move(body);
    {
      std::lock_guard lock(mu_);
      captured_.push_back(cap);
    }
    for (const Step& step : steps_) {
      for (auto waited = std::chrono::milliseconds(0); waited < step.pause && !stop_;
           waited += std::chrono::milliseconds(10)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (stop_) return;
#ifdef MSG_NOSIGNAL
      ssize_t sent = ::send(c, step.bytes.data(), step.bytes.size(), MSG_NOSIGNAL);
#else
      ssize_t sent = ::send(c, step.bytes.data(), step.bytes.size(), 0);
#endif
      if (sent < 0) return;  // the client is gone
    }
  }

  std::vector<Step> steps_;
  bool readBody_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<Captured> captured_;
};

// A complete HTTP/1.1 response with Connection: close, for RawServer.
inline std::string rawResponse(int status, const std::string& reason, const std::string& body,
                               const std::string& contentType = "application/json") {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: " + contentType +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
         body;
}

// A clock whose sleeps return at once: they are recorded and move the time forward.
class FakeClock : public Clock {
 public:
  TimePoint now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void sleep(std::chrono::milliseconds d) override {
    std::lock_guard lock(mu_);
    sleeps_.push_back(d);
    now_ += d;
  }
  void advance(std::chrono::milliseconds d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }
  std::vector<std::chrono::milliseconds> sleeps() const {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 private:
  mutable std::mutex mu_;
  TimePoint now_{std::chrono::seconds(1700000000)};
  std::vector<std::chrono::milliseconds> sleeps_;
};

}  // namespace quillora::testing
