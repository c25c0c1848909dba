// The storage primitives: every file the program writes goes through one of these, over the
// file-system seam of os.hpp.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/interrupt.hpp"
#include "fs/os.hpp"

namespace quillora::fs {

// The operating system's part of a failure here: the errno value (0 when none applies) and its
// text. The errors of this module read "OP PATH: REASON" and carry it.
struct SystemError : ErrorPayload {
  int code = 0;
  std::string reason;
};
// The errno value and the reason behind an error of this module (0 and the message otherwise).
int Code(const Error& e);
std::string Reason(const Error& e);

// All `n` bytes, through interrupted and short writes; 0 or an errno value.
int WriteAll(int fd, const char* data, std::size_t n);

// Something other than a regular file is at the path, links followed: a device, a pipe or a
// folder, which a reader of records must not take for one (/dev/zero never ends). False when
// nothing is there.
bool NotAFile(const std::string& path);

// The SHA-256 of a whole file, as hex digits, read in large blocks (the next one read while the
// last is digested); fails when no SHA-256 can be loaded. `bytes` (when given) gets the number of
// bytes read.
Result<std::string> Sha256OfFile(const std::string& path, std::uint64_t* bytes = nullptr);

// The folder part of a path ("." for a bare name).
std::string DirOf(const std::string& path);

// The end of the chain of symbolic links that starts at `path` (`path` itself when it is no
// link); a dangling link ends at the name it holds. Fails with "readlink PATH: REASON", or
// "PATH: REASON" for a chain too long (a loop). `read` stands in for readLink() in tests.
using LinkReader = std::function<SysResult<std::optional<std::string>>(const std::string&)>;
Result<std::string> FinalTarget(const std::string& path, const LinkReader& read = readLink);

// A file replaced whole or not at all: written to a unique temporary beside the target
// (TARGET.tmp-NUMBER), synced, renamed over the target, the folder synced. The temporary goes
// when the object ends uncommitted, and on interrupt.
class AtomicFile {
 public:
  // Fails with "open TMP: REASON".
  static Result<AtomicFile> Create(const std::string& target, unsigned mode = 0600);
  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&&) = delete;
  ~AtomicFile();

  const std::string& path() const { return tmp_.path(); }
  // "write TMP: REASON".
  Status write(std::string_view bytes);
  // The bytes are on the disk and the temporary is closed: "write TMP: REASON" (the sync),
  // "close TMP: REASON".
  Status finish();
  // Finishes when that is not done, then renames over the target and syncs the folder:
  // "rename TMP TARGET: REASON", "sync DIR: REASON".
  Status commit();

 private:
  AtomicFile(std::string target, int fd, interrupt::OwnedFile tmp)
      : target_(std::move(target)), fd_(fd), tmp_(std::move(tmp)) {}
  std::string target_;
  int fd_ = -1;
  interrupt::OwnedFile tmp_;
};

// The whole of an AtomicFile's life.
Status WriteAtomically(const std::string& target, std::string_view bytes, unsigned mode = 0600);

// A new file of our own in `dir`, named PREFIX, a random number, SUFFIX, readable and writable
// by the owner only; removed when the object (or what release() gives) ends, and on interrupt.
class PrivateFile {
 public:
  // Fails with "open PATH: REASON".
  static Result<PrivateFile> Create(const std::string& dir, std::string_view prefix,
                                    std::string_view suffix);
  PrivateFile(PrivateFile&& other) noexcept;
  PrivateFile& operator=(PrivateFile&&) = delete;
  ~PrivateFile();

  int fd() const { return fd_; }
  const std::string& path() const { return file_.path(); }
  // Closes the descriptor; 0 or an errno value. The file stays until its owner ends.
  int close();
  // The file without its descriptor, still removed as above.
  interrupt::OwnedFile release() &&;

 private:
  PrivateFile(int fd, interrupt::OwnedFile file) : fd_(fd), file_(std::move(file)) {}
  int fd_ = -1;
  interrupt::OwnedFile file_;
};

