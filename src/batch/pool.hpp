// Runs many inputs through the production engine at once: up to --jobs of them sending or
// fetching files, each on a thread with its own API client, while one poller follows every
// production that is processing. They share the rate limits of the service and one manifest.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/io.hpp"
#include "batch/inputs.hpp"
#include "batch/manifest.hpp"
#include "client/client.hpp"
#include "engine/engine.hpp"

namespace quillora::batch {

// What every input gets.
struct JobSpec {
  nlohmann::json body;      // the production's body; its title is set per input
  engine::UploadPlan plan;  // its other files; the input becomes the main one
  std::string title;        // {stem} and {name} are the input's; empty: "{stem}"
  bool wait = false;
  bool download = false;
  engine::WaitOptions waitOptions;
  engine::DownloadOptions downloadOptions;
  // An earlier production given to submit() that is gone or failed is sent again as new.
  bool sendAgain = true;
  // Told each record before the manifest has it (checksums, the hook); it may fail the input.
  // `say` shows a line of the job's.
  std::function<void(Record&, const std::function<void(const std::string&)>& say)> finish;

  // The body with the input's title.
  nlohmann::json bodyFor(const Input& in) const;
};

// What a batch shows while it runs; told from the jobs' threads and the poller's, one call at a
// time per job.
class Reporter {
 public:
  virtual ~Reporter() = default;
  virtual void started(int job, const Input& in) = 0;
  // "uploading", the service's status name, "downloading".
  virtual void phase(int job, const std::string& text) = 0;
  virtual void transferred(int job, std::int64_t done, std::int64_t total) = 0;
  // A line about the job's production (a retry, a file saved), as engine::Line gives it, or of
  // the --debug trace.
  virtual void message(int job, const std::string& line) = 0;
  virtual void finished(int job, const Record& r) = 0;
  // A line of the batch's own ("Stopping: ...").
  virtual void note(const std::string& line) = 0;
};

struct PoolOptions {
  int jobs = 4;
  Clock* clock = nullptr;
  // A job's API client on the given streams.
  std::function<std::unique_ptr<client::Client>(const IO&)> makeClient;
  // The clients' own notices of their retries are shown (text mode).
  bool clientNotices = false;
};

// How the poller follows the productions that are processing: each is first polled this long
// after its start (or after --wait-interval, when shorter), then after twice the pause before,
// up to --wait-interval.
inline constexpr std::chrono::milliseconds kFirstPoll{250};
// At most this many status polls a second for each job (--jobs), whatever the cadence asks.
inline constexpr int kPollsPerSecondPerJob = 10;

class Pool {
 public:
  Pool(JobSpec spec, PoolOptions opts, Reporter& reporter, Manifest& manifest);
  // Waits for the running jobs; waits still going on end as interrupted.
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Queues an input; `done` is told its record once the manifest has it.
  // `production`: an earlier run's production of the input, interrupted while it processed,
  // which the job continues (wait and download) unless it is gone or failed.
  void submit(Input in, std::function<void(const Record&)> done = {}, std::string production = {});
  // Nothing queued starts any more; running jobs go on.
  void hold();
  // hold(), and running jobs end after their current step (sending, a status poll, the
  // download), as interrupted unless that step was their last.
  void stop();
  bool stopping() const { return stopping_.load(); }
  // Waits until no job is running and none is left to start, or until `timeout` passes; true
  // when that came.
  bool drain(std::chrono::milliseconds timeout = std::chrono::milliseconds::max());
  // The inputs queued but never started (after stop()).
  std::vector<Input> notStarted() const;
  // How the service answered 429s: shared by every job's client.
  const std::shared_ptr<client::RateGate>& rateGate() const { return gate_; }

 private:
  struct Item {
    int id;
    Input input;
    std::function<void(const Record&)> done;
    std::string production;
  };
  struct Job;
  using JobPtr = std::unique_ptr<Job>;

  void work();
  void pollAll();
  // Takes the job as far as a slot goes with it: sending it (again), or fetching its files.
  void advance(JobPtr job, client::Client& c);
  void toPoller(JobPtr job);
  void toSlot(JobPtr job);
  void record(JobPtr job);
  // The job's record from its run's outcome.
  void conclude(Job& job);

  JobSpec spec_;
  PoolOptions opts_;
  Reporter& reporter_;
  Manifest& manifest_;
  std::shared_ptr<client::RateGate> gate_ = std::make_shared<client::RateGate>();
  // The jobs' and the poller's connections, reused by all of them.
  std::shared_ptr<client::ConnectionShare> connections_ = client::NewConnectionShare();
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Item> queue_;
  std::deque<JobPtr> ready_;   // back from the poller, for a slot
  std::deque<JobPtr> handed_;  // for the poller
  int running_ = 0;            // taken from the queue and not yet recorded
  int nextId_ = 0;
  bool closing_ = false;
  std::atomic<bool> held_{false};
  std::atomic<bool> stopping_{false};
  std::vector<std::thread> threads_;
  std::thread poller_;
};

}  // namespace quillora::batch
