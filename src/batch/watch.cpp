#include "batch/watch.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "base/interrupt.hpp"
#include "engine/engine.hpp"
#include "fs/os.hpp"
#include "text/text.hpp"

namespace quillora::batch {

namespace fs = std::filesystem;

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

using SteadyTime = std::chrono::steady_clock::time_point;

// Files seen but not yet taken: their size and when it last changed.
struct Pending {
  std::uint64_t size = 0;
  SteadyTime since;
};

// Which file a name stood for when it was taken: the same file is the same inode, still of the
// size and modification time it was sent with.
struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  bool operator==(const Identity& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

// The regular file at the path; a symbolic link counts only when links are followed.
std::optional<struct stat> regularFile(const std::string& path, bool follow) {
  struct stat st {};
  const int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return st;
}

std::optional<Identity> identityOf(const std::string& path, bool follow) {
  auto st = regularFile(path, follow);
  if (!st) return std::nullopt;
  return Identity{st->st_dev, st->st_ino, st->st_size, st->st_mtim};
}

// The original of a finished input goes to done/ or failed/, under a free name there, only when
// the name still holds the file that was processed: a file written anew meanwhile stays, to be
// taken again. True when it was filed.
bool file(const std::string& inbox, const Record& r, const std::optional<Identity>& sent,
          bool follow) {
  if (!sent || identityOf(r.input.path, follow) != sent) return false;
  const std::string folder = inbox + (r.succeeded() ? "/done" : "/failed");
  auto target = engine::uniquePath(folder + "/" + fs::path(r.input.path).filename().string());
  // Never over a file that took the free name meanwhile.
  return target && quillora::fs::renameNoReplace(r.input.path, *target) == 0;
}

}  // namespace

Status Watch(const std::string& inbox, Pool& pool, Reporter& view, const std::string& manifest,
             const WatchOptions& opts) {
  std::error_code ec;
  for (const char* sub : {"/done", "/failed"}) {
    fs::create_directories(inbox + sub, ec);
    if (ec) return fail(fmt::format("creating {}: {}", text::Printable(inbox + sub), ec.message()));
  }
  Fd notify(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (notify.get() < 0)
    return fail(fmt::format("watching {}: {}", text::Printable(inbox), std::strerror(errno)));
  if (::inotify_add_watch(
          notify.get(), inbox.c_str(),
          IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_MODIFY | IN_DELETE_SELF | IN_MOVE_SELF) < 0)
    return fail(fmt::format("watching {}: {}", text::Printable(inbox), std::strerror(errno)));

  std::mutex mu;
  std::set<std::string> taken;  // names queued or running
  std::map<std::string, Pending> pending;
  std::set<std::string> links;  // symbolic links left alone, told once
  // A file the watch may take: a link is one only with --follow-symlinks, so that a shared drop
  // folder cannot send what a link points at.
  auto takeable = [&](const std::string& name) -> std::optional<struct stat> {
    const std::string path = inbox + "/" + name;
    if (auto st = regularFile(path, opts.followLinks)) return st;
    struct stat st {};
    if (!opts.followLinks && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) &&
        links.insert(name).second)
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
    if (p.since == SteadyTime{} || p.size != static_cast<std::uint64_t>(st->st_size)) {
      p.size = static_cast<std::uint64_t>(st->st_size);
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
    const auto sent = identityOf(path, opts.followLinks);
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
  // Everything the folder holds now, as if each had just arrived (after lost events).
  auto rescan = [&]() -> Status {
    std::error_code err;
    for (fs::directory_iterator it(inbox, err), end; !err && it != end; it.increment(err))
      notice(it->path().filename().string());
    if (err) return fail(fmt::format("reading {}: {}", text::Printable(inbox), err.message()));
    return {};
  };

  // What is there already: inputs a manifest line calls done were sent; files written within
  // the settle time settle first, as a writer may still be at work on them.
  auto done = SucceededInputs(manifest);
  if (!done) return fail(done.error());
  std::vector<std::string> names;
  for (fs::directory_iterator it(inbox, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  if (ec) return fail(fmt::format("reading {}: {}", text::Printable(inbox), ec.message()));
  std::ranges::sort(names);
  for (const auto& name : names) {
    if (!IsAudioName(name)) continue;
    std::optional<struct stat> st;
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
      file(inbox, r, identityOf(in.path, opts.followLinks), opts.followLinks);
      continue;
    }
    auto age =
        std::chrono::system_clock::now().time_since_epoch() - std::chrono::seconds(st->st_mtime);
    if (in.error.empty() && age >= opts.settle)
      take(name);
    else
      notice(name);
  }

  std::array<pollfd, 2> fds{pollfd{notify.get(), POLLIN, 0},
                            pollfd{interrupt::StopFd(), POLLIN, 0}};
  alignas(inotify_event) char buf[64 * 1024];
  // The inbox itself removed or moved away. Its events may come late (a file open in it keeps
  // it alive), so its name is looked at too.
  struct stat self {};
  if (::stat(inbox.c_str(), &self) != 0)
    return fail(fmt::format("watching {}: {}", text::Printable(inbox), std::strerror(errno)));
  auto moved = [&] {
    struct stat now {};
    return ::stat(inbox.c_str(), &now) != 0 || now.st_ino != self.st_ino ||
           now.st_dev != self.st_dev;
  };
  bool gone = false;
  while (!interrupt::StopRequested() && !(gone = gone || moved())) {
    int n = ::poll(fds.data(), fds[1].fd >= 0 ? 2 : 1, 250);
    if (n < 0 && errno != EINTR)
      return fail(fmt::format("watching {}: {}", text::Printable(inbox), std::strerror(errno)));
    if (n > 0 && (fds[0].revents & POLLIN) != 0) {
      ssize_t len;
      while ((len = ::read(notify.get(), buf, sizeof buf)) > 0) {
        for (char* p = buf; p < buf + len;) {
          auto* ev = reinterpret_cast<inotify_event*>(p);
          p += sizeof(inotify_event) + ev->len;
          if ((ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0) gone = true;
          // Events were lost: what the folder holds says what arrived.
          if ((ev->mask & IN_Q_OVERFLOW) != 0) {
            if (auto st = rescan(); !st) return st;
            continue;
          }
          if (ev->len == 0 || (ev->mask & IN_ISDIR) != 0) continue;
          std::string name = ev->name;
          if (!IsAudioName(name)) continue;
          if ((ev->mask & (IN_CLOSE_WRITE | IN_MOVED_TO)) != 0) {
            // Written and closed, or moved in whole.
            bool whole;
            {
              std::lock_guard lock(mu);
              whole = takeable(name).has_value();
            }
            if (whole) take(name);
          } else {
            notice(name);
          }
        }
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
        if (static_cast<std::uint64_t>(st->st_size) != it->second.size) {
          it->second = {static_cast<std::uint64_t>(st->st_size), now};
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
  if (gone)
    return fail(fmt::format("stopped watching {}: the folder was removed or moved away",
                            text::Printable(inbox)));
  return {};
}

}  // namespace quillora::batch
