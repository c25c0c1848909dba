/*
 * Provides two local servers, each running on its own thread and reached through a port the kernel
 * picks. TestServer records each request in a pre-routing hook, completes the record in the
 * logger, and lets stubs answer what the setup's handlers leave; its destructor turns unanswered
 * requests and unused stubs into test failures. RawServer handles one connection at a time: it
 * reads the request, stores what arrived, then plays the script chosen by the connection's number.
 * In both, a mutex guards the records shared with the test's thread.
 */
#include "support/test_server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace quillora::test {

bool SeenRequest::has(const std::string& name) const { return headers.count(name) > 0; }

std::string SeenRequest::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

TestServer::TestServer(const Setup& setup) {
  // A request is recorded in the order it arrived (the logger runs after the answer went out,
  // on whichever thread served it) and counts as in flight until it has been logged, so
  // requests() can wait for the ones whose answer the client already has.
  http_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    std::lock_guard lock(mu_);
    ++inFlight_;
    // The request's address links this entry to the logger call for the same request; the logger
    // erases it, since a later request may reuse the address.
    slots_[&req] = seen_.size();
    seen_.push_back(SeenRequest{req.method, req.path, req.target, req.headers, "", 0});
    return httplib::Server::HandlerResponse::Unhandled;
  });
  http_.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
    {
      std::lock_guard lock(mu_);
      // For a request without a slot this is the index the push below will fill: with three
      // entries seen, the new one lands at 3.
      std::size_t at = seen_.size();
      if (auto slot = slots_.find(&req); slot != slots_.end()) {
        at = slot->second;
        slots_.erase(slot);
        if (inFlight_ > 0) --inFlight_;
      } else {
        seen_.push_back(SeenRequest{req.method, req.path, req.target, req.headers, "", 0});
      }
      seen_[at].body = req.body;  // read after the routing started
      seen_[at].status = res.status;
    }
    cv_.notify_all();
  });
  if (setup) setup(http_);
  // Registered after the setup's handlers, so these see only what those leave.
  auto stubs = [this](const httplib::Request& req, httplib::Response& res) { fromStubs(req, res); };
  http_.Get(".*", stubs);
  http_.Post(".*", stubs);
  http_.Put(".*", stubs);
  http_.Patch(".*", stubs);
  http_.Delete(".*", stubs);
  http_.Options(".*", stubs);
  // Binding before the thread starts makes the port known by the time the constructor returns.
  port_ = http_.bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { http_.listen_after_bind(); });
  while (!http_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TestServer::~TestServer() {
  {
    std::lock_guard lock(mu_);
    // Set and announced before stop(), because a handler waiting in hold() would otherwise delay
    // the join until its time ran out.
    stopping_ = true;
  }
  cv_.notify_all();
  http_.stop();
  thread_.join();
  // The serving threads have ended by now, so the lists are read without the lock.
  for (const auto& request : unmatched_)
    ADD_FAILURE() << "the test server had nothing to answer " << request;
  for (const auto& [key, stub] : stubs_)
    if (!stub.used) ADD_FAILURE() << "the test server's stub " << key << " was never requested";
}

void TestServer::ok(const std::string& method, const std::string& path, const std::string& data) {
  // The data is pasted in as raw JSON, so a string value must bring its own quotes: [1] gives
  // {"status_code":200,"data":[1]}.
  answer(method, path, 200, R"({"status_code":200,"data":)" + data + "}");
}

void TestServer::answer(const std::string& method, const std::string& path, int status,
                        const std::string& body) {
  std::lock_guard lock(mu_);
  // Answering the same key again replaces the stub and clears its used flag, so the new one must
  // be requested too.
  stubs_[method + " " + path] = Stub{status, body, false};
}

void TestServer::fromStubs(const httplib::Request& req, httplib::Response& res) {
  std::lock_guard lock(mu_);
  // The target with its query is tried first, so a stub for "GET /a?x=1" wins over one for "GET
  // /a".
  auto it = stubs_.find(req.method + " " + req.target);
  if (it == stubs_.end()) it = stubs_.find(req.method + " " + req.path);
  if (it == stubs_.end()) {
    unmatched_.push_back(req.method + " " + req.target);
    res.status = 404;
    res.set_content(R"({"status_code":404,"error_type":"not_found","error_message":"no route"})",
                    "application/json");
    return;
  }
  it->second.used = true;
  res.status = it->second.status;
  res.set_content(it->second.body, "application/json");
}

std::vector<SeenRequest> TestServer::requests() {
  std::unique_lock lock(mu_);
  // A timeout is not an error: requests still unfinished are returned with an empty body and
  // status 0.
  cv_.wait_for(lock, std::chrono::seconds(2), [this] { return inFlight_ == 0; });
  return seen_;
}

void TestServer::hold(std::chrono::milliseconds max) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, max, [this] { return stopping_; });
}

