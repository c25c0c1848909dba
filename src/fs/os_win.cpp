// The file-system seam on the Windows API. Links are reparse points that name another file
// (symbolic links, junctions): opened with FILE_FLAG_OPEN_REPARSE_POINT they are seen, not
// followed. Every handle shares reading, writing and deletion, as POSIX descriptors do.
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <winioctl.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "fs/os.hpp"

namespace quillora::fs {

namespace {

// Sharing deletion lets a name be removed while a descriptor on it is open, as PartFile::remove()
// does: it removes the file before closing it.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

int errnoOf(DWORD error) { return quillora_win_errno(error); }

// Owns one handle and closes it at the end of the scope, so the early returns below need no
// cleanup. INVALID_HANDLE_VALUE is the empty state, since that and not null is what CreateFileW
// returns on failure. Copying is barred because two owners would close the same handle twice.
class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() {
    if (ok()) CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  bool ok() const { return h_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return h_; }
  // Hands the handle over: the destructor then finds the empty state and closes nothing.
  HANDLE release() { return std::exchange(h_, INVALID_HANDLE_VALUE); }

 private:
  HANDLE h_;
};

// The name itself, whatever it is: a link is opened, not what it names.
HANDLE openEntry(const std::string& path) {
  // The callers need attributes and reparse data, not the content. FILE_FLAG_BACKUP_SEMANTICS is
  // required to open a folder, which a junction is. The caller closes the result.
  return CreateFileW(nativePath(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                     OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                     nullptr);
}

// Other reparse points (cloud placeholders, deduplicated files) hold the file's own data.
SysResult<bool> isLink(HANDLE h) {
  FILE_ATTRIBUTE_TAG_INFO info{};
  if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &info, sizeof info))
    return std::unexpected(errnoOf(GetLastError()));
  // The tag means something only when the reparse attribute is set, so the attribute is tested
  // first.
  return (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
         IsReparseTagNameSurrogate(info.ReparseTag);
}

std::string utf8(const wchar_t* s, int n) {
  if (n <= 0) return {};
  // The first call only measures; with an explicit n no terminator is counted. A failed
  // measurement gives an empty string. "é" is one wide character and yields two bytes.
  int len = WideCharToMultiByte(CP_UTF8, 0, s, n, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(len > 0 ? len : 0), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s, n, out.data(), len, nullptr, nullptr);
  return out;
}

// The target of a symbolic link or junction from its reparse data: the name shown to users,
// else the one the system substitutes without its "\??\" prefix.
std::optional<std::string> linkTarget(const std::vector<char>& data, DWORD size) {
  // Reads a 16-bit field, or 0 when it would reach past the bytes received.
  auto field = [&](std::size_t at) {
    USHORT v = 0;
    if (at + sizeof v <= size) std::memcpy(&v, data.data() + at, sizeof v);
    return v;
  };
  ULONG tag = 0;
  if (size < 16) return std::nullopt;
  std::memcpy(&tag, data.data(), sizeof tag);
  // The reparse header (8 bytes), the name offsets and lengths (8), a symbolic link's flags (4).
  std::size_t names = tag == IO_REPARSE_TAG_SYMLINK ? 20 : 16;
  if (tag != IO_REPARSE_TAG_SYMLINK && tag != IO_REPARSE_TAG_MOUNT_POINT) return std::nullopt;
  auto name = [&](std::size_t offsetAt) -> std::optional<std::wstring> {
    // Both are byte counts, the offset relative to `names`. In a symbolic link, offset 8 and
    // length 12 cover bytes 28 to 39 and give 6 characters; a size below 40 is refused.
    std::size_t offset = field(offsetAt), length = field(offsetAt + 2);
    if (names + offset + length > size) return std::nullopt;
    std::wstring s(length / sizeof(wchar_t), L'\0');
    std::memcpy(s.data(), data.data() + names + offset, s.size() * sizeof(wchar_t));
    return s;
  };
  // The print name's offset and length are at bytes 12 and 14, the substitute's at 8 and 10.
  auto print = name(12);
  auto substitute = name(8);
  std::wstring target;
  if (print && !print->empty()) {
    target = *print;
  } else if (substitute) {
    target = *substitute;
    if (target.starts_with(L"\\??\\UNC\\")) {
      target = L"\\\\" + target.substr(8);
    } else if (target.starts_with(L"\\??\\")) {
      target.erase(0, 4);
    }
  } else {
    return std::nullopt;
  }
  return utf8(target.data(), static_cast<int>(target.size()));
}

}  // namespace

SysResult<int> openFile(const std::string& path, unsigned flags, unsigned) {
  DWORD access = GENERIC_READ;
  int crt = _O_RDONLY;
  if ((flags & kAppend) != 0) {
    // Without FILE_WRITE_DATA every write lands at the end, whatever other writers do.
    access = FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE | READ_CONTROL | WRITE_DAC;
    crt = _O_APPEND;
  } else if ((flags & kWrite) != 0) {
    access = GENERIC_READ | GENERIC_WRITE;
    crt = 0;
  }
  DWORD disposition = OPEN_EXISTING;
  // kExclusive counts only together with kCreate; alone it leaves OPEN_EXISTING.
  if ((flags & kCreate) != 0) disposition = (flags & kExclusive) != 0 ? CREATE_NEW : OPEN_ALWAYS;
  DWORD attributes = FILE_ATTRIBUTE_NORMAL;
  if ((flags & kNoFollow) != 0) attributes |= FILE_FLAG_OPEN_REPARSE_POINT;
  Handle h(CreateFileW(nativePath(path).c_str(), access, kShareAll, nullptr, disposition,
                       attributes, nullptr));
  if (!h.ok()) return std::unexpected(errnoOf(GetLastError()));
  // The flag opens a link itself rather than refusing it, so the refusal is made here, before a
  // descriptor exists.
  if ((flags & kNoFollow) != 0) {
    auto link = isLink(h.get());
    if (!link) return std::unexpected(link.error());
    if (*link) return std::unexpected(ELOOP);
  }
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h.get()), crt);
  if (fd < 0) return std::unexpected(EMFILE);
  // The descriptor owns the handle now, and closing it closes the handle. Without the release,
  // ~Handle() would close it under the descriptor. On the failure above, `h` still owns the handle
  // and closes it.
  h.release();
  return fd;
}

