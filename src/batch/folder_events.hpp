// What the operating system tells of the names in one folder: the part of watching a folder
// that differs between platforms (inotify here, ReadDirectoryChangesW on Windows).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace quillora::batch {

struct FolderEvent {
  enum class Kind {
    kChanged,   // a name made or its file written to: it may still be growing
    kComplete,  // a file closed after writing, or moved in whole
    kLost,      // events were lost: only what the folder holds now tells what arrived
    kGone,      // the folder itself was removed or moved away
  };
  Kind kind = Kind::kChanged;
  std::string name;  // the name in the folder, UTF-8 (empty for kLost and kGone)
};

class FolderEvents {
 public:
  // Events start at once, before anything else looks at the folder. Fails with "watching DIR:
  // REASON".
  static Result<FolderEvents> Open(const std::string& dir);
  FolderEvents(FolderEvents&& other) noexcept;
  FolderEvents& operator=(FolderEvents&&) = delete;
  ~FolderEvents();

  // What happened since the last call; waits up to `timeout` for something, less once a stop
  // is asked for. Fails with "watching DIR: REASON".
  Result<std::vector<FolderEvent>> next(std::chrono::milliseconds timeout);

  struct State;

 private:
  explicit FolderEvents(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace quillora::batch
