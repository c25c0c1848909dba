// The batch pool against a scripted service with a fake clock: the poller's cadence and its
// deadline, slots that take the next upload while earlier productions process, and a stop that
// ends the waits without another poll.
#include "batch/pool.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_clock.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace quillora::batch {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using namespace std::chrono_literals;

// Takes the records; shows nothing.
class Records : public Reporter {
 public:
  void started(int, const Input&) override {}
  void phase(int, const std::string&) override {}
  void transferred(int, std::int64_t, std::int64_t) override {}
  void message(int, const std::string&) override {}
  void finished(int, const Record& r) override {
    std::lock_guard lock(mu);
    records.push_back(r);
  }
  void note(const std::string&) override {}
  std::mutex mu;
  std::vector<Record> records;
};

std::string envelope(const json& data) { return json{{"status_code", 200}, {"data", data}}.dump(); }

// A service whose productions process until `doneAfter` polls of each, or until `release()`;
// it notes when each request came by the fake clock.
class Service {
 public:
  explicit Service(test::FakeClock& clock, int doneAfter = 1000)
      : clock_(clock), doneAfter_(doneAfter), server_([this](httplib::Server& s) {
          s.Post("/api/productions.json", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(mu_);
            const std::string uuid = "P" + std::to_string(++made_);
            log_.push_back({"create " + uuid, clock_.now()});
            res.set_content(envelope({{"uuid", uuid}}), "application/json");
          });
          s.Post(R"(/api/production/(\w+)/(upload|start)\.json)",
                 [this](const httplib::Request& req, httplib::Response& res) {
                   std::lock_guard lock(mu_);
                   log_.push_back({std::string(req.matches[2]) + " " + std::string(req.matches[1]),
                                   clock_.now()});
                   res.set_content(envelope({{"uuid", req.matches[1]}}), "application/json");
                 });
          s.Get(R"(/api/production/(\w+)/status\.json)",
                [this](const httplib::Request& req, httplib::Response& res) {
                  std::lock_guard lock(mu_);
                  const std::string uuid = req.matches[1];
                  log_.push_back({"poll " + uuid, clock_.now()});
                  const bool done = released_ || ++polls_[uuid] >= doneAfter_;
                  res.set_content(envelope({{"status", done ? 3 : 1}}), "application/json");
                });
          s.Get(R"(/api/production/(\w+)\.json)",
                [](const httplib::Request& req, httplib::Response& res) {
                  res.set_content(envelope({{"uuid", req.matches[1]}, {"status", 3}}),
                                  "application/json");
                });
        }) {}

  std::string url() const { return server_.url(); }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
  }
  // "create P1", "upload P1", "start P1", "poll P1", ... in the order they came, with the time.
  std::vector<std::pair<std::string, test::FakeClock::TimePoint>> log() {
    std::lock_guard lock(mu_);
    return log_;
  }
  // When each poll of `uuid` came, after its start.
  std::vector<milliseconds> pollTimes(const std::string& uuid) {
    std::vector<milliseconds> out;
    std::optional<test::FakeClock::TimePoint> started;
    for (const auto& [what, at] : log()) {
      if (what == "start " + uuid) started = at;
      if (what == "poll " + uuid && started)
        out.push_back(std::chrono::duration_cast<milliseconds>(at - *started));
    }
    return out;
  }

 private:
  test::FakeClock& clock_;
  int doneAfter_;
  std::mutex mu_;
  int made_ = 0;
  bool released_ = false;
  std::map<std::string, int> polls_;
  std::vector<std::pair<std::string, test::FakeClock::TimePoint>> log_;
  test::TestServer server_;
};

class PoolTest : public ::testing::Test {
 protected:
  PoolOptions options(Service& service, int jobs) {
    PoolOptions o;
    o.jobs = jobs;
    o.clock = &clock;
    o.makeClient = [this, &service](const IO& io) {
      return std::make_unique<client::Client>(service.url(), "key", false, io, clock);
    };
    return o;
  }
  JobSpec waiting(milliseconds interval, milliseconds timeout = 1h) {
    JobSpec spec;
    spec.body = json::object();
    spec.wait = true;
    spec.waitOptions.interval = interval;
    spec.waitOptions.timeout = timeout;
    return spec;
  }
  Input input(const std::string& name) {
    Input in;
    in.path = tmp.path() + "/" + name;
    in.shown = name;
    std::ofstream(in.path) << "RIFF";
    return in;
  }
  Manifest manifest() {
    auto m = Manifest::Open(tmp.path() + "/batch.jsonl");
    EXPECT_TRUE(m) << m.error().message();
    return std::move(*m);
  }

