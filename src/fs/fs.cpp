/*
 * Helpers under the file classes: building errors, creating unique files, writing whole buffers
 * and working out paths. systemError stores the errno value and its text in a payload, and Code
 * and Reason read them back from it, so callers need not parse messages. FinalTarget gets its link
 * reader as an argument and itself only does the path arithmetic.
 */
#include "fs/fs.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <random>

#include "base/io.hpp"
#include "fs/detail.hpp"
#include "fs/os.hpp"

namespace quillora::fs {

namespace detail {

Error systemError(std::string_view what, int code) {
  auto payload = std::make_shared<SystemError>();
  payload->code = code;
  payload->reason = std::strerror(code);
  return Error::typed(fmt::format("{}: {}", what, payload->reason), payload);
}

Error systemError(std::string_view op, const std::string& path, int code) {
  return systemError(fmt::format("{} {}", op, path), code);
}

Result<Created> createUnique(const std::string& base, std::string_view suffix, unsigned mode) {
  std::random_device rd;
  std::string path;
  for (int attempt = 0; attempt < 100; ++attempt) {
    path = fmt::format("{}{}{}", base, rd(), suffix);
    auto fd = openFile(path, kWrite | kCreate | kExclusive | kNoFollow, mode);
    if (fd) return Created{*fd, interrupt::OwnedFile(path)};
    // Only a name already taken is worth another random number; any other error would most likely
    // repeat, so it ends the loop at once.
    if (fd.error() != EEXIST) return fail(systemError("open", path, fd.error()));
  }
  return fail(systemError("open", path, EEXIST));
}

}  // namespace detail

bool NotAFile(const std::string& path) {
  auto info = fileInfo(path, true);
  return info && info->type != FileInfo::Type::kFile;
}

int Code(const Error& e) {
  const auto* p = errorAs<SystemError>(e);
  return p != nullptr ? p->code : 0;
}

std::string Reason(const Error& e) {
  const auto* p = errorAs<SystemError>(e);
  return p != nullptr ? p->reason : e.message();
}

int WriteAll(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A short write moves on by what went in: 4 of 10 bytes written leaves 6 for the next round.
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return 0;
}

std::string DirOf(const std::string& path) {
  auto slash = path.find_last_of(kPathSeparators);
  if (slash == std::string::npos) return ".";
  // The root keeps its slash: "/a" gives "/", while "/a/b" gives "/a".
  if (slash == 0) return path.substr(0, 1);
  return path.substr(0, slash);
}

namespace {

bool isAbsolute(std::string_view path) {
  if (path.starts_with('/')) return true;
  return kWindows && (path.starts_with('\\') || (path.size() >= 2 && path[1] == ':'));
}

}  // namespace

Result<std::string> FinalTarget(const std::string& start, const LinkReader& read) {
  constexpr int kMaxLinks = 40;
  std::string path = start;
  // The bound is inclusive, so up to 41 reads: 40 links are followed, and the last read may still
  // find the end.
  for (int hops = 0; hops <= kMaxLinks; ++hops) {
    auto to = read(path);
    if (!to) return fail(detail::systemError("readlink", path, to.error()));
    if (!*to) return path;
    const std::string& target = **to;
    // A relative target is relative to the folder the link is in.
    auto slash = path.find_last_of(kPathSeparators);
    // A link "/a/b" holding "c" leads to "/a/c"; one holding "/c" leads to "/c".
    path = isAbsolute(target) || slash == std::string::npos ? target
                                                            : path.substr(0, slash + 1) + target;
  }
  return fail(detail::systemError(start, ELOOP));
}

}  // namespace quillora::fs
