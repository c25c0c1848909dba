// Reaching the connection of a request, which cpp-httplib does not hand to handlers: used only
// by the scripted faults that cut or watch a connection.
#pragma once

#include <string>

namespace quillora::sandbox {

// The descriptor of the accepted socket whose local and remote ports are these; -1 if none.
int findConnection(int local_port, const std::string& remote_addr, int remote_port);

// Cuts the connection at once in both directions; the peer sees a reset or an early close.
void cutConnection(int fd);

// True when the peer has closed its side (a read would give end of file or an error).
bool peerClosed(int fd);

}  // namespace quillora::sandbox
