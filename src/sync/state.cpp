/*
 * Keeps what sync remembers as JSON lines: entries for productions with their results, and a cache
 * of file digests. Reading goes through eachLine, which passes over lines it cannot parse;
 * State::apply and HashCache::load let later lines replace earlier ones, so a change is recorded
 * by appending to a Log. Once superseded lines pile up, CompactState and HashCache::compact write
 * the file anew. SettingsFingerprint gives the second half of an entry's key, next to the content
 * hash. Log and HashCache each guard their own data with a mutex, while State has none and leaves
 * that to its user.
 */
#include "sync/state.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "batch/manifest.hpp"
#include "fs/os.hpp"
#include "json/json.hpp"
#include "sync/digest.hpp"
#include "text/text.hpp"

namespace quillora::sync {

using Json = nlohmann::json;

namespace {

// A SHA-256 is 32 bytes, so 64 characters in hex.
bool isHash(const Json& j) { return j.is_string() && j.get<std::string>().size() == 64; }

// A path as written: itself, or the hex of its bytes when it is not UTF-8.
Json pathJSON(const std::string& p) {
  // JSON text has to be UTF-8, but a file name on Linux can hold other bytes; the hex form brings
  // those back exactly.
  if (batch::validUTF8(p)) return p;
  return Json{{"hex", batch::hexOf(p)}};
}

// Reads both forms pathJSON writes. For another shape it gives nullopt, which makes EntryFromJSON
// refuse a line over a path or an output's name, but merely leaves `source` empty.
std::optional<std::string> pathFrom(const Json& j) {
  if (j.is_string()) return j.get<std::string>();
  if (j.is_object() && j.contains("hex") && j["hex"].is_string())
    return batch::fromHex(j["hex"].get<std::string>());
  return std::nullopt;
}

// Each line of a JSON-lines file that parses as an object.
// The number of lines read.
template <class F>
Result<std::size_t> eachLine(const std::string& path, F&& f) {
  // A device or a pipe in its place (a link to /dev/zero in a shared folder) could be read
  // forever.
  if (quillora::fs::NotAFile(path))
    return fail(fmt::format("reading {}: not a file", text::Printable(path)));
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // On a first run there is no file yet, which counts as zero lines and not as an error.
    if (errno == ENOENT) return std::size_t{0};
    return fail(fmt::format("reading {}: {}", text::Printable(path), std::strerror(errno)));
  }
  std::string line;
  std::size_t lines = 0;
  while (std::getline(in, line)) {
    // Counted before parsing, so that unreadable lines also weigh towards compaction.
    ++lines;
    auto j = quillora::json::ParseJSON(line);
    if (j && j->is_object()) f(*j);
  }
  return lines;
}

}  // namespace

Json ToJSON(const Entry& e) {
  Json paths = Json::array();
  for (const auto& p : e.paths) paths.push_back(pathJSON(p));
  Json outputs = Json::array();
  for (const auto& o : e.outputs) {
    Json out = {{"name", pathJSON(o.name)}, {"size", o.size}, {"sha256", o.sha256}};
    if (!o.format.empty()) out["format"] = o.format;
    if (!o.source.empty()) out["source"] = pathJSON(o.source);
    outputs.push_back(std::move(out));
  }
  return {{"sha256", e.hash},
          {"size", e.size},
          {"paths", std::move(paths)},
          {"settings", e.settings},
          {"production", e.production},
          {"status", e.status},
          {"outputs", std::move(outputs)}};
}

