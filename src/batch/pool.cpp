#include "batch/pool.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <istream>
#include <optional>
#include <ostream>
#include <streambuf>

#include "base/interrupt.hpp"
#include "fs/os.hpp"
#include "text/text.hpp"

namespace quillora::batch {

namespace {

// Takes whatever is written and keeps nothing.
class NullBuf : public std::streambuf {
 protected:
  int_type overflow(int_type c) override { return traits_type::not_eof(c); }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

// Tells the reporter of the transfers of whichever job the client serves now.
class Observer : public TransferObserver {
 public:
  explicit Observer(Reporter& r) : r_(r) {}
  void transferred(std::int64_t done, std::int64_t total) override {
    r_.transferred(job, done, total);
  }
  int job = 0;

 private:
  Reporter& r_;
};

// A slot's or the poller's API client, lent to one job at a time. It writes nothing of its own:
// what it has to say comes as events.
class JobClient {
 public:
  JobClient(Reporter& reporter, const PoolOptions& opts, std::shared_ptr<client::RateGate> gate,
            std::shared_ptr<client::ConnectionShare> connections)
      : reporter_(reporter), quiet_(&nothing_), none_(&nothing_), observer_(reporter) {
    IO io{&quiet_, &quiet_, &none_};
    io.transfers = &observer_;
    client_ = opts.makeClient(io);
    client_->rateGate = std::move(gate);
    client_->connections = std::move(connections);
    // A rerun makes a new production, so a partial download could never be continued: none
    // stays.
    client_->keepPartialDownloads = false;
  }
  client::Client& serving(int job) {
    observer_.job = job;
    client_->traceLine = [this, job](const std::string& line) { reporter_.message(job, line); };
    return *client_;
  }

 private:
  Reporter& reporter_;
  NullBuf nothing_;
  std::ostream quiet_;
  std::istream none_;
  Observer observer_;
  std::unique_ptr<client::Client> client_;
};

}  // namespace

// Works on a copy, so the shared body is untouched. A title already in it is overwritten; with no
// title set, "/a/talk.wav" gives "talk".
nlohmann::json JobSpec::bodyFor(const Input& in) const {
  nlohmann::json b = body;
  if (!b.contains("metadata") || !b["metadata"].is_object())
    b["metadata"] = nlohmann::json::object();
  b["metadata"]["title"] = ExpandTitle(title.empty() ? "{stem}" : title, in.path);
  return b;
}

struct Pool::Job {
  int id = 0;
  Input input;
  std::function<void(const Record&)> done;
  std::string continued;  // an earlier run's production, taken up again
  bool resent = false;    // the continued production was gone or failed: sent anew
  Record record;
  std::unique_ptr<engine::Runner> runner;
  std::optional<Error> failure;  // a step failed
  bool interrupted = false;      // stopped between two steps
  // The poller's cadence: when the next poll is due and the pause that led to it.
  Clock::TimePoint due;
  std::chrono::milliseconds pause{0};
};

Pool::Pool(JobSpec spec, PoolOptions opts, Reporter& reporter, Manifest& manifest)
    : spec_(std::move(spec)), opts_(std::move(opts)), reporter_(reporter), manifest_(manifest) {
  for (int i = 0; i < opts_.jobs; ++i) threads_.emplace_back([this] { work(); });
  if (spec_.wait) poller_ = std::thread([this] { pollAll(); });
}

Pool::~Pool() {
  {
    std::lock_guard lock(mu_);
    held_.store(true);
    // Waits still going on end now rather than whenever their productions do.
    stopping_.store(true);
    closing_ = true;
  }
  changed_.notify_all();
  for (auto& t : threads_) t.join();
  if (poller_.joinable()) poller_.join();
}

void Pool::submit(Input in, std::function<void(const Record&)> done, std::string production) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(Item{nextId_++, std::move(in), std::move(done), std::move(production)});
  }
  changed_.notify_all();
}

void Pool::hold() {
  {
    // Under the lock: a worker between its check and its wait must not miss this.
    std::lock_guard lock(mu_);
    held_.store(true);
  }
  changed_.notify_all();
}

void Pool::stop() {
  stopping_.store(true);
  hold();
}

bool Pool::drain(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // With hold() called, 2 items running and 3 queued, this turns true when the 2 end; notStarted()
  // then gives the 3.
  auto idle = [&] { return running_ == 0 && (queue_.empty() || held_.load()); };
  // wait_for adds the timeout to the current time, which would overflow for max(), so that case
  // waits without a deadline.
  if (timeout == std::chrono::milliseconds::max()) {
    changed_.wait(lock, idle);
    return true;
  }
  return changed_.wait_for(lock, timeout, idle);
}

std::vector<Input> Pool::notStarted() const {
  std::lock_guard lock(mu_);
  std::vector<Input> left;
  for (const auto& item : queue_) left.push_back(item.input);
  return left;
}

