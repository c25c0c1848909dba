/*
 * Reads a record line by line, lets the readers in kReaders pick the files out of each JSON
 * object, and then reduces the list to one entry per path. Lines no reader knows are skipped, but
 * at least one must be known for the call to succeed.
 */
#include "results/verify.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "fs/fs.hpp"
#include "json/json.hpp"
#include "text/text.hpp"

namespace quillora::results {

namespace {

using nlohmann::json;

// One reader per kind of line; each adds what its line lists and says whether it knew it.
using LineReader = bool (*)(const json& line, std::vector<ExpectedFile>& out);

// Returns false before adding anything, so another reader could still try the line. An empty
// "files" array counts as known, so such a manifest gives an empty list and no error.
bool manifestRecord(const json& line, std::vector<ExpectedFile>& out) {
  auto files = line.find("files");
  if (files == line.end() || !files->is_array()) return false;
  for (const auto& f : *files) {
    if (!f.is_object() || !f.contains("path") || !f["path"].is_string()) continue;
    ExpectedFile e;
    e.path = f["path"].get<std::string>();
    // A missing, negative or fractional size leaves `bytes` at 0.
    if (auto b = f.find("bytes"); b != f.end() && b->is_number_unsigned())
      e.bytes = b->get<std::uint64_t>();
    if (auto d = f.find("sha256"); d != f.end() && d->is_string()) e.sha256 = d->get<std::string>();
    out.push_back(std::move(e));
  }
  return true;
}

constexpr LineReader kReaders[] = {manifestRecord};

}  // namespace

Result<std::vector<ExpectedFile>> ReadExpectedFiles(const std::string& path) {
  if (quillora::fs::NotAFile(path))
    return fail(
        errorf("{} is not a file: give a batch manifest or a sync state", text::Printable(path)));
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(errorf("opening {}: {}", text::Printable(path), std::strerror(errno)));
  std::vector<ExpectedFile> listed;
  std::string line;
  bool known = false;
  while (std::getline(in, line)) {
    auto value = quillora::json::ParseJSON(line);
    if (!value || !value->is_object()) continue;
    for (LineReader read : kReaders)
      if (read(*value, listed)) {
        known = true;
        break;
      }
  }
  // Reaching the end of the file does not set bad(); only a failed read does.
  if (in.bad()) return fail(errorf("reading {}: {}", text::Printable(path), std::strerror(errno)));
  // Nothing checked must not pass for everything in order.
  if (!known)
    return fail(errorf("{} holds no records of saved files: give a batch manifest or a sync state",
                       text::Printable(path)));
  // The last entry of a path counts, in the order paths first came.
  std::map<std::string, std::size_t> last;
  std::vector<ExpectedFile> out;
  for (auto& f : listed) {
    // out.size() is the index the entry gets if its path is new. For A, B, A the second A
    // overwrites index 0, giving the later A and then B.
    auto [it, fresh] = last.try_emplace(f.path, out.size());
    if (fresh) {
      out.push_back(std::move(f));
    } else {
      out[it->second] = std::move(f);
    }
  }
  return out;
}

}  // namespace quillora::results
