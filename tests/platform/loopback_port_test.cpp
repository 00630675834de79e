/*
 * Checks against real sockets that a picked port starts out unheld and that a listener on it is
 * attributed to the process that owns it.
 */
#include "platform/loopback_port.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform_base/unique_fd.h"

namespace tolvaren::platform {
namespace {

UniqueFd listen_on(std::uint16_t port) {
  UniqueFd socket_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int reuse = 1;
  ::setsockopt(socket_fd.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  // A failure is recorded without stopping the test, since the fatal gtest assertions cannot be
  // used in a function that returns a value.
  if (::bind(socket_fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(socket_fd.get(), 1) != 0) {
    ADD_FAILURE() << "cannot listen on " << port;
  }
  return socket_fd;
}

TEST(LoopbackPort, APickedPortIsFreeAndItsListenerIsFoundAmongTheOwnersDescriptorsOnly) {
  const auto port = pick_free_loopback_port();
  ASSERT_TRUE(port) << port.error();
  EXPECT_NE(*port, 0);
  const auto self = static_cast<std::uint32_t>(::getpid());
  EXPECT_EQ(loopback_port_holder(*port, self), PortHolder::Nobody);

  // The descriptor has to stay open through both checks below. Asking about the same socket with
  // two process ids shows that the answer depends on who holds it, not just on the port being in
  // use.
  const UniqueFd listener = listen_on(*port);
  EXPECT_EQ(loopback_port_holder(*port, self), PortHolder::Process);
  // Our parent holds no such socket: to it, the port is someone else's.
  EXPECT_EQ(loopback_port_holder(*port, static_cast<std::uint32_t>(::getppid())), PortHolder::SomeoneElse);
}

}  // namespace
}  // namespace tolvaren::platform
