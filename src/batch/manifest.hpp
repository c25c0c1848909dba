// The record of a batch: one JSON line per finished input, appended as each ends, so that a run
// cut short leaves an exact account and --resume can do only the rest.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "batch/inputs.hpp"
#include "engine/engine.hpp"
#include "fs/fs.hpp"

namespace quillora::batch {

// How an input ended.
inline constexpr const char* kDone = "done";                // processed (and downloaded when asked)
inline constexpr const char* kStarted = "started";          // sent and started, no --wait
inline constexpr const char* kFailed = "failed";            // error says why
inline constexpr const char* kTimedOut = "timed out";       // the wait's deadline passed
inline constexpr const char* kInterrupted = "interrupted";  // stopped by a signal

struct Record {
  Input input;
  std::string production;     // UUID; empty when none was made
  std::string status;         // one of the above
  std::string serviceStatus;  // the production's last status on the service, when read
  std::vector<engine::SavedFile> files;
  std::string error;
  std::string hook{};  // how the --exec hook ended ("exit status 0", ...); empty: none ran
  // The earlier production it continued is no longer on the service (not written).
  bool gone = false;

  bool succeeded() const { return status == kDone || status == kStarted; }
};

nlohmann::json ToJSON(const Record& r);

// The file; lines are appended whole. Lines that arrive while another goes to the disk wait and
// go together in one write and one sync, outside the lock.
class Manifest {
 public:
  static Result<Manifest> Open(const std::string& path);
  Manifest(Manifest&& other) noexcept;

  const std::string& path() const { return path_; }
  // Returns once the line is on the disk (or failed to get there).
  Status append(const Record& r);

 private:
  Manifest(std::string path, quillora::fs::AppendFile file)
      : path_(std::move(path)), file_(std::move(file)) {}
  std::string path_;
  quillora::fs::AppendFile file_;
  std::mutex mu_;
  std::condition_variable written_;
  // Whether the file's end was looked at: a torn last line must not swallow our first one.
  bool endChecked_ = false;
  // Lines waiting for the next write, which is group number taken_ + 1.
  std::string pending_;
  std::uint64_t taken_ = 0;  // groups handed to a write
  std::uint64_t done_ = 0;   // groups written and synced (or failed)
  bool writing_ = false;
  std::map<std::uint64_t, Error> failed_;  // by group, until its lines are told
  std::map<std::uint64_t, int> waiting_;   // lines of a failed group not yet told
};

// What a manifest says of the inputs it names, by ResumeKey(): those that succeeded, and those
// interrupted with a production that went on processing (the last line of an input counts). A
// missing file says nothing; a line that cannot be read (a torn one) is passed over.
struct ManifestState {
  std::set<std::string> succeeded;
  std::map<std::string, std::string> interrupted;  // key -> production UUID
};
Result<ManifestState> ReadManifest(const std::string& path);
// The inputs a manifest records as succeeded, as ResumeKey()s.
Result<std::set<std::string>> SucceededInputs(const std::string& path);
std::string ResumeKey(const Input& in);

// For other append-only JSON-lines files. A path that is not UTF-8 is kept as the hex of its
// bytes beside its readable form.
std::string hexOf(std::string_view bytes);
std::optional<std::string> fromHex(const std::string& hex);
bool validUTF8(std::string_view s);
// The file's last line was torn (no line break at its end): the next line must start anew.
bool EndsMidLine(const std::string& path);

}  // namespace quillora::batch
