/*
 * Turns the names given for a batch into Input records. ExpandInputs sends a named file straight
 * to Describe; a folder is first filtered by IsAudioName, which also rejects what IsUnfinishedName
 * flags, and sorted. Describe reads size, time and any error from the disk, so the records are a
 * snapshot. Stem and ExpandTitle work on the path text alone.
 */
#include "batch/inputs.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>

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

Input Describe(const std::string& path) {
  Input in;
  in.shown = path;
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  // Normalized as text, so "./a.wav" and "a.wav" give one path and thereby one ResumeKey. Symlinks
  // are not resolved.
  in.path = ec ? path : abs.lexically_normal().string();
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
  return in;
}

Result<std::vector<Input>> ExpandInputs(const std::vector<std::string>& args, bool recursive) {
  std::vector<Input> out;
  for (const std::string& arg : args) {
    std::error_code ec;
    // A missing file is not a directory either, so it goes to Describe, which notes the error, and
    // the batch goes on.
    if (!fs::is_directory(arg, ec)) {
      out.push_back(Describe(arg));
      continue;
    }
    std::vector<std::string> found;
    auto collect = [&](const fs::directory_entry& e) {
      // A separate code, so that an entry whose type cannot be read is passed over without ending
      // the walk through ec.
      std::error_code fec;
      if (e.is_regular_file(fec) && IsAudioName(e.path().filename().string()))
        found.push_back(e.path().string());
    };
    if (recursive) {
      fs::recursive_directory_iterator it(arg, fs::directory_options::none, ec), end;
      for (; !ec && it != end; it.increment(ec)) {
        // Hidden folders are skipped, like hidden files.
        if (it->is_directory() && it->path().filename().string().starts_with(".")) {
          it.disable_recursion_pending();
          continue;
        }
        collect(*it);
      }
    } else {
      fs::directory_iterator it(arg, ec), end;
      for (; !ec && it != end; it.increment(ec)) collect(*it);
    }
    // A failure to open or to advance ends the loops early, so a partial list is given up here.
    if (ec) return fail(fmt::format("reading folder {}: {}", text::Printable(arg), ec.message()));
    std::ranges::sort(found);
    for (auto& f : found) out.push_back(Describe(f));
  }
  return out;
}

std::string Stem(const std::string& path) { return fs::path(path).stem().string(); }

std::string ExpandTitle(std::string_view pattern, const std::string& path) {
  const std::string name = fs::path(path).filename().string();
  const std::string stem = Stem(path);
  std::string out;
  // A single pass, so text taken from a file name is not expanded again: "{stem}" on "{name}.wav"
  // gives "{name}". Unknown braces are copied as they are.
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