// What the holder of a lock that TryAcquire found taken wrote into its file.
struct LockHeld : ErrorPayload {
  std::string holder;
  explicit LockHeld(std::string h) : holder(std::move(h)) {}
};

// An exclusive lock through a file, held from Acquire until the object ends. The file (0600)
// is created when missing and stays; a link in its place is refused.
class LockFile {
 public:
  // Waits for the lock. Fails with "open PATH: REASON" or "flock PATH: REASON".
  static Result<LockFile> Acquire(const std::string& path);
  // Takes the lock only when no one holds it, and writes `holder` into the file for whoever
  // finds it taken. Taken: fails with a LockHeld payload naming what the holder wrote.
  static Result<LockFile> TryAcquire(const std::string& path, std::string_view holder);
  LockFile(LockFile&& other) noexcept;
  LockFile& operator=(LockFile&&) = delete;
  ~LockFile();

 private:
  explicit LockFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// A file that only grows (a log): each append is one write, so a line is there whole or not at
// all beside other writers' lines, and it is on the disk when append() returns.
class AppendFile {
 public:
  // Created with `mode` when missing; a link in its place is refused. Fails with "open PATH:
  // REASON".
  static Result<AppendFile> Open(const std::string& path, unsigned mode = 0644);
  AppendFile(AppendFile&& other) noexcept;
  AppendFile& operator=(AppendFile&&) = delete;
  ~AppendFile();

  // "write PATH: REASON" (REASON "short write" when only a part went in).
  Status append(std::string_view bytes);

 private:
  AppendFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_ = -1;
};

// A download's file until it is complete: the part, a fixed name beside the destination that
// a later run can continue, owner-only, locked while in use, with a small record beside it; or,
// when another run holds the part, a private temporary file in the same folder. The file goes
// when the object ends, unless it was moved into place or kept. Operations give 0 or an errno
// value.
class PartFile {
 public:
  PartFile() = default;
  PartFile(PartFile&& other) noexcept;
  PartFile& operator=(PartFile&& other) noexcept;
  ~PartFile();

  // The part at `path` (created when missing) with its record at `record`, locked, positioned
  // at its end. Nothing when the name is a link or no regular file, when another run holds it,
  // or when one has just renamed it into place.
  static std::optional<PartFile> Claim(const std::string& path, const std::string& record);
  // A private temporary file in `dir`; fails with "open PATH: REASON".
  static Result<PartFile> Private(const std::string& dir);
  // Removes the part or record at `path` when it is a regular file last changed before
  // `cutoff` that no run holds.
  static void RemoveStale(const std::string& path, std::time_t cutoff);

  bool open() const { return fd_ >= 0; }
  // The part, not a private file.
  bool shared() const { return shared_; }
  int fd() const { return fd_; }
  const std::string& path() const { return file_.path(); }
  std::uint64_t size() const;

  int write(const char* data, std::size_t n);
  // Empties the file.
  int truncate();
  // The usual permissions of a new file (0666 less the umask), for the finished download.
  void publish();

  // The part's record: nothing for a private file, when there is none, or when it is larger
  // than a record can be.
  std::optional<std::string> readRecord() const;
  // Replaces the record whole; false when none could be written (none is left then).
  bool writeRecord(std::string_view bytes);
  void removeRecord();
  // Whether an interrupt leaves the file in place for a later run, synced.
  void keepOnInterrupt(bool keep);

  // Closes the data's descriptor; the lock holds until the file is moved, kept or removed.
  int close();
  // Renames the file to `dest` (`replace`: over what is there; else EEXIST when the name is
  // taken) and syncs the folder. The record goes first. On failure the file is still ours.
  int moveTo(const std::string& dest, bool replace);
  // Leaves the file and its record for a later run, synced.
  void keep();
  // Removes the file (and a part's record) while the lock holds, then closes.
  void remove();

 private:
  void closeAll();

  std::string record_;
  int fd_ = -1;
  int lockFd_ = -1;  // holds the part's lock until the rename: close() ends only fd_
  bool shared_ = false;
  interrupt::OwnedFile file_;
};

}  // namespace quillora::fs
