#include "batch/pool.hpp"

#include <fmt/format.h>

#include <istream>
#include <ostream>
#include <streambuf>

#include "base/interrupt.hpp"
#include "text/text.hpp"

namespace quillora::batch {

namespace {

// Hands each whole line written to it to `emit`, without its line break.
class LineBuf : public std::streambuf {
 public:
  explicit LineBuf(std::function<void(const std::string&)> emit) : emit_(std::move(emit)) {}
  ~LineBuf() override {
    if (!line_.empty()) emit_(line_);
  }

 protected:
  int_type overflow(int_type c) override {
    if (c == traits_type::eof()) return traits_type::not_eof(c);
    if (c == '\n') {
      emit_(line_);
      line_.clear();
    } else {
      line_ += static_cast<char>(c);
    }
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    for (std::streamsize i = 0; i < n; ++i) overflow(traits_type::to_int_type(s[i]));
    return n;
  }

 private:
  std::function<void(const std::string&)> emit_;
  std::string line_;
};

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

void Pool::submit(Input in, std::function<void(const Record&)> done) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(Item{nextId_++, std::move(in), std::move(done)});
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
    Record r = run(item.id, item.input);
    // Ended: the record tells what became of its production from now on.
    if (!r.production.empty()) workflow::SetStage(r.production, workflow::Stage::None);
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

Record Pool::run(int id, const Input& in) {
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

  LineBuf lines([&](const std::string& line) { reporter_.message(id, line); });
  NullBuf nothing;
  std::ostream err(&lines), out(&nothing);
  std::istream none(&nothing);
  Observer observer(reporter_, id);
  IO io{&out, &err, &none};
  io.transfers = &observer;
  auto client = opts_.makeClient(io);
  client->rateGate = gate_;
  // A rerun makes a new production, so a partial download could never be continued: none stays.
  client->keepPartialDownloads = false;

  nlohmann::json body = spec_.bodyFor(in);
  workflow::UploadPlan plan = spec_.plan;
  plan.MainInput = in.path;

  reporter_.phase(id, "uploading");
  auto made = workflow::CreateProduction(*client, io, std::move(body), plan, true);
  if (!made) {
    if (const auto* left = errorAs<workflow::ProductionLeft>(made.error()))
      r.production = left->Production.UUID;
    return failed(made.error());
  }
  r.production = made->UUID;
  if (!spec_.wait) {
    r.status = kStarted;
    return r;
  }

  workflow::WaitOptions wait = spec_.waitOptions;
  wait.onStatus = [&](int, const std::string& name) {
    if (name != r.serviceStatus) reporter_.phase(id, name);
    r.serviceStatus = name;
  };
  wait.stop = [this] { return stopping_.load(); };
  auto waited = workflow::Wait(*client, io, *opts_.clock, r.production, wait);
  if (!waited) return failed(waited.error());
  if (waited->Stopped) {
    r.status = kInterrupted;
    return r;
  }
  if (waited->Code == 3) {
    r.status = kTimedOut;
    r.error = "timed out waiting for the production";
    return r;
  }
  if (waited->Code != 0) {
    std::string why = text::TrimSpace(waited->StatusText);
    return failed(Error(fmt::format("production ended with status {}{}", r.serviceStatus,
                                    why.empty() ? "" : ": " + why)));
  }
  if (!spec_.download) {
    r.status = kDone;
    return r;
  }
  reporter_.phase(id, "downloading");
  auto st =
      workflow::DownloadOutputFiles(*client, io, r.production, spec_.downloadOptions, r.files);
  if (!st) return failed(st.error());
  r.status = kDone;
  return r;
}

}  // namespace quillora::batch
