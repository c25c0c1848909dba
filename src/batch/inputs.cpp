#include "batch/inputs.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <utility>

#include "fs/os.hpp"
#include "output/output.hpp"
#include "text/text.hpp"

namespace quillora::batch {

namespace fs = std::filesystem;

namespace {

// A leading dot does not start an extension: ".wav" gives nothing, "take.WAV" gives "wav".
std::string extensionOf(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "";
  return text::ToLower(name.substr(dot + 1));
}

std::string rfc3339(const timespec& ts) {
  std::tm tm{};
  gmtime_r(&ts.tv_sec, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:09}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ts.tv_nsec);
}

// Paths to and from UTF-8 text: the library's own conversions garble it on Windows.
std::optional<std::string> pathText(const fs::path& p) { return quillora::fs::pathText(p); }

std::optional<fs::path> toPath(const std::string& s) { return quillora::fs::toPath(s); }

// What tells whether two names lead to one file or folder: its device and inode. Windows'
// stat() gives no inode; the absolute path with its links resolved stands in there.
std::string identity([[maybe_unused]] const std::string& absolute,
                     [[maybe_unused]] const struct stat& st) {
#ifdef _WIN32
  std::error_code ec;
  if (auto p = toPath(absolute)) {
    fs::path resolved = fs::canonical(*p, ec);
    if (!ec)
      if (auto t = pathText(resolved)) return *t;
  }
  return absolute;
#else
  return fmt::format("{}:{}", st.st_dev, st.st_ino);
#endif
}

std::string absolutePath(const std::string& path) {
  std::error_code ec;
  auto p = toPath(path);
  if (!p) return path;
  fs::path abs = fs::absolute(*p, ec);
  if (ec) return path;
  return pathText(abs.lexically_normal()).value_or(path);
}

// Describe, and the file's identity when it is a regular file.
Input describe(const std::string& path, std::string* id) {
  Input in;
  in.shown = path;
  in.path = absolutePath(path);
  struct stat st {};
  if (::stat(in.path.c_str(), &st) != 0) {
    in.error = fmt::format("{}: {}", text::Printable(path), std::strerror(errno));
    return in;
  }
  if (!S_ISREG(st.st_mode)) {
    in.error = fmt::format("{}: not a regular file", text::Printable(path));
    return in;
  }
  in.size = static_cast<std::uint64_t>(st.st_size);
#ifdef _WIN32
  in.modified = rfc3339(timespec{st.st_mtime, 0});  // whole seconds only there
#else
  in.modified = rfc3339(st.st_mtim);
#endif
  if (id != nullptr) *id = identity(in.path, st);
  return in;
}

// "Skipping NAME: the same file as FIRST": a repeat the user named, told plainly; one reached
// through a link is a surprise in the tree and gets a warning.
void tellRepeat(const IO& io, const std::string& shown, const char* what, const std::string& first,
                bool link) {
  std::string why =
      fmt::format("{}: the same {} as {}", text::Printable(shown), what, text::Printable(first));
  if (link)
    output::PrintWarning(io, "skipping " + why);
  else
    *io.err << "Skipping " << why << "\n";
}

// The audio files of one folder argument. Real subfolders are walked as they are met; links to
// folders wait until every real folder of every argument is taken, so that a link never takes
// the place of the folder it names.
class Walk {
 public:
  Walk(const IO& io, bool recursive, std::map<std::string, std::string>& folders)
      : io_(io), recursive_(recursive), folders_(folders) {}

  // Lists `dir` unless it is a folder already taken.
  Status enter(const fs::path& dir, const std::string& shown, bool link) {
    struct stat st {};
    const std::string abs = absolutePath(shown);
    if (::stat(abs.c_str(), &st) != 0)
      return fail(
          fmt::format("reading folder {}: {}", text::Printable(shown), std::strerror(errno)));
    auto [at, fresh] = folders_.try_emplace(identity(abs, st), shown);
    if (!fresh) {
      tellRepeat(io_, shown, "folder", at->second, link);
      return {};
    }
    return list(dir, shown);
  }

  Status followLinks() {
    // Entering a link may find more; indexes stay valid as the list grows.
    for (std::size_t i = 0; i < links_.size(); ++i) {
      auto [dir, shown] = links_[i];
      if (auto st = enter(dir, shown, true); !st) return st;
    }
    links_.clear();
    return {};
  }

  std::vector<std::string> files;

