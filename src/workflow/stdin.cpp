/*
 * Turns inputs of unknown size into private temporary files. Standard input and the plan's pipes
 * or devices differ only in their Reader; both go through capture, which enforces the size limit
 * and refuses empty input. For plan entries, the path in the plan is then replaced by that of the
 * copy.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <istream>

#include "fs/fs.hpp"
#include "workflow/workflow.hpp"

namespace quillora::workflow {

namespace {

// Up to `n` bytes into `buf`; 0 at the end.
using Reader = std::function<Result<std::size_t>(char* buf, std::size_t n)>;

// Copies everything `read` gives into a private temporary file quillora-<kind>-*<ext>; `source`
// names the input in messages ("stdin", a path).
Result<interrupt::OwnedFile> capture(const Reader& read, std::string_view kind,
                                     const std::string& ext, const std::string& source) {
  // A name never taken before; 0600: the audio stays private.
  auto file = quillora::fs::PrivateFile::Create(tempDir(), fmt::format("quillora-{}-", kind), ext);
  if (!file) return fail(wrapf(file.error(), "creating temp file for {}: ", source));

  char buf[1 << 16];
  std::uint64_t total = 0;
  std::optional<Error> failure;
  while (!failure) {
    auto n = read(buf, sizeof buf);
    if (!n) {
      failure = n.error();
      break;
    }
    if (*n == 0) break;
    total += *n;
    // Nothing larger can be uploaded: stop before an endless source fills the disk.
    if (total > client::kMaxUploadSize) {
      failure = Error("input larger than the maximum upload size of 5 GB");
      break;
    }
    if (int err = quillora::fs::WriteAll(file->fd(), buf, *n); err != 0)
      failure = Error(std::strerror(err));
  }
  // A close can report a late write error, but an earlier failure is the one worth telling.
  if (int err = file->close(); err != 0 && !failure) failure = Error(std::strerror(err));
  if (failure) return fail(wrapf(*failure, "reading {}: ", source));
  if (total == 0) return fail("no data received from " + source);
  return std::move(*file).release();
}

// ".mp3" of "a/b.mp3"; "" without an extension.
std::string extensionOf(const std::string& path) {
  // The dot must lie in the last path component and not begin it: a.b/c and a/.hidden give "",
  // x.tar.gz gives ".gz".
  auto slash = path.find_last_of(kPathSeparators);
  auto dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash) ||
      dot == (slash == std::string::npos ? 0 : slash + 1))
    return "";
  return path.substr(dot);
}

}  // namespace

Result<interrupt::OwnedFile> ReadStdinToTempFile(const IO& io, const std::string& format) {
  std::istream& in = *io.in;
  Reader read = [&](char* buf, std::size_t n) -> Result<std::size_t> {
    // The last short read sets the stream's fail state but still returns its bytes through gcount;
    // the call after it ends here with 0.
    if (!in) return 0;
    in.read(buf, static_cast<std::streamsize>(n));
    if (in.bad()) return fail("read error");
    return static_cast<std::size_t>(in.gcount());
  };
  return capture(read, "stdin", format.empty() ? ".wav" : "." + format, "stdin");
}

Result<std::vector<interrupt::OwnedFile>> CaptureSpecialInputs(UploadPlan& plan,
                                                               const std::string& defaultExt) {
  // Pointers to the plan's own strings, so that assigning through them below changes the plan.
  std::vector<std::string*> paths;
  if (!plan.MainInput.empty()) paths.push_back(&plan.MainInput);
  for (auto& [id, path] : plan.TrackFiles) paths.push_back(&path);
  for (auto& [field, path] : plan.MultiInputFiles) paths.push_back(&path);
  if (!plan.ImageFile.empty()) paths.push_back(&plan.ImageFile);

  // All paths are checked for directories before any stream is read, since a pipe's data cannot be
  // read twice.
  for (std::string* path : paths) {
    struct stat st {};
    if (stat(path->c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      return fail(*path + ": is a directory");
  }
  std::vector<interrupt::OwnedFile> captured;
  for (std::string* path : paths) {
    struct stat st {};
    // A path that cannot be examined is skipped as well and stays in the plan unchanged.
    if (stat(path->c_str(), &st) != 0 || S_ISREG(st.st_mode)) continue;
    // A pipe, process substitution or device has no size to announce: read it all first.
    int fd = open(path->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(errorf("open {}: {}", *path, std::strerror(errno)));
    Reader read = [&](char* buf, std::size_t n) -> Result<std::size_t> {
      while (true) {
        ssize_t got = ::read(fd, buf, n);
        if (got >= 0) return static_cast<std::size_t>(got);
        // A read broken off by a signal is tried again; it is not the end of the input.
        if (errno != EINTR) return fail(std::string(std::strerror(errno)));
      }
    };
    std::string ext = extensionOf(*path);
    auto file = capture(read, "input", ext.empty() ? defaultExt : ext, *path);
    // Closed before the result is looked at, so that a failed capture does not leak the
    // descriptor.
    close(fd);
    if (!file) return fail(file.error());
    *path = file->path();
    // The path was copied into the plan first, because the move takes the file's contents away.
    captured.push_back(std::move(*file));
  }
  return captured;
}

}  // namespace quillora::workflow
