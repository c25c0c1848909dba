/*
 * Loads, edits and saves the per-user settings and works out which base URL applies. One table
 * ties each JSON member and command-line key to a Config member, and loading, encoding and field
 * access all go through it. A change runs through Update, which holds a lock while it loads the
 * file, lets the caller edit the record and has Save replace the file by a rename. The base URL
 * comes from the option, then the environment, then the file, then the built-in origin.
 */
#include "config/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/io.hpp"
#include "fs/fs.hpp"
#include "json/json.hpp"
#include "output/output.hpp"
#include "text/text.hpp"

namespace quillora::config {

namespace {

// The two names are not interchangeable: json is matched against the file, key against what the
// user types.
struct Field {
  std::string_view json;
  std::string_view key;
  std::string Config::*member;
};

// Encode writes members in this order. A new setting needs an entry here and a place in the list
// that unknownKey spells out by hand.
constexpr std::array<Field, 4> kFields = {{
    {"api_key", "api-key", &Config::APIKey},
    {"base_url", "base-url", &Config::BaseURL},
    {"default_preset", "default-preset", &Config::DefaultPreset},
    {"download_dir", "download-dir", &Config::DownloadDir},
}};

const Field* fieldByKey(std::string_view key) {
  for (auto& f : kFields)
    if (f.key == key) return &f;
  return nullptr;
}

Error unknownKey(std::string_view key) {
  return errorf("unknown config key {} (allowed: api-key, base-url, default-preset, download-dir)",
                text::Quote(key));
}

std::string stripSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// An unset variable and an empty one look the same to callers.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The directory part of a path; "" for a bare name (and for a file in "/").
std::string dirOf(const std::string& path) {
  auto slash = path.find_last_of(kPathSeparators);
  return slash == std::string::npos ? "" : path.substr(0, slash);
}

// Creates missing parents first, by recursion: for a/b/c with only a present, it makes a/b and
// then a/b/c. An empty name means there is nothing to create.
Status mkdirAll(const std::string& dir) {
  if (dir.empty()) return {};
  struct stat st {};
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(fmt::format("mkdir {}: not a directory", dir));
  }
  auto slash = dir.find_last_of(kPathSeparators);
  if (slash != std::string::npos && slash > 0)
    if (auto r = mkdirAll(dir.substr(0, slash)); !r) return r;
  // Another process may create the directory between the stat and this call, so EEXIST counts as
  // success. Mode 0700 keeps new directories to their owner.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(fmt::format("mkdir {}: {}", dir, std::strerror(errno)));
  return {};
}

}  // namespace

std::string DefaultBaseURL() { return QUILLORA_WEB_ORIGIN; }

std::optional<std::string> HomePath() {
  auto home = homeDir();
  if (!home) return std::nullopt;
  return fmt::format("{}{}.quillora{}config.json", *home, kPathSeparator, kPathSeparator);
}

std::string DefaultPath(std::ostream& diag) {
  if (auto path = HomePath()) return *path;
  output::Yellow.Write(diag, fmt::format("Warning: could not determine home directory: {} is not "
                                         "defined\n",
                                         kHomeVariable));
  return "";
}

Result<Config> Load(const std::string& path) {
  if (path.empty()) return Config{};
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return Config{};
    return fail(wrapf(Error(std::strerror(errno)), "reading config: open {}: ", path));
  }
  std::string content;
  char chunk[4096];
  while (true) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may overwrite errno, so the read error is kept first.
      int err = errno;
      close(fd);
      return fail(wrapf(Error(std::strerror(err)), "reading config: read {}: ", path));
    }
    content.append(chunk, static_cast<std::size_t>(n));
  }
  close(fd);

  auto doc = json::ReadWholeJSON(content);
  if (!doc) return fail(wrapf(doc.error(), "parsing config: "));
  Config cfg;
  if (doc->is_null()) return cfg;
  if (!doc->is_object())
    return fail(wrapf(Error("cannot read " + std::string(doc->type_name()) + " into the settings"),
                      "parsing config: "));
  // Member names match without regard to case, so API_KEY sets the same field as api_key. Unknown
  // members are skipped and not kept, so a later save writes the file without them.
  for (auto& [name, value] : doc->items()) {
    for (auto& f : kFields) {
      if (!text::EqualFold(name, f.json)) continue;
      // A null leaves the field as it was, and the search ends because the name has already
      // matched.
      if (value.is_null()) break;
      if (!value.is_string())
        return fail(wrapf(Error(fmt::format("member {} must be a string, not {}", text::Quote(name),
                                            value.type_name())),
                          "parsing config: "));
      cfg.*f.member = value.get<std::string>();
      break;
    }
  }
  return cfg;
}

