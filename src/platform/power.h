#pragma once
// Whether the machine runs on battery, for the choice of transfer profile.
// Read from the kernel's power-supply class under /sys (a different root can
// be given, which is how tests fake the hardware).
#include <filesystem>

#include "platform/cached_answer.h"

namespace tolvaren::platform {

struct PowerSupplyState {
  enum class Line { Online, Offline, Unknown };
  // Online when any mains or USB supply of the system reports online; Offline
  // when there are such supplies and none does; Unknown without any.
  Line line = Line::Unknown;
  // A system battery reports "Discharging".
  bool battery_discharging = false;
  // The firmware's platform profile is "low-power" (power-saver mode, the
  // counterpart of a battery saver).
  bool power_saver = false;

  bool operator==(const PowerSupplyState&) const = default;
};

// Reads `{sys_root}/class/power_supply/*` and `{sys_root}/firmware/acpi/platform_profile`.
// Supplies with scope "Device" (a mouse's battery, a phone) are ignored.
// Missing or unreadable files count as absent; never fails.
PowerSupplyState read_power_supply_state(const std::filesystem::path& sys_root);

// On battery when the line is offline or power saving is on; a line that
// cannot be told counts only when a battery is discharging.
bool counts_as_on_battery(const PowerSupplyState& state);

// The answer cached for 30 seconds. Thread-safe.
class BatteryMonitor {
 public:
  explicit BatteryMonitor(std::filesystem::path sys_root = "/sys", MonotonicClock clock = steady_clock_now());
  bool is_on_battery();

 private:
  const std::filesystem::path sys_root_;
  CachedAnswer<bool> cache_;
};

}  // namespace tolvaren::platform
