#include <fmt/format.h>
#include <windows.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "base/interrupt.hpp"
#include "batch/folder_events.hpp"
#include "fs/os.hpp"
#include "text/text.hpp"

namespace quillora::batch {

namespace {

std::string utf8(const wchar_t* s, int n) {
  int len = WideCharToMultiByte(CP_UTF8, 0, s, n, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(len > 0 ? len : 0), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s, n, out.data(), len, nullptr, nullptr);
  return out;
}

// Windows says nothing of a writer closing its file: every change waits for the size to settle,
// and only a file renamed within the folder arrives whole (one moved in from elsewhere is "added").
constexpr DWORD kFilter =
    FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE;

}  // namespace

// One read of the folder's changes is always pending on `dir`; between reads the system keeps
// what happens for the next one, and says so when it kept too much.
struct FolderEvents::State {
  std::string dir;
  HANDLE handle = INVALID_HANDLE_VALUE;
  HANDLE event = nullptr;
  OVERLAPPED ov{};
  bool pending = false;
  // 64 KiB, the most a folder on a network share takes; DWORD-aligned as the records are.
  std::array<DWORD, 16 * 1024> buf{};

  ~State() {
    if (pending && CancelIoEx(handle, &ov)) {
      DWORD bytes = 0;
      GetOverlappedResult(handle, &ov, &bytes, TRUE);
    }
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    if (event != nullptr) CloseHandle(event);
  }
  Error failure(DWORD error) const {
    return Error(fmt::format("watching {}: {}", text::Printable(dir),
                             std::strerror(quillora_win_errno(error))));
  }
  Status arm() {
    ResetEvent(event);
    ov = OVERLAPPED{};
    ov.hEvent = event;
    if (!ReadDirectoryChangesW(handle, buf.data(), static_cast<DWORD>(sizeof buf), FALSE, kFilter,
                               nullptr, &ov, nullptr))
      return fail(failure(GetLastError()));
    pending = true;
    return {};
  }
};

FolderEvents::FolderEvents(std::unique_ptr<State> state) : state_(std::move(state)) {}
FolderEvents::FolderEvents(FolderEvents&& other) noexcept = default;
FolderEvents::~FolderEvents() = default;

Result<FolderEvents> FolderEvents::Open(const std::string& dir) {
  auto s = std::make_unique<State>();
  s->dir = dir;
  // Sharing deletion too: the watch must not keep the folder from being removed or renamed.
  s->handle =
      CreateFileW(fs::nativePath(dir).c_str(), FILE_LIST_DIRECTORY,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
  if (s->handle == INVALID_HANDLE_VALUE) return fail(s->failure(GetLastError()));
  s->event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (s->event == nullptr) return fail(s->failure(GetLastError()));
  if (auto st = s->arm(); !st) return fail(st.error());
  return FolderEvents(std::move(s));
}

// A stop does not wake the wait: the caller's timeout bounds how late it is seen.
Result<std::vector<FolderEvent>> FolderEvents::next(std::chrono::milliseconds timeout) {
  State& s = *state_;
  std::vector<FolderEvent> out;
  if (!s.pending)
    if (auto st = s.arm(); !st) return fail(st.error());
  DWORD wait = interrupt::StopRequested() ? 0 : static_cast<DWORD>(timeout.count());
  DWORD w = WaitForSingleObject(s.event, wait);
  if (w == WAIT_TIMEOUT) return out;
  if (w != WAIT_OBJECT_0) return fail(s.failure(GetLastError()));
  DWORD bytes = 0;
  const bool ok = GetOverlappedResult(s.handle, &s.ov, &bytes, FALSE);
  s.pending = false;
  if (!ok) {
    DWORD err = GetLastError();
    if (err != ERROR_NOTIFY_ENUM_DIR) return fail(s.failure(err));
    bytes = 0;
  }
  // Nothing returned: more changed than the buffer holds.
  if (bytes == 0) {
    out.push_back({FolderEvent::Kind::kLost, {}});
  } else {
    const char* base = reinterpret_cast<const char*>(s.buf.data());
    for (DWORD at = 0; at + sizeof(FILE_NOTIFY_INFORMATION) <= bytes;) {
      FILE_NOTIFY_INFORMATION info;
      std::memcpy(&info, base + at, offsetof(FILE_NOTIFY_INFORMATION, FileName));
      const std::size_t start = at + offsetof(FILE_NOTIFY_INFORMATION, FileName);
      if (start + info.FileNameLength > bytes) break;
      std::wstring name(info.FileNameLength / sizeof(wchar_t), L'\0');
      std::memcpy(name.data(), base + start, name.size() * sizeof(wchar_t));
      // Names removed or renamed away need nothing: the watch drops a name it cannot find.
      std::optional<FolderEvent::Kind> kind;
      if (info.Action == FILE_ACTION_ADDED || info.Action == FILE_ACTION_MODIFIED)
        kind = FolderEvent::Kind::kChanged;
      else if (info.Action == FILE_ACTION_RENAMED_NEW_NAME)
        kind = FolderEvent::Kind::kComplete;
      if (kind) out.push_back({*kind, utf8(name.data(), static_cast<int>(name.size()))});
      if (info.NextEntryOffset == 0) break;
      at += info.NextEntryOffset;
    }
  }
  if (auto st = s.arm(); !st) return fail(st.error());
  return out;
}

}  // namespace quillora::batch