SysResult<std::optional<std::string>> readLink(const std::string& path) {
  Handle h(openEntry(path));
  if (!h.ok()) return std::nullopt;
  auto link = isLink(h.get());
  if (!link) return std::unexpected(link.error());
  if (!*link) return std::nullopt;
  std::vector<char> data(16 * 1024);  // the largest reparse data there is
  DWORD size = 0;
  if (!DeviceIoControl(h.get(), FSCTL_GET_REPARSE_POINT, nullptr, 0, data.data(),
                       static_cast<DWORD>(data.size()), &size, nullptr))
    return std::unexpected(errnoOf(GetLastError()));
  auto target = linkTarget(data, size);
  // An entry that isLink() accepts can still carry a tag that linkTarget() does not read.
  if (!target) return std::unexpected(EINVAL);
  return target;
}

SysResult<bool> isFileAt(int fd, const std::string& path) {
  BY_HANDLE_FILE_INFORMATION mine{};
  BY_HANDLE_FILE_INFORMATION named{};
  if (!GetFileInformationByHandle(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), &mine))
    return std::unexpected(errnoOf(GetLastError()));
  Handle h(openEntry(path));
  if (!h.ok()) {
    DWORD err = GetLastError();
    // Nothing has the name, which is an answer and not an error.
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return false;
    return std::unexpected(errnoOf(err));
  }
  auto link = isLink(h.get());
  if (!link) return std::unexpected(link.error());
  if (!GetFileInformationByHandle(h.get(), &named)) return std::unexpected(errnoOf(GetLastError()));
  // The entry was opened without following, so a link is ruled out explicitly. The volume must
  // agree as well as both index halves, since an index identifies a file only within its volume.
  return !*link && (mine.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
         mine.dwVolumeSerialNumber == named.dwVolumeSerialNumber &&
         mine.nFileIndexHigh == named.nFileIndexHigh && mine.nFileIndexLow == named.nFileIndexLow;
}

