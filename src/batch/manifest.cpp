#include "batch/manifest.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

#include "json/json.hpp"
#include "text/text.hpp"

namespace quillora::batch {

namespace {
// An empty text is recorded as null.
nlohmann::json orNull(const std::string& s) {
  return s.empty() ? nlohmann::json() : nlohmann::json(s);
}
}  // namespace

nlohmann::json ToJSON(const Record& r) {
  nlohmann::json files = nlohmann::json::array();
  for (const auto& f : r.files)
    files.push_back({{"format", f.Format}, {"path", f.Path}, {"bytes", f.Bytes}});
  nlohmann::json j = {{"input", r.input.path},
                      {"size", r.input.size},
                      {"modified", orNull(r.input.modified)},
                      {"production", orNull(r.production)},
                      {"status", r.status},
                      {"production_status", orNull(r.serviceStatus)},
                      {"files", std::move(files)},
                      {"error", orNull(r.error)}};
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
  std::string line = *text + "\n";
  std::lock_guard lock(mu_);
  // A line is in the file whole or not at all, even beside another run's lines.
  if (auto st = file_.append(line); !st)
    return fail(fmt::format("writing manifest {}: {}", text::Printable(path_),
                            quillora::fs::Reason(st.error())));
  return {};
}

std::string ResumeKey(const Input& in) {
  return fmt::format("{}\n{}\n{}", in.path, in.size, in.modified);
}

Result<std::set<std::string>> SucceededInputs(const std::string& path) {
  std::set<std::string> keys;
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    if (errno == ENOENT) return keys;
    return fail(
        fmt::format("reading manifest {}: {}", text::Printable(path), std::strerror(errno)));
  }
  std::string line;
  while (std::getline(f, line)) {
    auto j = json::ParseJSON(line);
    if (!j || !j->is_object()) continue;
    auto status = j->value("status", nlohmann::json());
    if (!status.is_string() || (status != kDone && status != kStarted)) continue;
    Input in;
    auto input = j->value("input", nlohmann::json());
    auto size = j->value("size", nlohmann::json());
    auto modified = j->value("modified", nlohmann::json());
    if (!input.is_string() || !size.is_number_unsigned() || !modified.is_string()) continue;
    in.path = input.get<std::string>();
    in.size = size.get<std::uint64_t>();
    in.modified = modified.get<std::string>();
    keys.insert(ResumeKey(in));
  }
  return keys;
}

}  // namespace quillora::batch
