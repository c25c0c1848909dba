#include "config/config.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/io.hpp"
#include "json/json.hpp"
#include "output/output.hpp"
#include "text/text.hpp"

namespace quillora::config {

namespace {

struct Field {
  std::string_view json;
  std::string_view key;
  std::string Config::*member;
};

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

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The directory part of a path; "" for a bare name (and for a file in "/").
std::string dirOf(const std::string& path) {
  auto slash = path.find_last_of(kPathSeparators);
  return slash == std::string::npos ? "" : path.substr(0, slash);
}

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
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(fmt::format("mkdir {}: {}", dir, std::strerror(errno)));
  return {};
}

// The end of the chain of symbolic links that starts at `path` (`path` itself when it is no
// link). A dangling link ends at the file it names, which the save then creates.
Result<std::string> finalTarget(const std::string& start) {
  constexpr int kMaxLinks = 40;
  std::string path = start;
  for (int hops = 0; hops <= kMaxLinks; ++hops) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    char buf[PATH_MAX];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    if (n < 0 || n == static_cast<ssize_t>(sizeof buf))
      return fail(wrapf(Error(std::strerror(n < 0 ? errno : ENAMETOOLONG)),
                        "writing config: readlink {}: ", path));
    std::string to(buf, static_cast<std::size_t>(n));
    auto slash = path.find_last_of('/');
    bool relative = !to.empty() && to.front() != '/';
    path = relative && slash != std::string::npos ? path.substr(0, slash + 1) + to : to;
  }
  return fail(wrapf(Error(std::strerror(ELOOP)), "writing config: {}: ", start));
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
  output::Yellow.Write(diag, "Warning: could not determine home directory: $HOME is not defined\n");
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
      int err = errno;
      close(fd);
      return fail(wrapf(Error(std::strerror(err)), "reading config: read {}: ", path));
    }
    content.append(chunk, static_cast<std::size_t>(n));
  }
  close(fd);

  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(content);
  } catch (const nlohmann::json::exception& e) {
    return fail(wrapf(Error(e.what()), "parsing config: "));
  }
  Config cfg;
  if (doc.is_null()) return cfg;
  if (!doc.is_object())
    return fail(wrapf(Error("cannot read " + std::string(doc.type_name()) + " into the settings"),
                      "parsing config: "));
  for (auto& [name, value] : doc.items()) {
    for (auto& f : kFields) {
      if (!text::EqualFold(name, f.json)) continue;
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
  auto target = finalTarget(named);
  if (!target) return fail(target.error());
  const std::string& path = *target;
  if (auto r = mkdirAll(dirOf(path)); !r)
    return fail(wrapf(r.error(), "creating config directory: "));

  std::string bytes = Encode(cfg);
  // A unique temporary name beside the target: concurrent saves never share a file, and the
  // rename leaves either the old or the new content.
  std::string tmp = path + ".tmp-XXXXXX";
  int fd = mkstemp(tmp.data());
  if (fd < 0) return fail(wrapf(Error(std::strerror(errno)), "writing config: open {}: ", tmp));
  auto writeFail = [&](int err) {
    close(fd);
    unlink(tmp.c_str());
    return fail(wrapf(Error(std::strerror(err)), "writing config: write {}: ", tmp));
  };
  if (fchmod(fd, 0600) != 0) return writeFail(errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return writeFail(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (fsync(fd) != 0) return writeFail(errno);
  if (close(fd) != 0) {
    unlink(tmp.c_str());
    return fail(wrapf(Error(std::strerror(errno)), "writing config: close {}: ", tmp));
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    unlink(tmp.c_str());
    return fail(wrapf(Error(std::strerror(err)), "saving config: rename {} {}: ", tmp, path));
  }
  return {};
}

Status Update(const std::string& path, const std::function<Status(Config&)>& change) {
  if (auto r = mkdirAll(dirOf(path)); !r)
    return fail(wrapf(r.error(), "creating config directory: "));
  // Beside the name given, not the link's target: every writer of that name meets the same lock.
  const std::string lockPath = path + ".lock";
  int fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0)
    return fail(wrapf(Error(std::strerror(errno)), "locking config: open {}: ", lockPath));
  // Closing the descriptor releases the lock, on every way out.
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  while (flock(fd, LOCK_EX) != 0)
    if (errno != EINTR)
      return fail(wrapf(Error(std::strerror(errno)), "locking config: flock {}: ", lockPath));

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
  cfg.*f->member = key == "base-url" ? stripSlashes(value) : std::string(value);
  return {};
}

Result<std::string> ResolveAPIKeyFromConfig(std::string_view option, const Config* cfg) {
  if (!option.empty()) return std::string(option);
  if (auto v = env("QUILLORA_API_KEY"); !v.empty()) return v;
  if (cfg != nullptr && !cfg->APIKey.empty()) return cfg->APIKey;
  return fail(
      "no API key found. Set via --api-key, QUILLORA_API_KEY env var, or 'quillora auth set'");
}

std::string ResolveBaseURLFromConfig(std::string_view option, const Config* cfg) {
  if (!option.empty()) return stripSlashes(option);
  if (auto v = env("QUILLORA_BASE_URL"); !v.empty()) return stripSlashes(v);
  if (cfg != nullptr && !cfg->BaseURL.empty()) return stripSlashes(cfg->BaseURL);
  return DefaultBaseURL();
}

std::string ResolveBaseURL(std::string_view option, const std::string& path) {
  auto cfg = Load(path);
  Config empty;
  return ResolveBaseURLFromConfig(option, cfg ? &*cfg : &empty);
}

std::string MaskKey(std::string_view key) {
  if (key.size() <= 4) return "****";
  return std::string(key.size() - 4, '*') + std::string(key.substr(key.size() - 4));
}

}  // namespace quillora::config