 private:
  Status list(const fs::path& dir, const std::string& shown) {
    std::error_code ec;
    std::vector<fs::directory_entry> entries;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
      entries.push_back(*it);
    if (ec) return fail(fmt::format("reading folder {}: {}", text::Printable(shown), ec.message()));
    // In name order, so that which of two names of a folder is taken does not vary.
    std::ranges::sort(entries, {}, [](const fs::directory_entry& e) { return e.path(); });
    for (const auto& e : entries) {
      auto name = pathText(e.path().filename());
      auto path = pathText(e.path());
      if (!name || !path) {
        output::PrintWarning(io_, fmt::format("skipping a name in {} that is not valid Unicode",
                                              text::Printable(shown)));
        continue;
      }
      std::error_code lec, sec;
      const bool link = e.is_symlink(lec);
      const fs::file_status st = e.status(sec);
      if (sec) {
        // A link that leads nowhere, or round in a loop: said when it could have been an input.
        const bool loop = sec == std::errc::too_many_symbolic_link_levels;
        if (link && (IsAudioName(*name) || (recursive_ && loop && !name->starts_with("."))))
          output::PrintWarning(
              io_, fmt::format("skipping {}: {}", text::Printable(*path), sec.message()));
        continue;
      }
      if (fs::is_directory(st)) {
        // Hidden folders are skipped, like hidden files.
        if (!recursive_ || name->starts_with(".")) continue;
        if (link) {
          links_.emplace_back(e.path(), *path);
          continue;
        }
        if (auto entered = enter(e.path(), *path, false); !entered) return entered;
      } else if (fs::is_regular_file(st) && IsAudioName(*name)) {
        files.push_back(*path);
      }
    }
    return {};
  }

  const IO& io_;
  bool recursive_;
  std::map<std::string, std::string>& folders_;  // identity -> the name it was first taken by
  std::vector<std::pair<fs::path, std::string>> links_;
};

// The file name: what follows the last separator.
std::string_view fileName(std::string_view path) {
#ifdef _WIN32
  auto slash = path.find_last_of("/\\:");
#else
  auto slash = path.rfind('/');
#endif
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool IsAudioName(std::string_view name) {
  static constexpr std::array<std::string_view, 24> kExtensions = {
      "aac", "aif", "aifc", "aiff", "alac", "amr", "ape",  "caf", "flac", "m4a",  "m4b", "mka",
      "mp2", "mp3", "mp4",  "mpga", "oga",  "ogg", "opus", "wav", "wave", "webm", "wma", "wv"};
  // Needed for hidden names: ".take.wav" has a listed extension and would pass the search below.
  if (IsUnfinishedName(name)) return false;
  const std::string ext = extensionOf(name);
  return std::ranges::find(kExtensions, ext) != kExtensions.end();
}

bool IsUnfinishedName(std::string_view name) {
  if (name.empty() || name.front() == '.') return true;
  const std::string ext = extensionOf(name);
  return ext == "part" || ext == "tmp" || ext == "crdownload";
}

Input Describe(const std::string& path) { return describe(path, nullptr); }

Result<std::vector<Input>> ExpandInputs(const std::vector<std::string>& args, bool recursive,
                                        const IO& io) {
  // Each argument: a file as named, or the walk of a folder.
  struct Arg {
    std::string file;
    std::unique_ptr<Walk> walk;
  };
  std::map<std::string, std::string> folders;
  std::vector<Arg> named;
  for (const std::string& arg : args) {
    std::error_code ec;
    auto p = toPath(arg);
    if (!p || !fs::is_directory(*p, ec)) {
      named.push_back({arg, nullptr});
      continue;
    }
    auto walk = std::make_unique<Walk>(io, recursive, folders);
    if (auto st = walk->enter(*p, arg, false); !st) return fail(st.error());
    named.push_back({"", std::move(walk)});
  }
  for (auto& a : named)
    if (a.walk)
      if (auto st = a.walk->followLinks(); !st) return fail(st.error());

  std::vector<Input> out;
  std::map<std::string, std::string> files;  // identity -> the name it was first taken by
  auto take = [&](const std::string& path) {
    std::string id;
    Input in = describe(path, &id);
    if (!id.empty()) {
      auto [at, fresh] = files.try_emplace(id, in.shown);
      if (!fresh) return tellRepeat(io, in.shown, "file", at->second, false);
    }
    out.push_back(std::move(in));
  };
  for (auto& a : named) {
    if (!a.walk) {
      take(a.file);
      continue;
    }
    std::ranges::sort(a.walk->files);
    for (const auto& f : a.walk->files) take(f);
  }
  return out;
}

std::string Stem(const std::string& path) {
  std::string_view name = fileName(path);
  auto dot = name.rfind('.');
  if (name == "." || name == ".." || dot == 0 || dot == std::string_view::npos)
    return std::string(name);
  return std::string(name.substr(0, dot));
}

std::string ExpandTitle(std::string_view pattern, const std::string& path) {
  const std::string name(fileName(path));
  const std::string stem = Stem(path);
  std::string out;
  for (std::size_t i = 0; i < pattern.size();) {
    if (pattern.substr(i).starts_with("{stem}")) {
      out += stem;
      i += 6;
    } else if (pattern.substr(i).starts_with("{name}")) {
      out += name;
      i += 6;
    } else {
      out += pattern[i++];
    }
  }
  return out;
}

}  // namespace quillora::batch
