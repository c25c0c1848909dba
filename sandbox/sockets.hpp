// Reaching the connection of a request, which cpp-httplib does not hand to handlers: used only
// by the scripted faults that cut or watch a connection.
#pragma once

#include <string>

namespace quillora::sandbox {

// The descriptor of the accepted socket whose local and remote ports are these; -1 if none.
int findConnection(int local_port, const std::string& remote_addr, int remote_port);

// Lets the listening socket on `port` queue `backlog` connections not yet accepted (cpp-httplib
// listens with 5, and a client opening more at once waits a second for its SYN to be sent again).
void widenBacklog(int port, int backlog);

// Cuts the connection at once in both directions; the peer sees a reset or an early close.
void cutConnection(int fd);

// True when the peer has closed its side (a read would give end of file or an error).
bool peerClosed(int fd);

}  // namespace quillora::sandbox
