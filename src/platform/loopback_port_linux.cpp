/*
 * Lets the kernel choose a free loopback port, and later tells who listens on a port by matching
 * the listening socket's inode in /proc/net/tcp with the descriptor links under /proc/{pid}/fd.
 * The two halves share no state: only the port number passes between them, so a caller picks
 * first, starts its server, then asks about the holder.
 */
#include "platform/loopback_port.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "platform_base/process.h"
#include "platform_base/unique_fd.h"

namespace tolvaren::platform {

Result<std::uint16_t, std::string> pick_free_loopback_port() {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (!listener.valid() || ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), 1) != 0) {
    return fail(fmt::format("Failed to find an available port for rclone RC: {}", std::strerror(errno)));
  }
  // In and out: getsockname reads the buffer size here and overwrites `address`, whose zero port
  // becomes the assigned one.
  socklen_t length = sizeof address;
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return fail(fmt::format("TcpListener has no local address: {}", std::strerror(errno)));
  }
  return ntohs(address.sin_port);
}

namespace {

constexpr std::string_view kListenState = "0A";

// The inode of the socket listening on 127.0.0.1 or 0.0.0.0 at `port`, from
// the kernel's table ("sl local_address rem_address st ... inode").
std::optional<std::string> listening_inode(std::uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  const std::string loopback = fmt::format("0100007F:{:04X}", port);
  const std::string wildcard = fmt::format("00000000:{:04X}", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (state == kListenState && (local == loopback || local == wildcard)) return inode;
  }
  return std::nullopt;
}

}  // namespace

PortHolder loopback_port_holder(std::uint16_t port, std::uint32_t pid) {
  const auto inode = listening_inode(port);
  if (!inode) return PortHolder::Nobody;
  const std::string wanted = fmt::format("socket:[{}]", *inode);
  std::error_code ec;
  for (std::filesystem::directory_iterator it(fmt::format("/proc/{}/fd", pid), ec), end; !ec && it != end;
       it.increment(ec)) {
    // Kept apart from `ec`, so a descriptor closed between listing and reading yields an empty
    // path that matches nothing and the scan goes on. A folder that cannot be listed sets `ec` and
    // ends in SomeoneElse.
    std::error_code link_ec;
    if (std::filesystem::read_symlink(it->path(), link_ec).string() == wanted) return PortHolder::Process;
  }
  return PortHolder::SomeoneElse;
}

bool loopback_port_held_by_child_of(std::uint16_t port, std::uint32_t parent) {
  // SomeoneElse for one child only rules out that child, so the search continues until a child
  // matches or none is left.
  for (const std::uint32_t child : child_processes_of(parent)) {
    if (loopback_port_holder(port, child) == PortHolder::Process) return true;
  }
  return false;
}

}  // namespace tolvaren::platform