// Empty fields are left out, so clearing a setting removes its member. The separator is added
// before each member, which avoids a trailing comma; a record with nothing set becomes {} and a
// newline.
std::string Encode(const Config& cfg) {
  std::string body;
  for (auto& f : kFields) {
    const std::string& v = cfg.*f.member;
    if (v.empty()) continue;
    body += body.empty() ? "\n" : ",\n";
    body += "  " + json::JSONString(f.json) + ": " + json::JSONString(v);
  }
  return body.empty() ? "{}\n" : "{" + body + "\n}\n";
}

Status Save(const std::string& named, const Config& cfg) {
  // Renaming over a link would replace the link itself.
  auto target = fs::FinalTarget(named);
  if (!target) return fail(wrapf(target.error(), "writing config: "));
  const std::string& path = *target;
  // A link's target may lie in another directory than the one Update prepared, so the target's own
  // parent is created here.
  if (auto r = mkdirAll(dirOf(path)); !r)
    return fail(wrapf(r.error(), "creating config directory: "));

  // A unique temporary name beside the target: concurrent saves never share a file, and the
  // rename leaves either the old or the new content.
  auto file = fs::AtomicFile::Create(path, 0600);
  if (!file) return fail(wrapf(file.error(), "writing config: "));
  if (auto st = file->write(Encode(cfg)); !st) return fail(wrapf(st.error(), "writing config: "));
  if (auto st = file->finish(); !st) return fail(wrapf(st.error(), "writing config: "));
  if (auto st = file->commit(); !st) return fail(wrapf(st.error(), "saving config: "));
  return {};
}

Status Update(const std::string& path, const std::function<Status(Config&)>& change) {
  // The lock file lives in this directory, so the directory must exist before the lock is taken.
  if (auto r = mkdirAll(dirOf(path)); !r)
    return fail(wrapf(r.error(), "creating config directory: "));
  // Beside the name given, not the link's target: every writer of that name meets the same lock.
  auto lock = fs::LockFile::Acquire(path + ".lock");
  if (!lock) return fail(wrapf(lock.error(), "locking config: "));

  // Loading must stay under the lock; a record read earlier could overwrite another process's
  // change.
  auto cfg = Load(path);
  if (!cfg) return fail(wrapf(cfg.error(), "loading config: "));
  if (auto st = change(*cfg); !st) return st;
  return Save(path, *cfg);
}

Result<std::string> GetField(const Config& cfg, std::string_view key) {
  const Field* f = fieldByKey(key);
  if (f == nullptr) return fail(unknownKey(key));
  return cfg.*f->member;
}

Status SetField(Config& cfg, std::string_view key, std::string_view value) {
  const Field* f = fieldByKey(key);
  if (f == nullptr) return fail(unknownKey(key));
  // Only base-url is normalized, by dropping trailing slashes so that paths can be appended. An
  // empty value clears the setting, as Encode omits it.
  cfg.*f->member = key == "base-url" ? stripSlashes(value) : std::string(value);
  return {};
}

std::string ResolveBaseURLFromConfig(std::string_view option, const Config* cfg) {
  if (!option.empty()) return stripSlashes(option);
  if (auto v = env("QUILLORA_BASE_URL"); !v.empty()) return stripSlashes(v);
  if (cfg != nullptr && !cfg->BaseURL.empty()) return stripSlashes(cfg->BaseURL);
  return DefaultBaseURL();
}

// Tests the same sources in the same order as ResolveBaseURLFromConfig; change both together or
// the reported source will be wrong.
std::string BaseURLSource(std::string_view option, const Config& cfg, const std::string& path) {
  if (!option.empty()) return "--base-url";
  if (!env("QUILLORA_BASE_URL").empty()) return "QUILLORA_BASE_URL";
  if (!cfg.BaseURL.empty()) return "profile file " + path;
  return "default";
}

// A file that cannot be loaded counts as empty here and its error is dropped, so the option, the
// environment and the default still work.
std::string ResolveBaseURL(std::string_view option, const std::string& path) {
  auto cfg = Load(path);
  Config empty;
  return ResolveBaseURLFromConfig(option, cfg ? &*cfg : &empty);
}

// abcdefgh becomes ****efgh. Keys of up to four characters, the empty one included, give a fixed
// ****, since keeping the last four would show them whole.
std::string MaskKey(std::string_view key) {
  if (key.size() <= 4) return "****";
  return std::string(key.size() - 4, '*') + std::string(key.substr(key.size() - 4));
}

}  // namespace quillora::config
