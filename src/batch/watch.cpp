#include "batch/watch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "base/interrupt.hpp"
#include "batch/folder_events.hpp"
#include "engine/engine.hpp"
#include "fs/os.hpp"
#include "text/text.hpp"

namespace quillora::batch {

namespace fs = std::filesystem;
using quillora::fs::FileInfo;

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// Files seen but not yet taken: their size and when it last changed.
struct Pending {
  std::uint64_t size = 0;
  SteadyTime since;
};

// The regular file at the path; a symbolic link counts only when links are followed. Which file
// a name stood for when it was taken is this too: the same file, still of the size and
// modification time it was sent with.
std::optional<FileInfo> regularFile(const std::string& path, bool follow) {
  auto info = quillora::fs::fileInfo(path, follow);
  if (!info || info->type != FileInfo::Type::kFile) return std::nullopt;
  return *info;
}

bool isLink(const std::string& path) {
  auto info = quillora::fs::fileInfo(path, false);
  return info && info->type == FileInfo::Type::kLink;
}

// The names a folder holds, sorted.
Result<std::vector<std::string>> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(quillora::fs::toPath(dir), ec), end; !ec && it != end;
       it.increment(ec))
    names.push_back(quillora::fs::pathText(it->path().filename()));
  if (ec) return fail(fmt::format("reading {}: {}", text::Printable(dir), ec.message()));
  std::ranges::sort(names);
  return names;
}

// The original of a finished input goes to done/ or failed/, under a free name there, only when
// the name still holds the file that was processed: a file written anew meanwhile stays, to be
// taken again. True when it was filed.
bool file(const std::string& inbox, const Record& r, const std::optional<FileInfo>& sent,
          bool follow) {
  if (!sent || regularFile(r.input.path, follow) != sent) return false;
  const std::string folder = inbox + (r.succeeded() ? "/done" : "/failed");
  const std::string name = quillora::fs::pathText(quillora::fs::toPath(r.input.path).filename());
  auto target = engine::uniquePath(folder + "/" + name);
  // Never over a file that took the free name meanwhile.
  return target && quillora::fs::renameNoReplace(r.input.path, *target) == 0;
}

}  // namespace

