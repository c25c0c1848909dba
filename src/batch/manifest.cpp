#include "batch/manifest.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>

#include "fs/os.hpp"
#include "json/json.hpp"
#include "text/text.hpp"

namespace quillora::batch {

namespace {
// An empty text is recorded as null.
nlohmann::json orNull(const std::string& s) {
  return s.empty() ? nlohmann::json() : nlohmann::json(s);
}
}  // namespace

// A path that is not UTF-8 is written with its bytes replaced in "input"; "input_hex" keeps
// them, so that --resume still knows the file.
std::string hexOf(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::optional<std::string> fromHex(const std::string& hex) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

bool validUTF8(std::string_view s) {
  while (!s.empty()) {
    text::Rune r = text::DecodeRune(s);
    if (!r.valid) return false;
    s.remove_prefix(r.len);
  }
  return true;
}

bool EndsMidLine(const std::string& path) {
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  if (!f || f.tellg() <= 0) return false;
  f.seekg(-1, std::ios::end);
  return f.get() != '\n';
}

nlohmann::json ToJSON(const Record& r) {
  nlohmann::json files = nlohmann::json::array();
  for (const auto& f : r.files) files.push_back(engine::SavedFileJSON(f));
  nlohmann::json j = {{"input", r.input.path},
                      {"size", r.input.size},
                      {"modified", orNull(r.input.modified)},
                      {"production", orNull(r.production)},
                      {"status", r.status},
                      {"production_status", orNull(r.serviceStatus)},
                      {"files", std::move(files)},
                      {"error", orNull(r.error)}};
  if (!r.hook.empty()) j["hook"] = r.hook;
  if (!validUTF8(r.input.path)) j["input_hex"] = hexOf(r.input.path);
  return j;
}

Result<Manifest> Manifest::Open(const std::string& path) {
  auto file = quillora::fs::AppendFile::Open(path, 0644);
  if (!file)
    return fail(fmt::format("opening manifest {}: {}", text::Printable(path),
                            quillora::fs::Reason(file.error())));
  return Manifest(path, std::move(*file));
}

Manifest::Manifest(Manifest&& other) noexcept
    : path_(std::move(other.path_)), file_(std::move(other.file_)) {}

Status Manifest::append(const Record& r) {
  auto text = json::WriteJSON(ToJSON(r), false);
  if (!text) return fail(text.error());
  std::unique_lock lock(mu_);
  if (!endChecked_) {
    // A line torn by a crash ends without its line break: ours starts on a line of its own.
    if (EndsMidLine(path_)) pending_ += "\n";
    endChecked_ = true;
  }
  pending_ += *text;
  pending_ += "\n";
  const std::uint64_t group = taken_ + 1;
  ++waiting_[group];
  // The first line of a group writes it, with whatever came meanwhile; the others wait for it.
  while (done_ < group) {
    if (writing_) {
      written_.wait(lock);
      continue;
    }
    writing_ = true;
    const std::uint64_t mine = ++taken_;
    std::string lines = std::move(pending_);
    pending_.clear();
    lock.unlock();
    // Whole lines in one write: each is in the file whole or not at all, even beside another
    // run's lines.
    auto st = file_.append(lines);
    lock.lock();
    if (!st) failed_.emplace(mine, st.error());
    done_ = mine;
    writing_ = false;
    written_.notify_all();
  }
  Status result;
  if (auto it = failed_.find(group); it != failed_.end()) {
    result = fail(fmt::format("writing manifest {}: {}", text::Printable(path_),
                              quillora::fs::Reason(it->second)));
  }
  if (--waiting_[group] == 0) {
    waiting_.erase(group);
    failed_.erase(group);
  }
  return result;
}

std::string ResumeKey(const Input& in) {
  return fmt::format("{}\n{}\n{}", in.path, in.size, in.modified);
}

Result<ManifestState> ReadManifest(const std::string& path) {
  ManifestState state;
  // Only a file holds records to take up: a device or a pipe in its place (/dev/full, /dev/zero)
  // could be read forever.
  if (quillora::fs::NotAFile(path)) return state;
  std::ifstream f(quillora::fs::toPath(path), std::ios::binary);
  if (!f) {
    if (errno == ENOENT) return state;
    return fail(
        fmt::format("reading manifest {}: {}", text::Printable(path), std::strerror(errno)));
  }
  std::string line;
  while (std::getline(f, line)) {
    auto j = json::ParseJSON(line);
    if (!j || !j->is_object()) continue;
    auto status = j->value("status", nlohmann::json());
    auto input = j->value("input", nlohmann::json());
    auto hex = j->value("input_hex", nlohmann::json());
    auto size = j->value("size", nlohmann::json());
    auto modified = j->value("modified", nlohmann::json());
    if (!status.is_string() || !input.is_string() || !size.is_number_unsigned() ||
        !modified.is_string())
      continue;
    Input in;
    in.path = input.get<std::string>();
    if (hex.is_string()) {
      auto raw = fromHex(hex.get<std::string>());
      if (!raw) continue;
      in.path = *raw;
    }
    in.size = size.get<std::uint64_t>();
    in.modified = modified.get<std::string>();
    const std::string key = ResumeKey(in);
    const std::string st = status.get<std::string>();
    auto production = j->value("production", nlohmann::json());
    const std::string uuid = production.is_string() ? production.get<std::string>() : "";
    auto continuing = state.interrupted.find(key);
    if (st == kDone || st == kStarted) {
      state.succeeded.insert(key);
      state.interrupted.erase(key);
    } else if (state.succeeded.contains(key)) {
      continue;  // done once is done
    } else if (st == kInterrupted && !uuid.empty()) {
      state.interrupted[key] = uuid;
    } else if ((st == kFailed || st == kTimedOut) && continuing != state.interrupted.end() &&
               continuing->second == uuid) {
      continue;  // a continued wait that did not get through: the production is still worth it
    } else {
      state.interrupted.erase(key);
    }
  }
  return state;
}

Result<std::set<std::string>> SucceededInputs(const std::string& path) {
  auto state = ReadManifest(path);
  if (!state) return fail(state.error());
  return std::move(state->succeeded);
}

}  // namespace quillora::batch