  test::FakeClock clock;
  test::TempDir tmp;
  Records reporter;
};

// The first poll soon after the start, then pauses that double up to --wait-interval; the last
// pause ends at the deadline, which ends the wait without another poll.
TEST_F(PoolTest, PollsComeSoonThenSlowDownToTheInterval) {
  struct Case {
    milliseconds interval, timeout;
    int doneAfter;
    std::vector<milliseconds> polls;
    std::string status;
  };
  for (const Case& c : {
           Case{1s, 1h, 5, {250ms, 750ms, 1750ms, 2750ms, 3750ms}, kDone},
           Case{5s, 1h, 6, {250ms, 750ms, 1750ms, 3750ms, 7750ms, 12750ms}, kDone},
           Case{1s, 2s, 1000, {250ms, 750ms, 1750ms}, kTimedOut},
           Case{0s, 1h, 3, {0ms, 50ms, 100ms}, kDone},
       }) {
    SCOPED_TRACE(c.interval.count());
    Service service(clock, c.doneAfter);
    auto m = manifest();
    reporter.records.clear();
    {
      // Two jobs: a poll every 50 ms at most.
      Pool pool(waiting(c.interval, c.timeout), options(service, 2), reporter, m);
      pool.submit(input("a.wav"));
      pool.drain();
    }
    EXPECT_EQ(service.pollTimes("P1"), c.polls);
    ASSERT_EQ(reporter.records.size(), 1u);
    EXPECT_EQ(reporter.records[0].status, c.status) << reporter.records[0].error;
  }
}

// Two jobs, six inputs: every input is sent and started while the first productions still
// process, and all of them are polled by the one poller until done.
TEST_F(PoolTest, UploadsGoOnWhileEarlierProductionsWait) {
  Service service(clock);
  auto m = manifest();
  {
    Pool pool(waiting(1s), options(service, 2), reporter, m);
    for (const char* n : {"a", "b", "c", "d", "e", "f"})
      pool.submit(input(std::string(n) + ".wav"));
    // The service lets them finish only once all six are started.
    for (int i = 0; i < 2000; ++i) {
      auto log = service.log();
      if (std::count_if(log.begin(), log.end(),
                        [](const auto& e) { return e.first.starts_with("start "); }) == 6)
        break;
      std::this_thread::sleep_for(5ms);
    }
    service.release();
    pool.drain();
  }
  auto log = service.log();
  auto firstPoll = std::find_if(log.begin(), log.end(),
                                [](const auto& e) { return e.first.starts_with("poll "); });
  auto lastStart = std::find_if(log.rbegin(), log.rend(), [](const auto& e) {
                     return e.first.starts_with("start ");
                   }).base();
  EXPECT_LT(firstPoll - log.begin(), lastStart - log.begin())
      << "the first production was polled only after the last one started";
  ASSERT_EQ(reporter.records.size(), 6u);
  for (const auto& r : reporter.records) EXPECT_EQ(r.status, kDone) << r.error;
}

// A stop ends every wait at once, as interrupted with the status last read: only a poll already
// on its way when it came is answered.
TEST_F(PoolTest, StopEndsTheWaitsWithoutAnotherPoll) {
  Service service(clock);
  auto m = manifest();
  std::size_t before = 0, after = 0;
  auto polls = [&] {
    std::size_t n = 0;
    for (const auto& [what, at] : service.log()) n += what.starts_with("poll ") ? 1 : 0;
    return n;
  };
  {
    Pool pool(waiting(5s), options(service, 2), reporter, m);
    for (const char* n : {"a", "b", "c"}) pool.submit(input(std::string(n) + ".wav"));
    // Until each has been polled once.
    for (int i = 0; i < 2000; ++i) {
      std::set<std::string> polled;
      for (const auto& [what, at] : service.log())
        if (what.starts_with("poll ")) polled.insert(what);
      if (polled.size() == 3) break;
      std::this_thread::sleep_for(5ms);
    }
    before = polls();
    pool.stop();
    pool.drain();
    after = polls();
  }
  EXPECT_LE(after, before + 1);
  ASSERT_EQ(reporter.records.size(), 3u);
  for (const auto& r : reporter.records) {
    EXPECT_EQ(r.status, kInterrupted);
    EXPECT_FALSE(r.production.empty());
    EXPECT_EQ(r.serviceStatus, "Waiting");
  }
}

}  // namespace
}  // namespace quillora::batch