// A slot: jobs back from the poller first (their files, their records), then new inputs.
void Pool::work() {
  JobClient client(reporter_, opts_, gate_, connections_);
  while (true) {
    JobPtr job;
    {
      std::unique_lock lock(mu_);
      changed_.wait(lock, [&] {
        return !ready_.empty() || (!queue_.empty() && !held_.load()) || (closing_ && running_ == 0);
      });
      if (!ready_.empty()) {
        job = std::move(ready_.front());
        ready_.pop_front();
      } else if (!queue_.empty() && !held_.load()) {
        Item item = std::move(queue_.front());
        queue_.pop_front();
        ++running_;
        job = std::make_unique<Job>();
        job->id = item.id;
        job->input = std::move(item.input);
        job->done = std::move(item.done);
        job->continued = std::move(item.production);
      } else {
        return;
      }
    }
    client::Client& c = client.serving(job->id);
    advance(std::move(job), c);
  }
}

void Pool::advance(JobPtr job, client::Client& c) {
  Job& j = *job;
  Record& r = j.record;
  auto events = [this, &j](const engine::Event& e) {
    using Kind = engine::Event::Kind;
    Record& r = j.record;
    switch (e.kind) {
      case Kind::Phase:
        if (e.phase == engine::Phase::Creating) reporter_.phase(j.id, "uploading");
        if (e.phase == engine::Phase::Downloading) reporter_.phase(j.id, "downloading");
        return;
      case Kind::Status:
        if (e.name != r.serviceStatus) reporter_.phase(j.id, e.name);
        r.serviceStatus = e.name;
        return;
      case Kind::WaitEnded:
        if (!e.name.empty() && e.name != r.serviceStatus) reporter_.phase(j.id, e.name);
        if (!e.name.empty()) r.serviceStatus = e.name;
        break;
      case Kind::Retry:
        if (e.fromClient && !opts_.clientNotices) return;
        break;
      default:
        break;
    }
    if (auto line = engine::Line(e); !line.empty()) reporter_.message(j.id, line);
  };
  auto runSpec = [&] {
    engine::RunSpec run;
    run.wait = spec_.wait;
    run.download = spec_.download;
    run.waitOptions = spec_.waitOptions;
    run.waitOptions.stop = [this] { return stopping_.load(); };
    run.downloadOptions = spec_.downloadOptions;
    run.downloadOptions.inputStem =
        quillora::fs::pathText(quillora::fs::toPath(j.input.path).stem());
    return run;
  };
  auto fresh = [&] {
    engine::RunSpec run = runSpec();
    run.body = spec_.bodyFor(j.input);
    run.plan = spec_.plan;
    run.plan.MainInput = j.input.path;
    run.start = true;
    j.runner = std::make_unique<engine::Runner>(*opts_.clock, std::move(run), events);
  };
  auto send = [&] {
    if (auto st = j.runner->begin(c); !st) j.failure = st.error();
    if (!j.failure && j.runner->waiting()) return toPoller(std::move(job));
    conclude(j);
    record(std::move(job));
  };

  if (!j.runner) {
    // New from the queue.
    r.input = j.input;
    reporter_.started(j.id, j.input);
    if (!j.input.error.empty()) {
      r.status = kFailed;
      r.error = j.input.error;
      return record(std::move(job));
    }
    // An interrupted run's production goes on where it is; only one that is gone or failed is
    // sent again, so that an input is paid for once.
    if (!j.continued.empty()) {
      r.production = j.continued;
      if (!spec_.wait) {
        r.status = kStarted;
        return record(std::move(job));
      }
      engine::RunSpec run = runSpec();
      run.uuid = j.continued;
      j.runner = std::make_unique<engine::Runner>(*opts_.clock, std::move(run), events);
    } else {
      fresh();
    }
    return send();
  }

  // Back from the poller.
  if (!j.continued.empty() && !j.resent) {
    const auto& out = j.runner->outcome();
    const auto* api = j.failure ? errorAs<client::APIError>(*j.failure) : nullptr;
    auto endedAs = [&](engine::WaitEnd how) { return out.Waited && out.Waited->End == how; };
    const bool gone =
        (api != nullptr && api->StatusCode == 404) || endedAs(engine::WaitEnd::Deleted);
    const bool ended = endedAs(engine::WaitEnd::Failed) || endedAs(engine::WaitEnd::NotProcessing);
    r.gone = gone;
    if (spec_.sendAgain && (gone || ended) && stopping_.load()) {
      // Nothing new starts: the next run sends it.
      r.status = kInterrupted;
      r.production = j.continued;
      return record(std::move(job));
    }
    if (spec_.sendAgain && (gone || ended)) {
      reporter_.message(j.id,
                        fmt::format("Production {} {}; sending the input again",
                                    text::Printable(j.continued), gone ? "is gone" : "failed"));
      j.resent = true;
      j.failure.reset();
      r.serviceStatus.clear();
      r.gone = false;
      fresh();
      return send();
    }
  }
  const bool fetch = !j.failure && spec_.download && j.runner->outcome().done();
  // Done, but stopped before its files were fetched: the next run fetches them.
  if (fetch && stopping_.load())
    j.interrupted = true;
  else if (fetch)
    j.runner->finish(c);
  conclude(j);
  record(std::move(job));
}

