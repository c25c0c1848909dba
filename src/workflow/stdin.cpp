#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <istream>
#include <random>

#include "workflow/workflow.hpp"

namespace quillora::workflow {

Result<std::string> ReadStdinToTempFile(const IO& io, const std::string& format) {
  std::string ext = format.empty() ? ".wav" : "." + format;
  const char* tmpdir = std::getenv("TMPDIR");
  std::string dir = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
  std::random_device rd;
  std::string path;
  int fd = -1;
  for (int attempt = 0; attempt < 10000 && fd < 0; ++attempt) {
    path = dir + "/quillora-stdin-" + std::to_string(rd()) + ext;
    // O_EXCL: an existing name is never reused; 0600: the audio stays private.
    fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0)
    return fail(wrapf(Error(std::string(std::strerror(errno))),
                      "creating temp file for stdin: open {}: ", path));

  std::istream& in = *io.in;
  char buf[1 << 16];
  std::size_t total = 0;
  std::optional<Error> failure;
  while (in) {
    in.read(buf, sizeof buf);
    std::streamsize n = in.gcount();
    for (std::streamsize done = 0; done < n;) {
      ssize_t w = write(fd, buf + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        failure = Error(std::strerror(errno));
        break;
      }
      done += w;
    }
    if (failure) break;
    total += static_cast<std::size_t>(n);
  }
  if (!failure && in.bad()) failure = Error("read error");
  if (close(fd) != 0 && !failure) failure = Error(std::strerror(errno));
  if (failure) {
    unlink(path.c_str());
    return fail(wrapf(*failure, "reading stdin: "));
  }
  if (total == 0) {
    unlink(path.c_str());
    return fail("no data received from stdin");
  }
  return path;
}

}  // namespace quillora::workflow
