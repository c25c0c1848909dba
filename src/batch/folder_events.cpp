/*
 * Turns inotify's raw records for one folder into FolderEvent values. Open sets up a non-blocking
 * inotify descriptor and its watch, so the kernel queues events from then on. Each next call polls
 * that descriptor beside the stop descriptor, then drains the queue through the buffer held in
 * State, whose destructor closes the descriptor.
 */
#include "batch/folder_events.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "base/interrupt.hpp"
#include "text/text.hpp"

namespace quillora::batch {

struct FolderEvents::State {
  std::string dir;
  int fd = -1;
  // Records are read in place through a cast pointer, so the buffer needs their alignment.
  alignas(inotify_event) std::array<char, 64 * 1024> buf{};

  ~State() {
    if (fd >= 0) ::close(fd);
  }
  // Reads errno, so call it before anything else can change it.
  Error failure() const {
    return Error(fmt::format("watching {}: {}", text::Printable(dir), std::strerror(errno)));
  }
};

FolderEvents::FolderEvents(std::unique_ptr<State> state) : state_(std::move(state)) {}
FolderEvents::FolderEvents(FolderEvents&& other) noexcept = default;
FolderEvents::~FolderEvents() = default;

Result<FolderEvents> FolderEvents::Open(const std::string& dir) {
  auto s = std::make_unique<State>();
  s->dir = dir;
  s->fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (s->fd < 0) return fail(s->failure());
  if (::inotify_add_watch(
          s->fd, dir.c_str(),
          IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_MODIFY | IN_DELETE_SELF | IN_MOVE_SELF) < 0)
    return fail(s->failure());
  return FolderEvents(std::move(s));
}

Result<std::vector<FolderEvent>> FolderEvents::next(std::chrono::milliseconds timeout) {
  State& s = *state_;
  std::array<pollfd, 2> fds{pollfd{s.fd, POLLIN, 0}, pollfd{interrupt::StopFd(), POLLIN, 0}};
  std::vector<FolderEvent> out;
  int n = ::poll(fds.data(), fds[1].fd >= 0 ? 2 : 1, static_cast<int>(timeout.count()));
  if (n < 0 && errno != EINTR) return fail(s.failure());
  // A timeout, a signal or a stop alone gives an empty list, not an error.
  if (n <= 0 || (fds[0].revents & POLLIN) == 0) return out;
  ssize_t len;
  // The descriptor is non-blocking, so read ends the loop with -1 once the queue is empty.
  while ((len = ::read(s.fd, s.buf.data(), s.buf.size())) > 0) {
    for (char* p = s.buf.data(); p < s.buf.data() + len;) {
      auto* ev = reinterpret_cast<inotify_event*>(p);
      // len counts the name's zero padding: "a.mp3" padded to 16 bytes after the 16-byte header
      // steps 32.
      p += sizeof(inotify_event) + ev->len;
      if ((ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0)
        out.push_back({FolderEvent::Kind::kGone, {}});
      if ((ev->mask & IN_Q_OVERFLOW) != 0) {
        out.push_back({FolderEvent::Kind::kLost, {}});
        continue;
      }
      // Events about the folder itself carry no name, so a kGone record ends here.
      if (ev->len == 0 || (ev->mask & IN_ISDIR) != 0) continue;
      const bool whole = (ev->mask & (IN_CLOSE_WRITE | IN_MOVED_TO)) != 0;
      out.push_back({whole ? FolderEvent::Kind::kComplete : FolderEvent::Kind::kChanged, ev->name});
    }
  }
  return out;
}

}  // namespace quillora::batch
