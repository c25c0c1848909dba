#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>

#include "engine/engine.hpp"
#include "fs/fs.hpp"
#include "fs/os.hpp"
#include "status/status.hpp"
#include "text/text.hpp"

namespace quillora::engine {

namespace fs = std::filesystem;

namespace {

struct OutputFile {
  std::string Format, Ending, DownloadURL, Filename, Suffix;
  std::optional<std::uint64_t> Size;  // bytes, when the service says
};

Result<std::vector<OutputFile>> decodeOutputFiles(const nlohmann::json& data) {
  if (!data.is_object()) return fail("production data is not an object");
  std::vector<OutputFile> files;
  auto list = data.find("output_files");
  if (list == data.end() || list->is_null()) return files;
  if (!list->is_array()) return fail("\"output_files\" is not a list");
  for (auto& item : *list) {
    if (!item.is_object()) return fail("an output file is not an object");
    OutputFile f;
    for (auto [key, into] : {std::pair{"format", &f.Format}, std::pair{"ending", &f.Ending},
                             std::pair{"download_url", &f.DownloadURL},
                             std::pair{"filename", &f.Filename}, std::pair{"suffix", &f.Suffix}}) {
      auto it = item.find(key);
      if (it == item.end() || it->is_null()) continue;
      if (!it->is_string())
        return fail(fmt::format("output file member {} is not a text", text::Quote(key)));
      *into = it->get<std::string>();
    }
    // Only a whole number is a size; anything else counts as not reported.
    if (auto it = item.find("size"); it != item.end() && it->is_number_unsigned())
      f.Size = it->get<std::uint64_t>();
    files.push_back(std::move(f));
  }
  return files;
}

std::string baseName(const std::string& name) {
  auto pos = name.find_last_of("/\\");
  return pos == std::string::npos ? name : name.substr(pos + 1);
}

// The file's name as the service gives it.
std::string serviceName(const OutputFile& f) {
  return baseName(f.Filename.empty() ? f.DownloadURL : f.Filename);
}

// Control characters (NUL included) become "_" before anything uses the name, so that the name
// shown and the name written agree and no name can start a line of output of its own.
std::string withoutControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    text::Rune r = text::DecodeRune(s);
    if (!r.valid || text::IsControl(r.cp)) {
      out += '_';
    } else {
      out.append(s.substr(0, r.len));
    }
    s.remove_prefix(r.len);
  }
  return out;
}

void eraseLeadingDots(std::string& name) { name.erase(0, name.find_first_not_of('.')); }

// Windows drops them from the end of a name, so the file would not have the name reported.
void eraseTrailingDotsAndSpaces(std::string& name) { name.erase(name.find_last_not_of(". ") + 1); }

// The devices Windows opens in place of a file of that name, whatever follows the first dot.
bool isDeviceName(std::string_view name) {
  std::string stem = text::ToLower(name.substr(0, name.find('.')));
  stem.erase(stem.find_last_not_of(' ') + 1);
  static constexpr std::string_view kDevices[] = {"con", "prn", "aux", "nul", "conin$", "conout$"};
  if (std::ranges::find(kDevices, stem) != std::end(kDevices)) return true;
  // COM1-9 and LPT1-9, the superscript digits ¹²³ included.
  if (!stem.starts_with("com") && !stem.starts_with("lpt")) return false;
  std::string_view digit = std::string_view(stem).substr(3);
  return (digit.size() == 1 && digit[0] >= '1' && digit[0] <= '9') || digit == "\u00b9" ||
         digit == "\u00b2" || digit == "\u00b3";
}

std::size_t utf16Units(std::string_view s) {
  std::size_t n = 0;
  while (!s.empty()) {
    text::Rune r = text::DecodeRune(s);
    n += r.cp > 0xFFFF ? 2 : 1;
    s.remove_prefix(static_cast<std::size_t>(r.len));
  }
  return n;
}

// The longest start of `s` within `units` UTF-16 units, whole characters only.
std::string_view firstUnits(std::string_view s, std::size_t units) {
  std::size_t bytes = 0;
  while (bytes < s.size()) {
    text::Rune r = text::DecodeRune(s.substr(bytes));
    std::size_t n = r.cp > 0xFFFF ? 2 : 1;
    if (n > units) break;
    units -= n;
    bytes += static_cast<std::size_t>(r.len);
  }
  return s.substr(0, bytes);
}

