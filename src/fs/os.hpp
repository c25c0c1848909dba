// The file-system calls that differ between POSIX (os.cpp) and Windows (os_win.cpp). The storage
// primitives above them are the same everywhere. Paths are UTF-8; failures are errno values,
// Windows' own codes mapped onto them.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace quillora::fs {

template <class T>
using SysResult = std::expected<T, int>;

// How openFile() opens a file; kRead alone opens an existing file for reading.
enum OpenFlags : unsigned {
  kRead = 0,
  kWrite = 1u << 0,      // reading and writing
  kAppend = 1u << 1,     // writing only, every write at the end
  kCreate = 1u << 2,     // created (with `mode`) when missing
  kExclusive = 1u << 3,  // with kCreate: EEXIST when the name is taken
  kNoFollow = 1u << 4,   // a symbolic link (a reparse point that names another file) is ELOOP
};

// A descriptor of the C library (read, write, fstat, close work on it), not inherited by child
// processes, bytes without line-end translation. On Windows `mode` is left to fchmod().
SysResult<int> openFile(const std::string& path, unsigned flags, unsigned mode = 0600);

// What the symbolic link at `path` holds; nothing when `path` is no link or does not exist.
SysResult<std::optional<std::string>> readLink(const std::string& path);

// Whether `path` names the regular file open on `fd` itself, not a link to it nor a file that
// has taken its name since.
SysResult<bool> isFileAt(int fd, const std::string& path);

// An exclusive lock on the whole file, held until every descriptor of this opening is closed.
// Without `wait`, EWOULDBLOCK when another holds it.
int lockFile(int fd, bool wait);

// What a name holds, enough to tell one file from another: the same device and index is the
// same file (inode; on Windows the volume's serial number and the file's index).
struct FileInfo {
  enum class Type { kFile, kFolder, kLink, kOther };
  Type type = Type::kOther;
  std::uint64_t device = 0;
  std::uint64_t index = 0;
  std::uint64_t size = 0;
  std::int64_t modifiedNs = 0;  // last written, since the Unix epoch
  bool operator==(const FileInfo&) const = default;
};
// `follow`: what a symbolic link names; otherwise the link itself, of type kLink.
SysResult<FileInfo> fileInfo(const std::string& path, bool follow);

// Renames `from` over `to`, replacing what is there.
int renameReplacing(const std::string& from, const std::string& to);
// Renames `from` to `to` only while nothing has that name: EEXIST otherwise.
int renameNoReplace(const std::string& from, const std::string& to);

// Removes the name `path` (a link itself, not what it names).
int removeFile(const std::string& path);

// The names in folder `dir` reach the disk (after a rename into it).
int syncDir(const std::string& dir);

// The path as the operating system's own calls take it (UTF-16 on Windows).
#ifdef _WIN32
using NativePath = std::wstring;
#else
using NativePath = std::string;
#endif
NativePath nativePath(const std::string& path);

// std::filesystem's paths from UTF-8 and back. On Windows its own conversions of narrow text
// widen byte by byte, whatever the code page: every path built from text goes through these.
std::filesystem::path toPath(const std::string& path);
std::string pathText(const std::filesystem::path& path);

}  // namespace quillora::fs