RawServer::RawServer(std::string response, bool readBody)
    : RawServer(std::vector<Step>{{std::chrono::milliseconds(0), std::move(response)}}, readBody) {}

RawServer::RawServer(const std::vector<Reply>& replies) : readBody_(true) {
  for (const Reply& r : replies) {
    // Each reply becomes a script of a single step without a pause.
    scripts_.push_back({{{std::chrono::milliseconds(0), r.bytes}}, r.reset});
  }
  start();
}

RawServer::RawServer(std::vector<Step> steps, bool readBody)
    : scripts_{{std::move(steps), false}}, readBody_(readBody) {
  start();
}

void RawServer::start() {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Zeroed, so the port is 0 and the kernel chooses a free one, which getsockname reads back
  // below.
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

RawServer::~RawServer() {
  stop_ = true;
  // The thread polls the listening socket, so it has to end before that descriptor is closed.
  thread_.join();
  ::close(fd_);
}

int RawServer::connections(int atLeast, std::chrono::milliseconds wait) const {
  auto until = std::chrono::steady_clock::now() + wait;
  while (connections_ < atLeast && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return connections_;
}

std::vector<RawServer::Captured> RawServer::captured() const {
  for (int i = 0; i < 100; ++i) {
    {
      std::lock_guard lock(mu_);
      // connections_ rises at accept but a capture is stored only after reading, so the two differ
      // while a request is arriving. A connection that breaks off before its head is complete
      // never gets a capture, and the wait then runs its full length.
      if (captured_.size() >= static_cast<std::size_t>(connections_)) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::lock_guard lock(mu_);
  return captured_;
}

// Waits up to `ms` for the descriptor to become readable; false on stop or timeout.
bool RawServer::readable(int fd, int ms) {
  // Polls in slices of 20 ms so that a stop is noticed soon, even within a wait of 5000.
  for (int waited = 0; waited < ms && !stop_; waited += 20) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) > 0) return true;
  }
  return false;
}

void RawServer::serve() {
  while (!stop_) {
    if (!readable(fd_, 50)) continue;
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) continue;
    // Counts the connection before it is read and passes on its zero-based number.
    handle(c, connections_++);
    ::close(c);
  }
}

void RawServer::handle(int c, int index) {
  Captured cap;
  std::string data;
  char buf[65536];
  std::size_t headEnd = std::string::npos;
  while (headEnd == std::string::npos) {
    if (!readable(c, 5000)) return;
    ssize_t n = ::recv(c, buf, sizeof buf, 0);
    if (n <= 0) return;
    data.append(buf, static_cast<std::size_t>(n));
    // Searches everything received so far, so a blank line split over two reads is still found.
    headEnd = data.find("\r\n\r\n");
  }
  // Keeps the line end of the last header but not the blank line after it.
  cap.head = data.substr(0, headEnd + 2);
  std::string lower = cap.head;
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  if (auto p = lower.find("\r\ncontent-length:"); p != std::string::npos) {
    // 17 is the length of the text searched for, line break and colon included; stoull skips the
    // space that follows and stops at the line end. Without the header, declared stays 0.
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
  // With 5 bytes declared and 8 received, the body is cut to 5 and extra is set. With exactly 5,
  // late bytes get another 200 ms to show up, and a recv of 0, the client closing its side, does
  // not count as extra.
  if (body.size() > cap.declared) {
    cap.extra = true;
    body.resize(cap.declared);
  } else if (readable(c, 200)) {
    cap.extra = ::recv(c, buf, sizeof buf, MSG_DONTWAIT) > 0;
  }
  cap.body = std::move(body);
  {
    // Stored before the answer goes out, so a client that has its response finds its request in
    // captured().
    std::lock_guard lock(mu_);
    captured_.push_back(cap);
  }
  // With two scripts, connections 0, 1 and 2 get scripts 0, 1 and 1.
  const Script& script =
      scripts_[std::min<std::size_t>(static_cast<std::size_t>(index), scripts_.size() - 1)];
  if (script.reset) {
    linger abort{1, 0};  // closing now sends a reset
    ::setsockopt(c, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    return;
  }
  for (const Step& step : script.steps) {
    for (auto waited = std::chrono::milliseconds(0); waited < step.pause && !stop_;
         waited += std::chrono::milliseconds(10)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (stop_) return;
    // MSG_NOSIGNAL makes a closed peer an error return instead of a SIGPIPE that would end the
    // test process.
    ssize_t sent = ::send(c, step.bytes.data(), step.bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) return;  // the client is gone
  }
}

std::string rawResponse(int status, const std::string& reason, const std::string& body,
                        const std::string& contentType) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: " + contentType +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
         body;
}

}  // namespace quillora::test