void applyWindowsRules(std::string& name) {
  for (char& c : name)
    if (std::string_view(R"(<>:"/\|?*)").find(c) != std::string_view::npos) c = '_';
  eraseTrailingDotsAndSpaces(name);
  if (name.empty()) return;
  if (isDeviceName(name)) name.insert(0, "_");
  constexpr std::size_t kMaxUnits = 255;
  if (utf16Units(name) <= kMaxUnits) return;
  // A short extension is kept, so that the file still opens with its program.
  constexpr std::size_t kMaxExtension = 16;
  auto dot = name.rfind('.');
  std::string ext = dot != std::string::npos && dot > 0 ? name.substr(dot) : "";
  if (utf16Units(ext) > kMaxExtension) ext.clear();
  std::string stem = name.substr(0, name.size() - ext.size());
  name = std::string(firstUnits(stem, kMaxUnits - utf16Units(ext))) + ext;
  eraseTrailingDotsAndSpaces(name);
}

}  // namespace

std::string SafeFileName(std::string_view name, bool windows) {
  std::string out = withoutControls(name);
  eraseLeadingDots(out);
  if (windows) applyWindowsRules(out);
  return out;
}

namespace {

// The name a file is saved under. Leading dots go, so that the service cannot place a hidden
// file such as .bashrc; a name with nothing left takes the production's UUID and the file's
// ending. "", "." and ".." come back as they are, for the caller to refuse.
std::string localName(const OutputFile& f, const std::string& uuid) {
  std::string base =
      baseName(withoutControls(f.Filename.empty() ? baseName(f.DownloadURL) : f.Filename));
  if (base.empty() || base == "." || base == "..") return base;
  base = SafeFileName(base);
  if (!base.empty()) return base;
  return SafeFileName(baseName(withoutControls(f.Ending.empty() ? uuid : uuid + "." + f.Ending)));
}

std::string textAt(const nlohmann::json& data, const char* key) {
  auto it = data.find(key);
  return it != data.end() && it->is_string() ? it->get<std::string>() : "";
}

std::string stemOf(const std::string& name) {
  std::string base = baseName(name);
  auto dot = base.rfind('.');
  return dot == std::string::npos || dot == 0 ? base : base.substr(0, dot);
}

// The name a template gives the file: its folders and name joined, each part cleaned by every
// platform's rules so that a template names a file alike everywhere.
Result<std::string> templateName(const results::NameTemplate& t, const OutputFile& f,
                                 const std::string& uuid, const nlohmann::json& production,
                                 const std::string& inputStem) {
  results::NameFields fields;
  fields.title = ProductionTitle(production);
  fields.stem = !inputStem.empty() ? inputStem : stemOf(ProductionInput(production));
  fields.uuid = uuid;
  fields.format = f.Format;
  fields.name = serviceName(f);
  fields.ext = f.Ending;
  if (fields.ext.empty()) {
    auto dot = fields.name.rfind('.');
    if (dot != std::string::npos && dot > 0) fields.ext = fields.name.substr(dot + 1);
  }
  fields.suffix = f.Suffix;
  std::time_t now = std::time(nullptr);
  localtime_r(&now, &fields.date);
  fields.created = results::ParseServiceTime(textAt(production, "creation_time"));
  auto parts = t.render(fields, [](std::string_view part) { return SafeFileName(part, true); });
  if (!parts) return fail(parts.error());
  std::string joined;
  for (const auto& p : *parts) joined += (joined.empty() ? "" : std::string(1, kPathSeparator)) + p;
  return joined;
}

std::string clean(const fs::path& p) {
  std::string s = quillora::fs::pathText(p.lexically_normal());
  while (s.size() > 1 && kPathSeparators.find(s.back()) != std::string_view::npos) s.pop_back();
  return s;
}

// Whether something is at the path. A lookup that fails for another reason (a name too long, a
// directory that cannot be searched) is that failure, not a taken name.
Result<bool> exists(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return fail(std::string(std::strerror(errno)));
}

// A regular file of exactly `size` bytes at the path (a link is not followed).
bool sameFile(const std::string& path, std::uint64_t size) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         static_cast<std::uint64_t>(st.st_size) == size;
}

