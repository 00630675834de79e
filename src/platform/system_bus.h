#pragma once
// The two questions the platform services put to system daemons over D-Bus:
// NetworkManager's metered state and a systemd-logind sleep inhibitor. The
// interface is the seam through which tests answer in place of the daemons.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform_base/unique_fd.h"

namespace tolvaren::platform {

// Implementations are thread-safe; each call blocks until the daemon answers
// or the call times out (a few seconds). Failures carry a text for the log.
class SystemBus {
 public:
  virtual ~SystemBus() = default;

  // NetworkManager's `Metered` property (0 unknown, 1 yes, 2 no, 3 guessed
  // yes, 4 guessed no). Fails when NetworkManager or the bus is absent.
  virtual Result<std::uint32_t, std::string> network_manager_metered() = 0;

  // Takes a logind inhibitor lock of the kinds in `what` ("sleep:idle") in
  // `mode` ("block"); the lock lasts until the returned descriptor is closed.
  virtual Result<UniqueFd, std::string> inhibit(std::string_view what, std::string_view who, std::string_view why,
                                                std::string_view mode) = 0;
};

// sd-bus on the system bus, or on the bus at `address` ("unix:path=...") when
// given. Creating it connects to nothing; every call opens its own short
// connection, so a daemon that starts or stops later is seen.
std::shared_ptr<SystemBus> make_system_bus(std::optional<std::string> address = std::nullopt);

}  // namespace tolvaren::platform
