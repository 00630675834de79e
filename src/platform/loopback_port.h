#pragma once
// The loopback TCP port of rclone's remote-control server: chosen free at
// start, then checked to be held by our own child before its address is
// trusted with the server's credentials.
#include <cstdint>
#include <string>

#include "common/result.h"

namespace tolvaren::platform {

// A port that the system assigned to a listener bound to 127.0.0.1:0, which
// is closed again at once: free at this moment, not reserved. Fails with
// "Failed to find an available port for rclone RC: {}" or
// "TcpListener has no local address: {}" and the system's text.
Result<std::uint16_t, std::string> pick_free_loopback_port();

enum class PortHolder {
  Nobody,       // no socket listens on 127.0.0.1 at that port
  Process,      // the listening socket is one of the process's descriptors
  SomeoneElse,  // another process (or one we cannot see into) listens there
};

// Who listens on 127.0.0.1:`port` (or the IPv4 wildcard), by the listening
// socket's inode in /proc/net/tcp against the descriptors of `pid`. Blocks
// briefly on /proc; never fails (an unreadable table counts as Nobody).
PortHolder loopback_port_holder(std::uint16_t port, std::uint32_t pid);

// Whether one of the child processes of `parent` holds the listening socket
// on 127.0.0.1:`port` (see `loopback_port_holder`).
bool loopback_port_held_by_child_of(std::uint16_t port, std::uint32_t parent);

}  // namespace tolvaren::platform