std::uint64_t sizeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// What makes a part left by an earlier run this very file: the production, the output's format,
// name and the size the service reports. Never the address, which may be signed per request.
std::string partKey(const std::string& uuid, const OutputFile& f) {
  nlohmann::json size = f.Size ? nlohmann::json(*f.Size) : nlohmann::json();
  return nlohmann::json::array({uuid, f.Format, f.Filename, size})
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The file's path as the user named its folder.
std::string shownPath(const std::string& dir, const std::string& name) {
  return (fs::path(dir) / name).lexically_normal().string();
}

}  // namespace

Result<std::string> uniquePath(const std::string& path) {
  auto taken = exists(path);
  if (!taken) return fail(taken.error());
  if (!*taken) return path;
  auto sep = path.find_last_of("/\\");
  auto dot = path.find_last_of('.');
  std::string stem = path, ext;
  if (dot != std::string::npos && (sep == std::string::npos || dot > sep)) {
    stem = path.substr(0, dot);
    ext = path.substr(dot);
  }
  for (int n = 1; n <= 100; ++n) {
    std::string candidate = fmt::format("{} ({}){}", stem, n, ext);
    taken = exists(candidate);
    if (!taken) return fail(taken.error());
    if (!*taken) return candidate;
  }
  return fail(
      fmt::format("could not find unique filename for {} after 100 attempts", baseName(path)));
}

nlohmann::json SavedFileJSON(const SavedFile& f) {
  nlohmann::json j = {{"format", f.Format}, {"path", f.Path}, {"bytes", f.Bytes}};
  j["sha256"] = f.Sha256.empty() ? nlohmann::json() : nlohmann::json(f.Sha256);
  if (f.Check) j["check"] = f.Check->Record;
  return j;
}

