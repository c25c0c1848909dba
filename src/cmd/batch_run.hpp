// What batch, watch and sync share: the jobs' JobSpec from the production options, the follow-up
// line for productions left on the service, running inputs through the pool, the summary and
// the exit status.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "batch/manifest.hpp"
#include "batch/pool.hpp"
#include "cli/command.hpp"
#include "cmd/process.hpp"
#include "cmd/run.hpp"

namespace quillora::cmd {

inline constexpr int kMaxJobs = 16;

void addJobFlags(cli::Command& cmd, flags::Flag<long long>& jobs);
Status checkJobs(long long jobs);

// What every job gets: the body and files of the options, waiting and downloading as asked.
Result<batch::JobSpec> jobSpec(ProductionOptions& o, const std::string& command, Run& run,
                               Captures& captures);

// One follow-up line for all the productions of running jobs, for a second signal to leave
// behind: which are still processing and which are done with their files not yet fetched.
class StageLine {
 public:
  StageLine();
  ~StageLine();
  StageLine(const StageLine&) = delete;
  StageLine& operator=(const StageLine&) = delete;

 private:
  std::mutex mu_;
  std::map<std::string, engine::Stage> live_;
};

batch::PoolOptions poolOptions(long long jobs, Run& run);

// An input for the pool, with the earlier production it continues (empty: a new one).
struct PoolItem {
  batch::Input input;
  std::string production;
};
struct PoolRun {
  std::vector<batch::Record> finished;  // in the items' order
  std::size_t notStarted = 0;
};
// Runs the items `jobs` at once with the live view, until all ended or a signal stopped them
// (the first one lets running jobs end their step). `ended` is told each record from the job's
// thread, once the manifest has it, and may change what the summary shows of it.
PoolRun runInputs(batch::JobSpec spec, long long jobs, Run& run, batch::Manifest& manifest,
                  const std::vector<PoolItem>& items,
                  const std::function<void(std::size_t, batch::Record&)>& ended = {});

// The records in the run's output mode.
Status printSummary(const Run& run, const std::vector<batch::Record>& records);
// What the user is told when a stop left work undone, and the exit status of the run.
Status finishBatch(const Run& run, const std::vector<batch::Record>& records,
                   std::size_t notStarted, const std::string& manifest);

}  // namespace quillora::cmd
