#pragma once
// Keeps the machine from sleeping while a batch is applied. Each guard holds
// its own systemd-logind inhibitor lock ("sleep:idle", mode "block"), a file
// descriptor that it closes when it is destroyed, so guards may be created and
// destroyed on any threads, in any order and overlapping: the machine may
// sleep again once the last guard is gone. The display may still turn off.
//
// Never fails its caller: where logind cannot be reached the guard logs why
// and holds nothing.
#include "platform/system_bus.h"
#include "platform_base/unique_fd.h"

namespace tolvaren::platform {

class SleepGuard {
 public:
  // Over `bus`, which is only used while constructing.
  explicit SleepGuard(SystemBus& bus);
  ~SleepGuard();

  // A moved-from guard holds nothing and logs nothing when destroyed.
  SleepGuard(SleepGuard&& other) noexcept;
  SleepGuard& operator=(SleepGuard&&) = delete;
  SleepGuard(const SleepGuard&) = delete;
  SleepGuard& operator=(const SleepGuard&) = delete;

  // Whether logind granted the inhibitor.
  bool holds_inhibitor() const { return inhibitor_.valid(); }

 private:
  UniqueFd inhibitor_;
  bool active_ = true;
};

}  // namespace tolvaren::platform
