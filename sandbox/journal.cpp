/*
 * Records requests in a bounded log and posts webhooks from a background thread. RequestLog
 * numbers its entries so that set() can still add to one later. WebhookSender queues jobs in
 * enqueue(), and run() takes them off one at a time, posts them and files the outcome with
 * record() for deliveries() to read. Each class has its own mutex, and the network call is made
 * without holding it. After stop() no new jobs are accepted and those still queued are dropped.
 */
#include "journal.hpp"

#include <httplib.h>

#include "util.hpp"

namespace quillora::sandbox {

std::uint64_t RequestLog::add(nlohmann::json entry) {
  std::lock_guard lock(mu_);
  // The number is taken under the same lock as the append, which keeps the entries consecutive, as
  // set() needs.
  std::uint64_t seq = next_seq_++;
  entry["seq"] = seq;
  entries_.push_back(std::move(entry));
  if (entries_.size() > kMaxEntries) entries_.pop_front();
  return seq;
}

void RequestLog::set(std::uint64_t seq, const std::string& key, nlohmann::json value) {
  std::lock_guard lock(mu_);
  // Sequence numbers are consecutive, so the entry (if still kept) is found by its distance.
  if (entries_.empty()) return;
  std::uint64_t first = entries_.front()["seq"].get<std::uint64_t>();
  // With entries 5 to 7 kept, 7 is at distance 2 and is found, while 4 and 8 are ignored. The
  // first test also keeps the unsigned subtraction from wrapping.
  if (seq < first || seq - first >= entries_.size()) return;
  entries_[seq - first][key] = std::move(value);
}

nlohmann::json RequestLog::all() const {
  std::lock_guard lock(mu_);
  return nlohmann::json(entries_);
}

void RequestLog::clear() {
  std::lock_guard lock(mu_);
  // The numbering runs on, so a late set() for a cleared entry cannot hit a newer one.
  entries_.clear();
}

// thread_ is the last member declared, so the mutex, queue and flag exist before run() uses them.
WebhookSender::WebhookSender() : thread_([this] { run(); }) {}

WebhookSender::~WebhookSender() { stop(); }

void WebhookSender::stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  cv_.notify_all();
  // Joined outside the lock, because run() needs the mutex to see the flag and leave.
  if (thread_.joinable()) thread_.join();
}

void WebhookSender::enqueue(std::string url, std::string uuid, std::string body) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    jobs_.push_back({std::move(url), std::move(uuid), std::move(body)});
  }
  cv_.notify_all();
}

nlohmann::json WebhookSender::deliveries() const {
  std::lock_guard lock(mu_);
  return nlohmann::json(done_);
}

void WebhookSender::clear() {
  std::lock_guard lock(mu_);
  done_.clear();
}

void WebhookSender::record(const Job& job, nlohmann::json outcome) {
  outcome["url"] = job.url;
  outcome["uuid"] = job.uuid;
  std::lock_guard lock(mu_);
  done_.push_back(std::move(outcome));
  if (done_.size() > 1000) done_.pop_front();
}

void WebhookSender::run() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    auto url = parseHttpUrl(job.url);
    if (!url || !isLoopbackHost(url->host)) {
      record(job, {{"sent", false}, {"reason", "not a plain-http loopback address"}});
      continue;
    }
    httplib::Client client(url->host, url->port);
    // stop() has to wait for a call under way, so its single waits are limited to 5 seconds.
    client.set_connection_timeout(5);
    client.set_read_timeout(5);
    client.set_write_timeout(5);
    httplib::Headers headers = {{"User-Agent", "quillora-sandbox"}};
    auto res = client.Post(url->path, headers, job.body, "application/json");
    if (res) {
      record(job, {{"sent", true}, {"http_status", res->status}});
    } else {
      record(job, {{"sent", false}, {"reason", httplib::to_string(res.error())}});
    }
  }
}

}  // namespace quillora::sandbox
