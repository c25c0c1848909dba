/*
 * Finds, reads and edits the settings file a project folder can carry. LoadProject is lenient: a
 * broken file or a bad member becomes a warning in the returned settings, and the rest still
 * applies. SetProjectValue is strict and returns an error before it writes anything if the key is
 * unknown or the file cannot be parsed. Both go through readDocument and share kProjectKeys, so a
 * setting added to that table can be both read and set.
 */
#include "config/project.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "cli/command.hpp"
#include "fs/fs.hpp"
#include "json/json.hpp"
#include "text/text.hpp"

namespace quillora::config {

namespace {

namespace stdfs = std::filesystem;

// Members that would choose the key or where it travels.
bool refused(std::string_view member) {
  // Case is ignored, so "API_KEY" is refused just like "api_key".
  return text::EqualFold(member, "api_key") || text::EqualFold(member, "base_url");
}

// The config keys a project file may hold, with their member names.
struct ProjectKey {
  // `key` is the spelling used on the command line, `member` the one in the JSON, and `field`
  // points at the setting that LoadProject fills.
  std::string_view key;
  std::string_view member;
  std::string ProjectSettings::*field;
};
constexpr ProjectKey kProjectKeys[] = {
    {"profile", "profile", &ProjectSettings::profile},
    {"default-preset", "default_preset", &ProjectSettings::defaultPreset},
    {"download-dir", "download_dir", &ProjectSettings::downloadDir},
};

// A file that cannot be opened and one holding a bare null both count as an empty object, so
// SetProjectValue can start from nothing. Other values that are not objects are errors, since the
// callers go through members.
Result<nlohmann::json> readDocument(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return nlohmann::json::object();
  std::stringstream s;
  s << in.rdbuf();
  auto doc = json::ReadWholeJSON(s.str());
  if (!doc) return fail(doc.error());
  if (doc->is_null()) return nlohmann::json::object();
  if (!doc->is_object())
    return fail(fmt::format("a project file holds an object, not {}", doc->type_name()));
  return *doc;
}

// Only what shapes the audio: publishing, metadata and the like stay with the command line.
void takeProduction(ProjectSettings& p, const nlohmann::json& value) {
  if (!value.is_object()) {
    p.warnings.push_back(fmt::format("{}: \"production\" must be an object, not {}; ignored",
                                     p.path, value.type_name()));
    return;
  }
  // Each part is judged alone: one with the wrong type or an unknown name costs a warning, and its
  // neighbours are still taken.
  for (auto& [key, part] : value.items()) {
    const bool list = key == "output_files" && part.is_array();
    const bool section = key == "algorithms" && part.is_object();
    if (list || section)
      p.production[key] = part;
    else
      p.warnings.push_back(fmt::format(
          "{}: \"production.{}\" is not taken from a project file (allowed: output_files, a "
          "list, and algorithms, an object); ignored",
          p.path, key));
  }
}

}  // namespace

// Walks upwards from `dir`, but only when it lies in the home directory, and no further than home.
// From /home/u/a/b it tries b, a and u, then stops. Outside home only `dir` itself is tried.
std::optional<std::string> FindProjectFile(const std::string& dir,
                                           const std::optional<std::string>& home) {
  std::error_code ec;
  stdfs::path here = stdfs::weakly_canonical(dir, ec);
  if (ec) return std::nullopt;
  std::optional<stdfs::path> top;
  if (home) {
    stdfs::path h = stdfs::weakly_canonical(*home, ec);
    auto rel = here.lexically_relative(h);
    // Relative to home, a folder inside it starts with a name (home itself gives "."), while one
    // outside starts with "..". Without `top` the walk ends after one step.
    if (!ec && !rel.empty() && *rel.begin() != "..") top = h;
  }
  while (true) {
    stdfs::path candidate = here / kProjectFileName;
    if (stdfs::is_regular_file(candidate, ec)) return candidate.string();
    // Checked after the candidate, so home's own file is still considered. The parent comparison
    // stops at the root, which is its own parent.
    if (!top || here == *top || here == here.parent_path()) return std::nullopt;
    here = here.parent_path();
  }
}

ProjectSettings LoadProject(const std::string& path) {
  ProjectSettings p;
  p.path = path;
  auto doc = readDocument(path);
  if (!doc) {
    p.warnings.push_back(fmt::format("{}: cannot be read ({}); its settings are not used", path,
                                     doc.error().message()));
    return p;
  }
  for (auto& [member, value] : doc->items()) {
    // Refused members are dropped before their value is looked at, whatever its type.
    if (refused(member)) {
      p.warnings.push_back(fmt::format(
          "{}: \"{}\" is refused in a project file, which may not choose the API key or the "
          "service it goes to; set it with 'quillora config set' or --profile",
          path, member));
      continue;
    }
    if (text::EqualFold(member, "production")) {
      takeProduction(p, value);
      continue;
    }
    // A member that matches no entry leaves this loop without a warning.
    for (auto& k : kProjectKeys) {
      if (!text::EqualFold(member, k.member)) continue;
      if (!value.is_string())
        p.warnings.push_back(fmt::format("{}: \"{}\" must be a string, not {}; ignored", path,
                                         member, value.type_name()));
      else
        p.*k.field = value.get<std::string>();
    }
  }
  // Cleared here, a bad name costs only a warning; left in, it would reach SelectProfile and end
  // the run as a usage error.
  if (!p.profile.empty() && !cli::validateIdentifier(p.profile, "profile")) {
    p.warnings.push_back(
        fmt::format("{}: profile {} is not a profile name; ignored", path, text::Quote(p.profile)));
    p.profile.clear();
  }
  if (!p.downloadDir.empty()) {
    // Relative to the project, wherever below it the command runs.
    stdfs::path dir = p.downloadDir;
    // With the project file in /work/show, "out" becomes "/work/show/out"; an absolute path is
    // kept as it is.
    if (dir.is_relative()) p.downloadDir = (stdfs::path(path).parent_path() / dir).string();
  }
  return p;
}

// Changes one member of the parsed document and writes the whole of it back, so members this code
// does not know survive.
Status SetProjectValue(const std::string& path, const std::string& key, const std::string& value) {
  const ProjectKey* found = nullptr;
  for (auto& k : kProjectKeys)
    if (k.key == key) found = &k;
  if (found == nullptr)
    return fail(usageError(Error(fmt::format(
        "{} cannot be set in a project file (allowed: profile, default-preset, download-dir)",
        text::Quote(key)))));
  auto doc = readDocument(path);
  if (!doc) return fail(wrapf(doc.error(), "reading {}: ", path));
  // An empty value removes the member, and removing one that is not there does nothing.
  if (value.empty())
    doc->erase(std::string(found->member));
  else
    (*doc)[std::string(found->member)] = value;
  // Shared with whoever shares the folder: no secrets in it, ordinary permissions.
  auto file = fs::AtomicFile::Create(path, 0644);
  if (!file) return fail(wrapf(file.error(), "writing {}: ", path));
  auto text = json::WriteJSON(*doc, true);
  if (!text) return fail(text.error());
  // Each step must succeed before the next; commit comes last, so a failed write or finish returns
  // before it.
  if (auto st = file->write(*text + "\n"); !st) return fail(st.error());
  if (auto st = file->finish(); !st) return fail(st.error());
  if (auto st = file->commit(); !st) return fail(st.error());
  return {};
}

}  // namespace quillora::config
