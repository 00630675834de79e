/*
 * Turns a few sysfs text files into a yes or no on battery use. A scan of the supplies fills a
 * PowerSupplyState, a pure rule reduces that state to a bool, and the monitor runs both behind its
 * cache. An attribute that cannot be read is an empty optional, which is unequal to any string, so
 * a missing file just fails the comparison it is used in.
 */
#include <cctype>
#include <fstream>

#include "platform/power.h"

namespace tolvaren::platform {
namespace {

constexpr std::chrono::seconds kBatteryCachePeriod{30};

// The first line of a sysfs attribute, without trailing white space; none
// when it cannot be read.
std::optional<std::string> read_attribute(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
  return line;
}

}  // namespace

PowerSupplyState read_power_supply_state(const std::filesystem::path& sys_root) {
  PowerSupplyState state;
  bool any_line = false;
  bool any_online = false;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(sys_root / "class" / "power_supply", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const auto& dir = it->path();
    if (read_attribute(dir / "scope") == "Device") continue;
    const auto type = read_attribute(dir / "type");
    if (!type) continue;
    if (*type == "Battery") {
      if (read_attribute(dir / "status") == "Discharging") state.battery_discharging = true;
      continue;
    }
    const auto online = read_attribute(dir / "online");
    // A supply without an `online` file leaves `any_line` alone, so it cannot turn Unknown into
    // Offline.
    if (!online) continue;
    any_line = true;
    if (*online == "1") any_online = true;
  }
  // Mains at 0 and USB at 1 give Online, both at 0 give Offline; with only a battery `any_line`
  // stays false and the line remains Unknown.
  if (any_line) state.line = any_online ? PowerSupplyState::Line::Online : PowerSupplyState::Line::Offline;
  state.power_saver = read_attribute(sys_root / "firmware" / "acpi" / "platform_profile") == "low-power";
  return state;
}

bool counts_as_on_battery(const PowerSupplyState& state) {
  switch (state.line) {
    case PowerSupplyState::Line::Offline:
      return true;
    case PowerSupplyState::Line::Unknown:
      return state.power_saver || state.battery_discharging;
    case PowerSupplyState::Line::Online:
      break;
  }
  // Reached only with the line online: power-saver mode counts as battery even when plugged in.
  return state.power_saver;
}

BatteryMonitor::BatteryMonitor(std::filesystem::path sys_root, MonotonicClock clock)
    : sys_root_(std::move(sys_root)), cache_(kBatteryCachePeriod, std::move(clock)) {}

bool BatteryMonitor::is_on_battery() {
  return cache_.get([&] { return counts_as_on_battery(read_power_supply_state(sys_root_)); });
}

}  // namespace tolvaren::platform
