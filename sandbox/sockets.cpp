/*
 * Finds this process's own sockets by asking the system about each open descriptor, then acts on
 * them: resetting a connection, testing whether its peer has gone or raising a listener's backlog.
 * Callers look a connection up with findConnection and pass the result on; -1 for "not found" is
 * accepted by both cutConnection and peerClosed.
 */
#include "sockets.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace quillora::sandbox {
namespace {

int portOf(const sockaddr_storage& addr) {
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
  if (addr.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
  }
  return -1;
}

std::string addressOf(const sockaddr_storage& addr) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(addr).sin_addr, buf, sizeof buf);
  } else if (addr.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(addr).sin6_addr, buf, sizeof buf);
  }
  return buf;
}

// The list includes the directory's own descriptor, closed before returning, and the fallback is
// simply 0 to 4095, so callers must expect numbers that are not open sockets.
std::vector<int> openDescriptors() {
  std::vector<int> fds;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(dir)) {
      if (e->d_name[0] != '.') fds.push_back(std::atoi(e->d_name));
    }
    closedir(dir);
    return fds;
  }
  for (int fd = 0; fd < 4096; ++fd) fds.push_back(fd);
  return fds;
}

}  // namespace

int findConnection(int local_port, const std::string& remote_addr, int remote_port) {
  for (int fd : openDescriptors()) {
    sockaddr_storage local{}, peer{};
    socklen_t len = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) continue;
    len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    if (portOf(local) == local_port && portOf(peer) == remote_port &&
        addressOf(peer) == remote_addr) {
      return fd;
    }
  }
  return -1;
}

void widenBacklog(int port, int backlog) {
  for (int fd : openDescriptors()) {
    int listening = 0;
    socklen_t size = sizeof listening;
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || listening == 0)
      continue;
    // Calling listen again on a listening socket updates its backlog.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && portOf(local) == port)
      listen(fd, backlog);
  }
}

void cutConnection(int fd) {
  if (fd < 0) return;
  // Zero linger time makes the later close send a reset instead of an orderly end. The descriptor
  // stays open here, since its owner still closes it.
  linger hard{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  shutdown(fd, SHUT_RDWR);
}

bool peerClosed(int fd) {
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return true;
  char c;
  // Readable with zero bytes means the peer has finished. Peeking leaves real data in place for
  // the server.
  return recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

}  // namespace quillora::sandbox
