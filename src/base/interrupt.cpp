#include "base/interrupt.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <thread>
#include <utility>

#include "base/interrupt_os.hpp"

namespace quillora::interrupt {

namespace {

// kKept: registered, but left in place on interrupt.
enum : int { kFree = 0, kFilling = 1, kActive = 2, kKept = 3 };

struct Slot {
  std::atomic<int> state{kFree};
  std::atomic<int> fd{-1};  // a kept file's data, synced before the program ends
  char path[PATH_MAX];
};

// More than a run ever holds at once: a capture per input and a download per job of a batch.
std::array<Slot, 64> gFiles;

std::atomic<bool> gTerminalSaved{false};
int gTerminalFd = -1;
TerminalMode gTerminal{};

std::atomic<bool> gCursorHidden{false};

// Two buffers: the handler reads the one published last while the other is rewritten.
std::array<std::array<char, 1024>, 2> gFollowUp{};
std::atomic<int> gFollowUpIndex{-1};

void writeAll(std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(STDERR_FILENO, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

// DeferFirstSignal: the first SIGINT or SIGTERM is turned into a stop request.
std::atomic<bool> gDeferring{false};
std::atomic<bool> gStopRequested{false};
std::atomic<int> gStopSignal{0};
std::array<char, 256> gStopNotice{};
int gStopPipe[2] = {-1, -1};

std::array<std::atomic<int>, 32> gGroups{};  // 0: a free slot

// Whoever comes first cleans up and exits; a signal during the clean-up changes nothing.
std::atomic_flag gEnding = ATOMIC_FLAG_INIT;

[[noreturn]] void cleanUpAndExit(int status) {
  for (auto& g : gGroups)
    if (int id = g.load(); id > 0) endGroup(id);
  for (Slot& s : gFiles) {
    int state = s.state.load();
    if (state == kActive) removeFile(s.path);
    // Else a crash after the exit could leave a part whose size promises bytes it lacks.
    if (state == kKept && s.fd.load() >= 0) syncFile(s.fd.load());
  }
  if (gTerminalSaved.load()) restoreTerminal(gTerminalFd, gTerminal);
  if (gCursorHidden.load()) writeAll("\x1b[?25h");
  writeAll("\n");
  int i = gFollowUpIndex.load();
  if (i >= 0) {
    writeAll(gFollowUp[static_cast<std::size_t>(i)].data());
    writeAll("\n");
  }
  ::_exit(status);
}

void onSignal(int sig) {
  if (sig != SIGHUP && gDeferring.exchange(false)) {
    gStopSignal.store(sig);
    gStopRequested.store(true);
    writeAll(gStopNotice.data());
    if (gStopPipe[1] >= 0) (void)!::write(gStopPipe[1], "x", 1);
    return;
  }
  if (gEnding.test_and_set()) return;
  cleanUpAndExit(128 + sig);
}

int claim(const std::string& path) {
  if (path.size() >= PATH_MAX) return -1;
  for (std::size_t i = 0; i < gFiles.size(); ++i) {
    int expected = kFree;
    if (!gFiles[i].state.compare_exchange_strong(expected, kFilling)) continue;
    std::memcpy(gFiles[i].path, path.c_str(), path.size() + 1);
    gFiles[i].state.store(kActive);
    return static_cast<int>(i);
  }
  return -1;  // not watched; the owner still removes it on every ordinary path
}

void unclaim(int slot) {
  if (slot < 0) return;
  gFiles[static_cast<std::size_t>(slot)].fd.store(-1);
  gFiles[static_cast<std::size_t>(slot)].state.store(kFree);
}

}  // namespace

int ChildGroupStarted(int id) {
  for (std::size_t i = 0; i < gGroups.size(); ++i) {
    int expected = 0;
    if (gGroups[i].compare_exchange_strong(expected, id)) return static_cast<int>(i);
  }
  return -1;
}

void ChildGroupEnded(int slot) {
  if (slot >= 0) gGroups[static_cast<std::size_t>(slot)].store(0);
}

void Install() { installHandlers(onSignal); }

OwnedFile::OwnedFile(std::string path) : path_(std::move(path)), slot_(claim(path_)) {}

OwnedFile::OwnedFile(OwnedFile&& other) noexcept
    : path_(std::exchange(other.path_, {})), slot_(std::exchange(other.slot_, -1)) {}

OwnedFile& OwnedFile::operator=(OwnedFile&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
    slot_ = std::exchange(other.slot_, -1);
  }
  return *this;
}

OwnedFile::~OwnedFile() { remove(); }

void OwnedFile::remove() {
  if (!path_.empty()) removeFile(path_.c_str());
  release();
}

void OwnedFile::release() {
  unclaim(std::exchange(slot_, -1));
  path_.clear();
}

void OwnedFile::keepOnInterrupt(bool keep, int fd) {
  if (slot_ < 0) return;
  gFiles[static_cast<std::size_t>(slot_)].fd.store(keep ? fd : -1);
  gFiles[static_cast<std::size_t>(slot_)].state.store(keep ? kKept : kActive);
}

void DeferFirstSignal(std::string_view notice) {
  if (gStopPipe[0] < 0 && !openStopPipe(gStopPipe)) gStopPipe[0] = -1;
  std::size_t n = std::min(notice.size(), gStopNotice.size() - 1);
  std::memcpy(gStopNotice.data(), notice.data(), n);
  gStopNotice[n] = '\0';
  gDeferring.store(true);
}

void ExitNow(int status) {
  // A signal handler is ending the program already.
  if (gEnding.test_and_set())
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  cleanUpAndExit(status);
}

bool StopRequested() { return gStopRequested.load(); }

int StopSignal() { return gStopSignal.load(); }

int StopFd() { return gStopPipe[0]; }

void TerminalChanged(int fd, const TerminalMode& saved) {
  gTerminalFd = fd;
  gTerminal = saved;
  gTerminalSaved.store(true);
}

void TerminalRestored() { gTerminalSaved.store(false); }

void CursorHidden(bool hidden) { gCursorHidden.store(hidden); }

void SetFollowUp(std::string_view line) {
  if (line.empty()) {
    gFollowUpIndex.store(-1);
    return;
  }
  int next = gFollowUpIndex.load() == 0 ? 1 : 0;
  auto& buf = gFollowUp[static_cast<std::size_t>(next)];
  std::size_t n = std::min(line.size(), buf.size() - 1);
  std::memcpy(buf.data(), line.data(), n);
  buf[n] = '\0';
  gFollowUpIndex.store(next);
}

}  // namespace quillora::interrupt
