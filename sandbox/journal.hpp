// What the sandbox received and what it sent: the request record that tests read through
// /_sandbox/requests, and the webhook calls it made.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

namespace quillora::sandbox {

class RequestLog {
 public:
  // Records the entry; its sequence number.
  std::uint64_t add(nlohmann::json entry);
  // Sets one member of the entry `seq` (a count that grows while an answer is sent).
  void set(std::uint64_t seq, const std::string& key, nlohmann::json value);
  nlohmann::json all() const;
  void clear();

 private:
  static constexpr std::size_t kMaxEntries = 10000;
  mutable std::mutex mu_;
  std::deque<nlohmann::json> entries_;
  std::uint64_t next_seq_ = 1;
};

// Calls webhooks one after the other on its own thread. Only plain-http loopback addresses are
// called; others are recorded as skipped, so the sandbox never reaches out to the network.
class WebhookSender {
 public:
  WebhookSender();
  ~WebhookSender();
  WebhookSender(const WebhookSender&) = delete;
  WebhookSender& operator=(const WebhookSender&) = delete;

  void enqueue(std::string url, std::string uuid, std::string body);
  nlohmann::json deliveries() const;
  void clear();
  void stop();

 private:
  struct Job {
    std::string url, uuid, body;
  };
  void run();
  void record(const Job& job, nlohmann::json outcome);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  std::deque<nlohmann::json> done_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace quillora::sandbox