SysResult<FileInfo> fileInfo(const std::string& path, bool follow) {
  // With `follow` the system resolves links during the open, so isLink() is not asked below and
  // kLink cannot result.
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  Handle h(CreateFileW(nativePath(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                       OPEN_EXISTING, flags, nullptr));
  if (!h.ok()) return std::unexpected(errnoOf(GetLastError()));
  BY_HANDLE_FILE_INFORMATION by{};
  if (!GetFileInformationByHandle(h.get(), &by)) return std::unexpected(errnoOf(GetLastError()));
  auto link = follow ? SysResult<bool>(false) : isLink(h.get());
  if (!link) return std::unexpected(link.error());
  FileInfo info;
  if (*link) {
    info.type = FileInfo::Type::kLink;
  } else if ((by.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    info.type = FileInfo::Type::kFolder;
  } else if ((by.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) == 0) {
    info.type = FileInfo::Type::kFile;
  }
  info.device = by.dwVolumeSerialNumber;
  // Each high half is widened before the shift, which a 32-bit value could not hold. High 1 and
  // low 5 give 4294967301.
  info.index = (std::uint64_t{by.nFileIndexHigh} << 32) | by.nFileIndexLow;
  info.size = (std::uint64_t{by.nFileSizeHigh} << 32) | by.nFileSizeLow;
  // FILETIME counts 100 ns from 1601.
  constexpr std::int64_t kUnixEpoch = 116444736000000000;
  const auto ticks = static_cast<std::int64_t>(
      (std::uint64_t{by.ftLastWriteTime.dwHighDateTime} << 32) | by.ftLastWriteTime.dwLowDateTime);
  // A time 10,000,000 ticks past the Unix epoch is one second: times 100 it gives 1,000,000,000
  // ns.
  info.modifiedNs = (ticks - kUnixEpoch) * 100;
  return info;
}

int lockFile(int fd, bool wait) {
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE) return EBADF;
  OVERLAPPED at{};
  DWORD flags = LOCKFILE_EXCLUSIVE_LOCK | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
  // The range starts at the zero offset in `at` and has the largest length there is, so it still
  // covers the file as it grows. Unlike flock, this lock also stops reads and writes through other
  // handles.
  if (LockFileEx(h, flags, 0, MAXDWORD, MAXDWORD, &at)) return 0;
  DWORD err = GetLastError();
  if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING) return EWOULDBLOCK;
  return errnoOf(err);
}

int renameReplacing(const std::string& from, const std::string& to) {
  // Without MOVEFILE_COPY_ALLOWED a move to another volume fails instead of becoming a copy and a
  // delete. syncDir() depends on MOVEFILE_WRITE_THROUGH here and in renameNoReplace().
  if (MoveFileExW(nativePath(from).c_str(), nativePath(to).c_str(),
                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return 0;
  return errnoOf(GetLastError());
}

// Check and move are one call, so nobody can take the name in between.
int renameNoReplace(const std::string& from, const std::string& to) {
  // Without MOVEFILE_REPLACE_EXISTING the move refuses a name that is taken.
  if (MoveFileExW(nativePath(from).c_str(), nativePath(to).c_str(), MOVEFILE_WRITE_THROUGH))
    return 0;
  return errnoOf(GetLastError());
}

int removeFile(const std::string& path) {
  if (DeleteFileW(nativePath(path).c_str())) return 0;
  return errnoOf(GetLastError());
}

// MOVEFILE_WRITE_THROUGH returns once the rename is on the disk: nothing is left to sync.
int syncDir(const std::string&) { return 0; }

// Measures, then converts. Sizes are explicit, so an embedded null does not end the text; the
// wstring supplies the terminator that c_str() callers need. "é.txt" is 6 bytes and becomes 5 wide
// characters.
NativePath nativePath(const std::string& path) {
  int n = MultiByteToWideChar(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), out.data(), n);
  return out;
}

std::filesystem::path toPath(const std::string& path) { return nativePath(path); }

// native() is already UTF-16, so utf8() converts it without involving the code page.
std::string pathText(const std::filesystem::path& path) {
  const std::wstring& s = path.native();
  return utf8(s.data(), static_cast<int>(s.size()));
}

}  // namespace quillora::fs
