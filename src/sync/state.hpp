// What sync knows of a folder, kept inside it (.quillora/) so that it travels with the folder:
// per recording's content, the productions made of it and the results they left; and a cache of
// the digests of files, so that unchanged files are not read again.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "fs/fs.hpp"
#include "results/checksums.hpp"

namespace quillora::sync {

// A production's state as sync last saw it.
inline constexpr const char* kProcessing = "processing";  // made; its results not yet saved
inline constexpr const char* kDone = "done";              // its results saved
inline constexpr const char* kFailed = "failed";          // the service failed it
inline constexpr const char* kGone = "gone";              // the service no longer has it

// A result saved into the download folder; `name` is relative to that folder. `format` and
// `source` (the service's format and name of the file) say which file of the production it is;
// lines written before they were kept have neither.
struct Output {
  std::string name;
  std::uint64_t size = 0;
  std::string sha256;
  std::string format{};
  std::string source{};
  bool operator==(const Output&) const = default;
};

// One production of one recording's content with one set of settings.
struct Entry {
  std::string hash;  // SHA-256 of the recording
  std::uint64_t size = 0;
  std::set<std::string> paths;  // where it was seen, relative to the synced folder
  std::string settings;         // SettingsFingerprint() of what it was made with
  std::string production;       // UUID
  std::string status;           // one of the above
  std::vector<Output> outputs;
  bool operator==(const Entry&) const = default;
};

nlohmann::json ToJSON(const Entry& e);
std::optional<Entry> EntryFromJSON(const nlohmann::json& j);

// The latest entry of each (content, settings): later lines replace earlier ones.
struct State {
  std::map<std::string, std::map<std::string, Entry>> byHash;  // hash -> settings -> entry
  // Where the last run saved the results: relative to the synced folder (with "/"), or absolute
  // when it has no relative path from there. Empty: no run said.
  std::string downloadDir;
  std::size_t lines = 0;     // lines of the file it was read from
  std::size_t live() const;  // the lines text() gives

  // Its lines, one per entry and the download folder's: what the file it was read from comes
  // down to.
  std::string text() const;

  const Entry* find(const std::string& hash, const std::string& settings) const;
  // Any entry of the content, when it has some (the most recently seen settings first is not
  // kept: the first by settings order).
  const Entry* anyOf(const std::string& hash) const;
  void apply(Entry e);
};

// A missing file is an empty state; lines that cannot be read (a torn one) are passed over.
Result<State> ReadState(const std::string& path);
// The line that records a run's download folder (see State::downloadDir).
nlohmann::json DownloadDirJSON(const std::string& dir);

// The results the state says are saved, in the download folder its last run named; `folder` is
// the synced folder. Fails when no run named one.
Result<std::vector<results::ExpectedFile>> SavedFiles(const State& s,
                                                      const std::filesystem::path& folder);

// The fingerprint of the settings a production is made with: the SHA-256 of the canonical
// JSON of its body without its inputs.
std::string SettingsFingerprint(const nlohmann::json& body);

// An append-only JSON-lines file of our own (owner-only); each line is written whole and on
// the disk when append() returns. Safe to use from several threads.
class Log {
 public:
  static Result<Log> Open(const std::string& path);
  Log(Log&& other) noexcept;
  Status append(const nlohmann::json& j);
  const std::string& path() const { return path_; }
  std::size_t appended() const { return appended_; }

 private:
  Log(std::string path, quillora::fs::AppendFile file, bool torn)
      : path_(std::move(path)), file_(std::move(file)), torn_(torn) {}
  std::string path_;
  quillora::fs::AppendFile file_;
  std::mutex mu_;
  bool torn_ = false;
  std::size_t appended_ = 0;
};

// What identifies a file's bytes without reading them: when none of these changed, neither
// did its content (as far as any backup tool trusts).
struct FileKey {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtimeNs = 0;
  auto operator<=>(const FileKey&) const = default;
};
// The key of the file at `path` (links followed); errno on failure.
std::expected<FileKey, int> KeyOf(const std::string& path);

// Digests of files by key, read from and appended to a log.
class HashCache {
 public:
  void load(const std::string& path);  // a missing or unreadable file is an empty cache
  std::optional<std::string> find(const FileKey& k) const;
  // Remembers the digest; appended to `log` when one is given and it is new.
  Status put(const FileKey& k, const std::string& sha256, Log* log);
  std::size_t size() const { return map_.size(); }
  // Writes the file anew when most of its lines no longer count: keys that were looked up or
  // put since load() stay, and so do those of devices this run did not see (the folder's other
  // machines); a key of a seen device that was not used is of a file since changed or gone.
  Status compact(const std::string& path) const;

 private:
  mutable std::mutex mu_;
  std::map<FileKey, std::string> map_;
  mutable std::set<FileKey> used_;
  std::size_t lines_ = 0;  // in the file: loaded and appended
};

// Whether a file of `lines` lines that comes down to `live` is worth writing anew.
bool WorthCompacting(std::size_t lines, std::size_t live);
// Reads the state file again and writes it anew from what it comes down to, when that is worth
// it; the file must not be open for appending.
Status CompactState(const std::string& path);

}  // namespace quillora::sync
