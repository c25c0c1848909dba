// A scripted stand-in for the service on 127.0.0.1: answers per method and path, and records
// every request it received.
#pragma once

#include <httplib.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quillora::test {

struct Received {
  std::string method;
  std::string path;  // with the query
  std::map<std::string, std::string> headers;
  std::string body;
};

class FakeService {
 public:
  FakeService() {
    // Requests are recorded before the answer goes out, so a test that has seen the client
    // finish also sees what it sent.
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      Received r{req.method, req.target, {}, req.body};
      for (auto& [k, v] : req.headers) r.headers[k] = v;
      received_.push_back(std::move(r));
      auto it = routes_.find(req.method + " " + req.target);
      if (it == routes_.end()) it = routes_.find(req.method + " " + req.path);
      if (it == routes_.end()) {
        res.status = 200;
        res.set_content(
            R"({"status_code":404,"error_type":"not_found","error_message":"no route"})",
            "application/json");
        return;
      }
      res.status = it->second.first;
      res.set_content(it->second.second, "application/json");
    };
    server_.Get(".*", handler);
    server_.Post(".*", handler);
    server_.Delete(".*", handler);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeService() {
    server_.stop();
    thread_.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Answers `method path` (path with or without query) with an envelope holding `data`.
  void ok(const std::string& method, const std::string& path, const std::string& data) {
    answer(method, path, 200, R"({"status_code":200,"data":)" + data + "}");
  }
  void answer(const std::string& method, const std::string& path, int status,
              const std::string& body) {
    std::lock_guard lock(mu_);
    routes_[method + " " + path] = {status, body};
  }

  std::vector<Received> received() {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::map<std::string, std::pair<int, std::string>> routes_;
  std::vector<Received> received_;
};

}  // namespace quillora::test