// All or nothing: one missing or mistyped required field refuses the whole line, so callers do not
// see a half-filled entry. The types are checked before the get calls, which would throw on a
// wrong one.
std::optional<Entry> EntryFromJSON(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  auto str = [&](const char* k) -> std::optional<std::string> {
    auto it = j.find(k);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  Entry e;
  auto hash = j.find("sha256");
  auto size = j.find("size");
  auto paths = j.find("paths");
  auto outputs = j.find("outputs");
  auto settings = str("settings"), production = str("production"), status = str("status");
  if (hash == j.end() || !isHash(*hash) || size == j.end() || !size->is_number_unsigned() ||
      paths == j.end() || !paths->is_array() || outputs == j.end() || !outputs->is_array() ||
      !settings || !production || !status)
    return std::nullopt;
  // The planner treats a status it does not test for like "done", so an unknown word must not get
  // through.
  if (*status != kProcessing && *status != kDone && *status != kFailed && *status != kGone)
    return std::nullopt;
  e.hash = hash->get<std::string>();
  e.size = size->get<std::uint64_t>();
  e.settings = *settings;
  e.production = *production;
  e.status = *status;
  for (const auto& p : *paths) {
    auto path = pathFrom(p);
    if (!path) return std::nullopt;
    e.paths.insert(*path);
  }
  for (const auto& o : *outputs) {
    if (!o.is_object() || !o.contains("name") || !o.contains("size") || !o.contains("sha256") ||
        !o["size"].is_number_unsigned() || !isHash(o["sha256"]))
      return std::nullopt;
    auto name = pathFrom(o["name"]);
    if (!name) return std::nullopt;
    Output out{*name, o["size"].get<std::uint64_t>(), o["sha256"].get<std::string>()};
    // Format and source are optional, so lines without them still load.
    if (auto f = o.find("format"); f != o.end() && f->is_string())
      out.format = f->get<std::string>();
    if (auto src = o.find("source"); src != o.end())
      if (auto p = pathFrom(*src)) out.source = *p;
    e.outputs.push_back(std::move(out));
  }
  return e;
}

// The pointer leads into byHash. Adding other entries leaves it valid, but apply() with the same
// key changes what it points to.
const Entry* State::find(const std::string& hash, const std::string& settings) const {
  auto h = byHash.find(hash);
  if (h == byHash.end()) return nullptr;
  auto s = h->second.find(settings);
  return s == h->second.end() ? nullptr : &s->second;
}

// The inner map is sorted by fingerprint, so the pick is stable but says nothing about age.
const Entry* State::anyOf(const std::string& hash) const {
  auto h = byHash.find(hash);
  return h == byHash.end() || h->second.empty() ? nullptr : &h->second.begin()->second;
}

void State::apply(Entry e) {
  // Creates an empty entry for a new key, so first and later lines take the same route. The paths
  // must be merged before the move below overwrites them: {a.wav} followed by {b.wav} leaves both,
  // with status and outputs from the later line.
  auto& slot = byHash[e.hash][e.settings];
  // The paths seen add up: a line written for a rename must not forget the older names.
  e.paths.insert(slot.paths.begin(), slot.paths.end());
  slot = std::move(e);
}

Result<State> ReadState(const std::string& path) {
  State s;
  auto st = eachLine(path, [&](const Json& j) {
    if (auto dir = j.find("download_dir"); dir != j.end()) {
      // The folder line holds this one key. With other keys beside it the line is ignored, and is
      // not tried as an entry either. The last such line wins.
      if (auto p = pathFrom(*dir); p && j.size() == 1) s.downloadDir = *p;
    } else if (auto e = EntryFromJSON(j)) {
      s.apply(std::move(*e));
    }
  });
  if (!st) return fail(st.error());
  s.lines = *st;
  return s;
}

std::string State::text() const {
  std::string out;
  auto add = [&](const Json& j) {
    auto line = quillora::json::WriteJSON(j, false);
    out += (line ? *line : j.dump()) + "\n";
  };
  if (!downloadDir.empty()) add(DownloadDirJSON(downloadDir));
  for (const auto& [hash, bySettings] : byHash)
    for (const auto& [settings, e] : bySettings) add(ToJSON(e));
  return out;
}

// Must count exactly the lines text() writes, since WorthCompacting weighs one against the other.
std::size_t State::live() const {
  std::size_t n = downloadDir.empty() ? 0 : 1;
  for (const auto& [hash, bySettings] : byHash) n += bySettings.size();
  return n;
}

// With 100 live lines, 264 are still left alone and 265 are rewritten. The constant spares small
// files from frequent rewriting.
bool WorthCompacting(std::size_t lines, std::size_t live) { return lines > 2 * live + 64; }

// Rewriting also drops the lines that could not be read, as text() knows just what was loaded.
Status CompactState(const std::string& path) {
  auto s = ReadState(path);
  if (!s) return fail(s.error());
  if (!WorthCompacting(s->lines, s->live())) return {};
  return quillora::fs::WriteAtomically(path, s->text(), 0600);
}

Json DownloadDirJSON(const std::string& dir) { return {{"download_dir", pathJSON(dir)}}; }

Result<std::vector<results::ExpectedFile>> SavedFiles(const State& s,
                                                      const std::filesystem::path& folder) {
  if (s.downloadDir.empty())
    return fail("the sync state does not say where its results were saved: run sync once more");
  // Joining with an absolute path yields that path alone, so both forms of downloadDir work.
  // Normalizing is textual: folder /a/b with ../out gives /a/out without looking at the disk.
  const std::filesystem::path out =
      (folder / quillora::fs::toPath(s.downloadDir)).lexically_normal();
  std::vector<results::ExpectedFile> files;
  for (const auto& [hash, bySettings] : s.byHash)
    for (const auto& [settings, e] : bySettings)
      for (const auto& o : e.outputs)
        files.push_back(
            {quillora::fs::pathText((out / quillora::fs::toPath(o.name)).lexically_normal()),
             o.sha256, o.size});
  return files;
}

// The body must be a JSON object, as erasing by key throws on other types. Object keys are kept
// sorted, so their order in the request does not matter, while the order inside arrays does.
std::string SettingsFingerprint(const Json& body) {
  Json b = body;
  // The inputs are what is synced, not how it is processed.
  b.erase("input_file");
  if (auto mi = b.find("multi_input_files"); mi != b.end() && mi->is_array())
    for (auto& t : *mi)
      if (t.is_object()) t.erase("input_file");
  auto text = quillora::json::WriteJSON(b, false);
  return Sha256Hex(text ? *text : b.dump());
}

Result<Log> Log::Open(const std::string& path) {
  auto file = quillora::fs::AppendFile::Open(path, 0600);
  if (!file)
    return fail(
        fmt::format("opening {}: {}", text::Printable(path), quillora::fs::Reason(file.error())));
  return Log(path, std::move(*file), batch::EndsMidLine(path));
}

// A mutex cannot be moved, so the new Log starts with its own. No other thread may use the old one
// meanwhile.
Log::Log(Log&& other) noexcept
    : path_(std::move(other.path_)),
      file_(std::move(other.file_)),
      torn_(other.torn_),
      appended_(other.appended_) {}

Status Log::append(const Json& j) {
  auto text = quillora::json::WriteJSON(j, false);
  if (!text) return fail(text.error());
  // Text and newline go out in a single write under the lock, so lines from several threads do not
  // mix.
  std::string line = *text + "\n";
  std::lock_guard lock(mu_);
  // A line torn by a crash must not swallow our first one.
  if (torn_) line.insert(0, "\n");
  if (auto st = file_.append(line); !st)
    return fail(
        fmt::format("writing {}: {}", text::Printable(path_), quillora::fs::Reason(st.error())));
  // Cleared after a successful write, so a failed first attempt leaves the separating newline to
  // the next one.
  torn_ = false;
  ++appended_;
  return {};
}

namespace {

// HashCache::load looks for these same field names, so the two must change together.
Json hashLine(const FileKey& k, const std::string& sha256) {
  return Json{{"dev", k.device},
              {"ino", k.inode},
              {"size", k.size},
              {"mtime_ns", k.mtimeNs},
              {"sha256", sha256}};
}

}  // namespace

void HashCache::load(const std::string& path) {
  std::lock_guard lock(mu_);
  auto lines = eachLine(path, [&](const Json& j) {
    auto num = [&](const char* k) { return j.contains(k) && j[k].is_number_integer(); };
    if (!num("dev") || !num("ino") || !num("size") || !num("mtime_ns") || !j.contains("sha256") ||
        !isHash(j["sha256"]))
      return;
    FileKey k{j["dev"].get<std::uint64_t>(), j["ino"].get<std::uint64_t>(),
              j["size"].get<std::uint64_t>(), j["mtime_ns"].get<std::int64_t>()};
    // Loading does not mark the key as used; compact() relies on that to tell touched keys from
    // leftovers.
    map_[k] = j["sha256"].get<std::string>();
  });
  lines_ = lines ? *lines : 0;
}

std::optional<std::string> HashCache::find(const FileKey& k) const {
  std::lock_guard lock(mu_);
  auto it = map_.find(k);
  if (it == map_.end()) return std::nullopt;
  used_.insert(k);
  return it->second;
}

Status HashCache::put(const FileKey& k, const std::string& sha256, Log* log) {
  {
    std::lock_guard lock(mu_);
    // Marked before the early return, so that an unchanged digest is kept by compact() too.
    used_.insert(k);
    auto it = map_.find(k);
    if (it != map_.end() && it->second == sha256) return {};
    map_.insert_or_assign(k, sha256);
    if (log) ++lines_;
  }
  if (!log) return {};
  // Done outside the cache's lock, as Log has its own and lookups need not wait for the disk.
  return log->append(hashLine(k, sha256));
}

Status HashCache::compact(const std::string& path) const {
  std::string text;
  std::size_t live = 0;
  {
    std::lock_guard lock(mu_);
    std::set<std::uint64_t> seen;
    for (const auto& k : used_) seen.insert(k.device);
    // Say device 1 has key A, used, and B, unused, and device 2 has C, unused. A and C stay and B
    // goes. When no key was used, no device counts as seen and everything stays.
    auto kept = [&](const FileKey& k) { return used_.contains(k) || !seen.contains(k.device); };
    for (const auto& [k, sha256] : map_) live += kept(k) ? 1 : 0;
    if (!WorthCompacting(lines_, live)) return {};
    for (const auto& [k, sha256] : map_) {
      if (!kept(k)) continue;
      auto line = quillora::json::WriteJSON(hashLine(k, sha256), false);
      if (!line) return fail(line.error());
      text += *line + "\n";
    }
  }
  return quillora::fs::WriteAtomically(path, text, 0600);
}

}  // namespace quillora::sync
