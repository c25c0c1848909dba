// The hot folder: every audio file in a folder, and every one that arrives, goes through a pool;
// the original then moves to done/ or failed/ beside it.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/error.hpp"
#include "batch/pool.hpp"

namespace quillora::batch {

struct WatchOptions {
  // A file still open for writing is taken once its size has not changed for this long.
  std::chrono::milliseconds settle{std::chrono::seconds(5)};
  // After a stop is asked for, how long running jobs may take to finish.
  std::chrono::milliseconds grace{std::chrono::seconds(60)};
  // Symbolic links in the inbox are taken for what they point at; off, they are left alone.
  bool followLinks = false;
};

// Runs until interrupt::StopRequested(). Files that a manifest line records as done are moved to
// done/ without being sent again (a run that ended between the two). `manifest` is the record
// the pool writes to; `view` shows the pool's jobs and is told of the stop.
Status Watch(const std::string& inbox, Pool& pool, Reporter& view, const std::string& manifest,
             const WatchOptions& opts);

}  // namespace quillora::batch