Status DownloadOutputFiles(client::Client& c, const std::string& uuid, const DownloadOptions& opts,
                           std::vector<SavedFile>& saved, const Events& events,
                           const nlohmann::json* production) {
  std::error_code ec;
  fs::path dir = fs::absolute(quillora::fs::toPath(opts.dir), ec);
  if (ec) return fail(wrapf(Error(ec.message()), "resolving download directory: "));
  Result<nlohmann::json> data =
      production != nullptr ? Result<nlohmann::json>(*production) : ReadProduction(c, uuid);
  if (!data) return fail(data.error());
  auto files = decodeOutputFiles(*data);
  if (!files) return fail(wrapf(files.error(), "parsing production data: "));
  if (files->empty()) return fail("no output files found for production " + uuid);
  if (!opts.format.empty() && !opts.all)
    std::erase_if(*files,
                  [&](const OutputFile& f) { return !text::EqualFold(f.Format, opts.format); });
  // Files listed before the production has made them have no address yet: saying so beats an
  // empty folder and a success.
  if (!files->empty() &&
      std::ranges::all_of(*files, [](const OutputFile& f) { return f.DownloadURL.empty(); })) {
    std::string status = status::Name(extractStatus(*data).first);
    return fail(Error::typed(
        fmt::format("production {} has no files ready to download (status: {})", uuid, status),
        std::make_shared<const FilesNotReady>()));
  }
  fs::create_directories(dir, ec);
  if (ec) return fail(wrapf(Error(ec.message()), "creating download directory: "));
  if (files->empty()) return fail("no output files matching format " + text::Quote(opts.format));
  // Partial downloads that no run came back for within a week are given up.
  client::RemoveStaleParts(quillora::fs::pathText(dir));

  SetStage(uuid, Stage::Done);
  auto fileEvent = [&](Event::Kind kind, const std::string& name, const SavedFile* file) {
    Event e{kind};
    e.uuid = uuid;
    e.name = name;
    if (file != nullptr) e.file = *file;
    return e;
  };
  const std::string cleanDir = clean(dir);
  std::vector<std::string> failures;
  auto keep = [&](SavedFile file, Event::Kind kind, const std::string& name) {
    saved.push_back(std::move(file));
    events(fileEvent(kind, name, &saved.back()));
    if (!opts.verify) return;
    saved.back().Check = opts.verify(saved.back(), *data);
    if (!saved.back().Check) return;
    events(fileEvent(Event::Kind::FileChecked, name, &saved.back()));
    if (saved.back().Check->Failure) failures.push_back(name + ": " + *saved.back().Check->Failure);
  };
  // Fetched again: each listed file is matched once, by its format and the service's name.
  const std::vector<Refetch>* again = nullptr;
  if (opts.refetch)
    if (auto it = opts.refetch->find(uuid); it != opts.refetch->end()) again = &it->second;
  std::vector<bool> matched(again ? again->size() : 0, false);
  for (auto& f : *files) {
    if (f.DownloadURL.empty()) continue;
    std::string base;
    const Refetch* re = nullptr;
    if (again) {
      for (std::size_t i = 0; i < again->size() && !re; ++i) {
        const Refetch& r = (*again)[i];
        if (!matched[i] && (r.format.empty() || text::EqualFold(r.format, f.Format)) &&
            r.name == serviceName(f)) {
          matched[i] = true;
          re = &r;
        }
      }
      if (!re) continue;  // not asked for: what was saved of it is still there
      base = quillora::fs::pathText(quillora::fs::toPath(re->path).lexically_normal());
    } else if (opts.nameTemplate) {
      auto named = templateName(*opts.nameTemplate, f, uuid, *data, opts.inputStem);
      if (!named) {
        failures.push_back(localName(f, uuid) + ": " + named.error().message());
        continue;
      }
      base = std::move(*named);
    } else {
      base = localName(f, uuid);
    }
    std::string target = clean(dir / quillora::fs::toPath(base));
    // Never outside the directory and never the directory itself (".", "..", "").
    if (base.empty() || base == "." || base == ".." ||
        !target.starts_with(cleanDir + kPathSeparator)) {
      failures.push_back(base + ": invalid filename");
      continue;
    }
    if (!re && opts.skipExisting && f.Size && sameFile(target, *f.Size)) {
      auto digest = quillora::fs::Sha256OfFile(target);
      keep({f.Format, target, *f.Size, std::nullopt, digest ? *digest : "", serviceName(f)},
           Event::Kind::FileSkipped, base);
      continue;
    }
    // A file fetched again takes its own name back, whatever is there now.
    const bool overwrite = opts.overwrite || re != nullptr;
    if (opts.nameTemplate || re) {
      fs::create_directories(quillora::fs::toPath(target).parent_path(), ec);
      if (ec) {
        failures.push_back(base + ": creating its folder: " + ec.message());
        continue;
      }
    }
    std::string display = base;
    const std::string wanted = target;
    Status st;
    std::string digest;
    std::optional<Error> noName;
    // Another run saving into the same folder may take the free name first: the next one then.
    for (int attempt = 0; attempt < 10; ++attempt) {
      if (!overwrite) {
        auto free = uniquePath(wanted);
        if (!free) {
          noName = free.error();
          break;
        }
        display = *free != wanted
                      ? quillora::fs::pathText(quillora::fs::toPath(*free).lexically_relative(dir))
                      : base;
        target = *free;
      }
      if (attempt == 0) events(fileEvent(Event::Kind::FileStarted, display, nullptr));
      auto existing = overwrite ? client::Existing::Replace : client::Existing::Keep;
      client::PartKey part{partKey(uuid, f),
                           [&](std::uint64_t from) {
                             Event e{Event::Kind::Retry};
                             e.uuid = uuid;
                             e.text = fmt::format("Continuing {} from {} bytes",
                                                  shownPath(opts.dir, baseName(target)), from);
                             events(e);
                           },
                           re ? re->sha256 : std::string()};
      st = c.DownloadWithProgress(f.DownloadURL, target, existing, part, &digest);
      if (st || overwrite || errorAs<client::FileExistsError>(st.error()) == nullptr) break;
    }
    if (noName) {
      failures.push_back(base + ": " + noName->message());
      continue;
    }
    if (!st) {
      Event failed = fileEvent(Event::Kind::FileFailed, display, nullptr);
      failed.error = st.error();
      events(failed);
      failures.push_back(display + ": " + st.error().message());
      continue;
    }
    keep({f.Format, target, sizeOf(target), std::nullopt, digest, serviceName(f)},
         Event::Kind::FileSaved, display);
  }
  for (std::size_t i = 0; i < matched.size(); ++i)
    if (!matched[i]) failures.push_back((*again)[i].path + ": the service no longer has this file");
  if (failures.empty()) return {};
  std::string msg = "download errors:";
  for (auto& f : failures) msg += "\n  " + f;
  return fail(Error::typed(msg, std::make_shared<const DownloadFailures>(std::move(failures))));
}

}  // namespace quillora::engine