void Pool::toPoller(JobPtr job) {
  const auto first =
      std::min(kFirstPoll,
               std::chrono::duration_cast<std::chrono::milliseconds>(spec_.waitOptions.interval));
  job->pause = first;
  job->due = opts_.clock->now() + std::min(first, job->runner->left());
  {
    std::lock_guard lock(mu_);
    handed_.push_back(std::move(job));
  }
  changed_.notify_all();
}

void Pool::toSlot(JobPtr job) {
  {
    std::lock_guard lock(mu_);
    ready_.push_back(std::move(job));
  }
  changed_.notify_all();
}

// The poller: one status poll at a time, for whichever production is due first.
void Pool::pollAll() {
  using std::chrono::milliseconds;
  JobClient client(reporter_, opts_, gate_, connections_);
  Clock& clock = *opts_.clock;
  // The least time between two polls, for the bound on polls per second.
  const auto gap = std::chrono::duration_cast<Clock::TimePoint::duration>(std::chrono::seconds(1)) /
                   (kPollsPerSecondPerJob * std::max(1, opts_.jobs));
  // A pause longer than this is taken in pieces, so that new productions and a stop are seen.
  constexpr milliseconds kSlice{50};
  const auto interval = std::chrono::duration_cast<milliseconds>(spec_.waitOptions.interval);
  std::vector<JobPtr> waiting;
  std::optional<Clock::TimePoint> lastPoll;
  while (true) {
    {
      std::unique_lock lock(mu_);
      if (waiting.empty())
        changed_.wait(lock, [&] { return !handed_.empty() || (closing_ && running_ == 0); });
      if (waiting.empty() && handed_.empty()) return;
      for (auto& j : handed_) waiting.push_back(std::move(j));
      handed_.clear();
    }
    const bool stopping = stopping_.load();
    auto next = std::min_element(waiting.begin(), waiting.end(),
                                 [](const JobPtr& a, const JobPtr& b) { return a->due < b->due; });
    Job& j = **next;
    const auto now = clock.now();
    auto at = stopping ? now : j.due;
    if (!stopping && lastPoll) at = std::max(at, *lastPoll + gap);
    if (at > now) {
      clock.sleep(std::min(kSlice, std::chrono::ceil<milliseconds>(at - now)));
      continue;
    }
    lastPoll = now;
    if (auto st = j.runner->poll(client.serving(j.id)); !st) j.failure = st.error();
    if (j.runner->waiting()) {
      j.pause = std::min(j.pause * 2, interval);
      j.due = clock.now() + std::min(j.pause, j.runner->left());
      continue;
    }
    JobPtr ended = std::move(*next);
    waiting.erase(next);
    const auto& out = ended->runner->outcome();
    if (!ended->failure && spec_.download && out.done())
      engine::SetStage(out.UUID, engine::Stage::Done);
    toSlot(std::move(ended));
  }
}

void Pool::conclude(Job& j) {
  Record& r = j.record;
  auto failed = [&](const Error& e) {
    r.status = kFailed;
    r.error = e.message();
  };
  if (j.failure) {
    if (const auto* left = errorAs<engine::ProductionLeft>(*j.failure))
      r.production = left->Production.UUID;
    return failed(*j.failure);
  }
  auto& out = j.runner->outcome();
  r.production = out.UUID;
  r.files = std::move(out.Saved);
  if (!spec_.wait) {
    r.status = kStarted;
  } else if (out.stopped() || j.interrupted) {
    r.status = kInterrupted;
  } else if (out.timedOut()) {
    r.status = kTimedOut;
    r.error = engine::WaitFailure(*out.Waited).message();
  } else if (!out.done()) {
    failed(engine::WaitFailure(*out.Waited));
  } else if (out.DownloadError) {
    failed(*out.DownloadError);
  } else {
    r.status = kDone;
  }
}

void Pool::record(JobPtr job) {
  Record& r = job->record;
  if (spec_.finish)
    spec_.finish(r, [&](const std::string& line) { reporter_.message(job->id, line); });
  // Ended: the record tells what became of its production from now on.
  if (!r.production.empty()) engine::SetStage(r.production, engine::Stage::None);
  // Not recorded (a full disk): the input counts as failed, so that --resume does it again,
  // and its error says why, beside any error it already had.
  if (auto st = manifest_.append(r); !st) {
    if (r.error.empty()) r.status = kFailed;
    r.error += (r.error.empty() ? "" : "; ") + st.error().message();
  }
  reporter_.finished(job->id, r);
  if (job->done) job->done(r);
  job.reset();
  {
    std::lock_guard lock(mu_);
    --running_;
  }
  changed_.notify_all();
}

}  // namespace quillora::batch
