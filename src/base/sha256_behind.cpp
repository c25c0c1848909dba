/*
 * Passes copied pieces to a worker thread through a queue guarded by mu_. The worker feeds hash_
 * without holding the lock, so the caller touches hash_ only after drain() has seen an empty queue
 * and busy_ cleared.
 */
#include "base/sha256.hpp"

namespace quillora {

Sha256Behind::~Sha256Behind() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void Sha256Behind::update(const void* data, std::size_t n) {
  if (n == 0) return;
  if (!thread_.joinable()) thread_ = std::thread([this] { work(); });
  std::unique_lock lock(mu_);
  // The limit is checked before adding, so a piece may overshoot it: with 200 KiB queued, 100 KiB
  // more is still accepted.
  changed_.wait(lock, [&] { return queued_ < kQueued; });
  queue_.emplace_back(static_cast<const char*>(data), n);
  queued_ += n;
  changed_.notify_all();
}

std::string Sha256Behind::hex() {
  drain();
  return hash_.hex();
}

void Sha256Behind::reset() {
  drain();
  hash_.reset();
}

void Sha256Behind::drain() {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return queue_.empty() && !busy_; });
}

void Sha256Behind::work() {
  std::unique_lock lock(mu_);
  while (true) {
    changed_.wait(lock, [&] { return stop_ || !queue_.empty(); });
    if (queue_.empty()) return;
    std::string piece = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    lock.unlock();
    hash_.update(piece);
    lock.lock();
    busy_ = false;
    queued_ -= piece.size();
    changed_.notify_all();
  }
}

}  // namespace quillora