Status Watch(const std::string& inbox, Pool& pool, Reporter& view, const std::string& manifest,
             const WatchOptions& opts) {
  // The inbox itself removed or moved away, at any time from here on. Its events may come late
  // (a file open in it keeps it alive), so its name is looked at too.
  auto self = quillora::fs::fileInfo(inbox, true);
  if (!self)
    return fail(
        fmt::format("watching {}: {}", text::Printable(inbox), std::strerror(self.error())));
  auto moved = [&] {
    auto now = quillora::fs::fileInfo(inbox, true);
    return !now || now->type != FileInfo::Type::kFolder || now->device != self->device ||
           now->index != self->index;
  };
  auto goneError = [&] {
    return fail(fmt::format("stopped watching {}: the folder was removed or moved away",
                            text::Printable(inbox)));
  };
  // A failure that comes of the folder going is its end, not an error.
  auto failed = [&](const Error& e) { return moved() ? goneError() : fail(e); };

  std::error_code ec;
  for (const char* sub : {"/done", "/failed"}) {
    fs::create_directories(quillora::fs::toPath(inbox + sub), ec);
    if (ec)
      return failed(
          Error(fmt::format("creating {}: {}", text::Printable(inbox + sub), ec.message())));
  }
  auto events = FolderEvents::Open(inbox);
  if (!events) return failed(events.error());

  std::mutex mu;
  std::set<std::string> taken;  // names queued or running
  std::map<std::string, Pending> pending;
  std::set<std::string> links;  // symbolic links left alone, told once
  // A file the watch may take: a link is one only with --follow-symlinks, so that a shared drop
  // folder cannot send what a link points at.
  auto takeable = [&](const std::string& name) -> std::optional<FileInfo> {
    const std::string path = inbox + "/" + name;
    if (auto st = regularFile(path, opts.followLinks)) return st;
    if (!opts.followLinks && isLink(path) && links.insert(name).second)
      view.note("Warning: leaving " + text::Printable(path) +
                " alone: a symbolic link (--follow-symlinks takes what it points at)");
    return std::nullopt;
  };
  // Watches a name for its size to stand still (pending); a name that is running is left to its
  // job, which looks at it again when it ends.
  auto settleLocked = [&](const std::string& name) {
    if (taken.contains(name)) return;
    auto st = takeable(name);
    if (!st) return;
    auto& p = pending[name];
    if (p.since == SteadyTime{} || p.size != st->size) {
      p.size = st->size;
      p.since = std::chrono::steady_clock::now();
    }
  };
  auto take = [&](const std::string& name) {
    const std::string path = inbox + "/" + name;
    {
      std::lock_guard lock(mu);
      pending.erase(name);
      if (!taken.insert(name).second) return;
    }
    const auto sent = regularFile(path, opts.followLinks);
    pool.submit(Describe(path), [&, name, sent](const Record& r) {
      // Interrupted: it stays for the next run. Not filed: the name holds another file now,
      // which settles and is taken in its turn.
      const bool filed = r.status != kInterrupted && file(inbox, r, sent, opts.followLinks);
      std::lock_guard lock(mu);
      taken.erase(name);
      if (!filed && r.status != kInterrupted) settleLocked(name);
    });
  };
  auto notice = [&](const std::string& name) {
    if (!IsAudioName(name)) return;
    std::lock_guard lock(mu);
    settleLocked(name);
  };
  // Written and closed, or moved in whole.
  auto arrived = [&](const std::string& name) {
    if (!IsAudioName(name)) return;
    bool whole;
    {
      std::lock_guard lock(mu);
      whole = takeable(name).has_value();
    }
    if (whole) take(name);
  };
  // Everything the folder holds now, as if each had just arrived (after lost events).
  auto rescan = [&]() -> Status {
    auto names = namesIn(inbox);
    if (!names) return fail(names.error());
    for (const auto& name : *names) notice(name);
    return {};
  };

  // What is there already: inputs a manifest line calls done were sent; files written within
  // the settle time settle first, as a writer may still be at work on them.
  auto done = SucceededInputs(manifest);
  if (!done) return fail(done.error());
  auto names = namesIn(inbox);
  if (!names) return failed(names.error());
  for (const auto& name : *names) {
    if (!IsAudioName(name)) continue;
    std::optional<FileInfo> st;
    {
      std::lock_guard lock(mu);
      st = takeable(name);
    }
    if (!st) continue;
    Input in = Describe(inbox + "/" + name);
    if (in.error.empty() && done->contains(ResumeKey(in))) {
      Record r;
      r.input = in;
      r.status = kDone;
      file(inbox, r, regularFile(in.path, opts.followLinks), opts.followLinks);
      continue;
    }
    auto age = std::chrono::system_clock::now().time_since_epoch() -
               std::chrono::nanoseconds(st->modifiedNs);
    if (in.error.empty() && age >= opts.settle)
      take(name);
    else
      notice(name);
  }

  bool gone = false;
  while (!interrupt::StopRequested() && !(gone = gone || moved())) {
    auto got = events->next(std::chrono::milliseconds(250));
    if (!got) {
      if (!moved()) return fail(got.error());
      gone = true;
      break;
    }
    for (const auto& ev : *got) {
      switch (ev.kind) {
        case FolderEvent::Kind::kGone:
          gone = true;
          break;
        case FolderEvent::Kind::kLost:
          if (auto st = rescan(); !st) {
            if (!moved()) return st;
            gone = true;
          }
          break;
        case FolderEvent::Kind::kComplete:
          arrived(ev.name);
          break;
        case FolderEvent::Kind::kChanged:
          notice(ev.name);
          break;
      }
    }
    // Files kept open by their writer: taken once their size stood still for the settle time.
    std::vector<std::string> settled;
    {
      std::lock_guard lock(mu);
      auto now = std::chrono::steady_clock::now();
      for (auto it = pending.begin(); it != pending.end();) {
        auto st = takeable(it->first);
        if (!st) {
          it = pending.erase(it);
          continue;
        }
        if (st->size != it->second.size) {
          it->second = {st->size, now};
        } else if (now - it->second.since >= opts.settle) {
          settled.push_back(it->first);
        }
        ++it;
      }
    }
    for (const auto& name : settled) take(name);
  }

  // Stop: nothing new starts; running jobs get the grace time to finish. Those still running then
  // are given up at once (a transfer may take long): their files stay in the inbox for the next
  // run, and the productions still processing are named on the way out.
  if (!gone)
    view.note(fmt::format(
        "Stopping: nothing new starts; running jobs have {} to finish; press Ctrl-C again to stop "
        "at once",
        text::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(opts.grace))));
  pool.hold();
  if (!pool.drain(opts.grace)) interrupt::ExitNow(gone ? 1 : 0);
  if (gone) return goneError();
  return {};
}

}  // namespace quillora::batch
