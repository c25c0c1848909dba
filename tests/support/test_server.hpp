// Local HTTP servers on 127.0.0.1 for tests: a scripted cpp-httplib server and a raw socket
// server that shows exactly what arrived on the wire. Both pick a free port and stop by
// themselves when they go out of scope.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quillora::test {

// A request as the server saw it.
struct SeenRequest {
  std::string method;
  std::string path;    // without the query
  std::string target;  // with the query, as sent
  httplib::Headers headers;
  std::string body;
  int status = 0;

  bool has(const std::string& header) const;
  std::string header(const std::string& name) const;
};

// cpp-httplib on 127.0.0.1, port 0, answering from stubs (ok, answer: any time) or from
// handlers set up in the constructor's callback, before the server starts. Every completed
// request is recorded. Strict: a request nothing answers, or a stub no request used, fails the
// test when the server goes out of scope.
class TestServer {
 public:
  using Setup = std::function<void(httplib::Server&)>;

  explicit TestServer(const Setup& setup = {});
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Answers `method path` (path with the query, or without to match any query) with a
  // success envelope holding `data`.
  void ok(const std::string& method, const std::string& path, const std::string& data);
  // Answers `method path` with this status and body, as often as it is asked.
  void answer(const std::string& method, const std::string& path, int status,
              const std::string& body);

  // The completed requests, after waiting (up to two seconds) for those still being answered.
  std::vector<SeenRequest> requests();

  // For handlers that must stall: returns when the server shuts down or after `max`.
  void hold(std::chrono::milliseconds max);

 private:
  struct Stub {
    int status = 0;
    std::string body;
    bool used = false;
  };
  void fromStubs(const httplib::Request& req, httplib::Response& res);

  httplib::Server http_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  int inFlight_ = 0;
  std::vector<SeenRequest> seen_;
  std::map<const httplib::Request*, std::size_t> slots_;  // requests not yet logged
  std::map<std::string, Stub> stubs_;                     // by "METHOD path"
  std::vector<std::string> unmatched_;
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

  // What one connection gets after its request: these bytes, then a close; with `reset`, no
  // bytes and a reset (RST) instead of an orderly close.
  struct Reply {
    std::string bytes;
    bool reset = false;
  };

  explicit RawServer(std::string response, bool readBody = true);
  explicit RawServer(std::vector<Step> steps, bool readBody = true);
  // Successive connections get these replies in turn; the last one answers every later one.
  explicit RawServer(const std::vector<Reply>& replies);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Connections accepted so far, waiting up to `wait` for at least `atLeast` of them (accepting
  // lags behind a client that already gave up).
  int connections(int atLeast = 1,
                  std::chrono::milliseconds wait = std::chrono::milliseconds(300)) const;
  // What arrived, after waiting (up to two seconds) until every accepted connection was read.
  std::vector<Captured> captured() const;

 private:
  void start();
  bool readable(int fd, int ms);
  void serve();
  void handle(int c, int index);

  struct Script {
    std::vector<Step> steps;
    bool reset = false;
  };
  std::vector<Script> scripts_;  // by connection; the last one repeats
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
std::string rawResponse(int status, const std::string& reason, const std::string& body,
                        const std::string& contentType = "application/json");

}  // namespace quillora::test
