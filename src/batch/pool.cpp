#include "batch/pool.hpp"

#include <fmt/format.h>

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

class Observer : public TransferObserver {
 public:
  Observer(Reporter& r, int job) : r_(r), job_(job) {}
  void transferred(std::int64_t done, std::int64_t total) override {
    r_.transferred(job_, done, total);
  }

 private:
  Reporter& r_;
  int job_;
};

}  // namespace

nlohmann::json JobSpec::bodyFor(const Input& in) const {
  nlohmann::json b = body;
  if (!b.contains("metadata") || !b["metadata"].is_object())
    b["metadata"] = nlohmann::json::object();
  b["metadata"]["title"] = ExpandTitle(title.empty() ? "{stem}" : title, in.path);
  return b;
}

Pool::Pool(JobSpec spec, PoolOptions opts, Reporter& reporter, Manifest& manifest)
    : spec_(std::move(spec)), opts_(std::move(opts)), reporter_(reporter), manifest_(manifest) {
  for (int i = 0; i < opts_.jobs; ++i) threads_.emplace_back([this] { work(); });
}

Pool::~Pool() {
  {
    std::lock_guard lock(mu_);
    held_.store(true);
    closing_ = true;
  }
  changed_.notify_all();
  for (auto& t : threads_) t.join();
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
  auto idle = [&] { return running_ == 0 && (queue_.empty() || held_.load()); };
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

void Pool::work() {
  while (true) {
    Item item;
    {
      std::unique_lock lock(mu_);
      changed_.wait(lock, [&] { return closing_ || (!queue_.empty() && !held_.load()); });
      if (queue_.empty() || held_.load()) return;
      item = std::move(queue_.front());
      queue_.pop_front();
      ++running_;
    }
    Record r = run(item.id, item.input, item.production);
    if (spec_.finish)
      spec_.finish(r, [&](const std::string& line) { reporter_.message(item.id, line); });
    // Ended: the record tells what became of its production from now on.
    if (!r.production.empty()) engine::SetStage(r.production, engine::Stage::None);
    // Not recorded (a full disk): the input counts as failed, so that --resume does it again,
    // and its error says why, beside any error it already had.
    if (auto st = manifest_.append(r); !st) {
      if (r.error.empty()) r.status = kFailed;
      r.error += (r.error.empty() ? "" : "; ") + st.error().message();
    }
    reporter_.finished(item.id, r);
    if (item.done) item.done(r);
    {
      std::lock_guard lock(mu_);
      --running_;
    }
    changed_.notify_all();
  }
}

Record Pool::run(int id, const Input& in, const std::string& production) {
  Record r;
  r.input = in;
  reporter_.started(id, in);
  if (!in.error.empty()) {
    r.status = kFailed;
    r.error = in.error;
    return r;
  }
  auto failed = [&](const Error& e) {
    r.status = kFailed;
    r.error = e.message();
    return r;
  };

  // The job's client writes nothing of its own: what it has to say comes as events.
  NullBuf nothing;
  std::ostream quiet(&nothing);
  std::istream none(&nothing);
  Observer observer(reporter_, id);
  IO io{&quiet, &quiet, &none};
  io.transfers = &observer;
  auto client = opts_.makeClient(io);
  client->rateGate = gate_;
  client->traceLine = [&](const std::string& line) { reporter_.message(id, line); };
  // A rerun makes a new production, so a partial download could never be continued: none stays.
  client->keepPartialDownloads = false;

  engine::RunSpec run;
  run.wait = spec_.wait;
  run.download = spec_.download;
  run.waitOptions = spec_.waitOptions;
  run.waitOptions.stop = [this] { return stopping_.load(); };
  run.downloadOptions = spec_.downloadOptions;
  run.downloadOptions.inputStem = quillora::fs::pathText(quillora::fs::toPath(in.path).stem());
  auto fresh = [&] {
    run.uuid.clear();
    run.body = spec_.bodyFor(in);
    run.plan = spec_.plan;
    run.plan.MainInput = in.path;
    run.start = true;
  };
  // An interrupted run's production goes on where it is; only one that is gone or failed is
  // sent again, so that an input is paid for once.
  if (!production.empty()) {
    r.production = production;
    if (!spec_.wait) {
      r.status = kStarted;
      return r;
    }
    run.uuid = production;
  } else {
    fresh();
  }

  auto events = [&](const engine::Event& e) {
    using Kind = engine::Event::Kind;
    switch (e.kind) {
      case Kind::Phase:
        if (e.phase == engine::Phase::Creating) reporter_.phase(id, "uploading");
        if (e.phase == engine::Phase::Downloading) reporter_.phase(id, "downloading");
        return;
      case Kind::Status:
        if (e.name != r.serviceStatus) reporter_.phase(id, e.name);
        r.serviceStatus = e.name;
        return;
      case Kind::WaitEnded:
        if (!e.name.empty() && e.name != r.serviceStatus) reporter_.phase(id, e.name);
        if (!e.name.empty()) r.serviceStatus = e.name;
        break;
      case Kind::Retry:
        if (e.fromClient && !opts_.clientNotices) return;
        break;
      default:
        break;
    }
    if (auto line = engine::Line(e); !line.empty()) reporter_.message(id, line);
  };
  auto out = engine::Run(*client, *opts_.clock, run, events);
  if (!production.empty()) {
    const auto* api = out ? nullptr : errorAs<client::APIError>(out.error());
    const auto end = out && out->Waited ? std::optional(out->Waited->End) : std::nullopt;
    const bool gone = (api != nullptr && api->StatusCode == 404) || end == engine::WaitEnd::Deleted;
    const bool ended = end == engine::WaitEnd::Failed || end == engine::WaitEnd::NotProcessing;
    if (gone || ended) {
      reporter_.message(id, fmt::format("Production {} {}; sending the input again",
                                        text::Printable(production), gone ? "is gone" : "failed"));
      r.serviceStatus.clear();
      fresh();
      out = engine::Run(*client, *opts_.clock, run, events);
    }
  }
  if (!out) {
    if (const auto* left = errorAs<engine::ProductionLeft>(out.error()))
      r.production = left->Production.UUID;
    return failed(out.error());
  }
  r.production = out->UUID;
  r.files = std::move(out->Saved);
  if (!spec_.wait) {
    r.status = kStarted;
    return r;
  }
  if (out->stopped()) {
    r.status = kInterrupted;
    return r;
  }
  if (out->timedOut()) {
    r.status = kTimedOut;
    r.error = engine::WaitFailure(*out->Waited).message();
    return r;
  }
  if (!out->done()) return failed(engine::WaitFailure(*out->Waited));
  if (out->DownloadError) return failed(*out->DownloadError);
  r.status = kDone;
  return r;
}

}  // namespace quillora::batch
