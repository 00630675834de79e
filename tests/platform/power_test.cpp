/*
 * Builds small imitations of the /sys tree in a temporary folder and checks what is read from
 * them. The first test goes from files to a power state and from there to the battery decision.
 * The monitor tests add caching, with a clock that the test moves by hand.
 */
#include "platform/power.h"

#include <gtest/gtest.h>

#include "test_support/temp_dir.h"

namespace tolvaren::platform {
namespace {

using tolvaren::testing::TempDir;
using tolvaren::testing::write_file;
using Line = PowerSupplyState::Line;

// A /sys tree with the given power supplies: name -> attribute -> value.
class FakeSys {
 public:
  void supply(const std::string& name, const std::map<std::string, std::string>& attributes) {
    // Each attribute becomes one file that holds its value, in a folder named after the supply, as
    // the kernel lays them out.
    for (const auto& [attribute, value] : attributes) write_file(dir_ / "class/power_supply" / name / attribute, value);
  }
  void platform_profile(const std::string& value) { write_file(dir_ / "firmware/acpi/platform_profile", value); }
  // Removes the supplies but leaves the platform profile, which lies outside this folder.
  void clear() { std::filesystem::remove_all(dir_ / "class"); }
  const std::filesystem::path& root() const { return dir_.path(); }

 private:
  TempDir dir_{"tolvaren-sys"};
};

TEST(PowerSupply, StateAndDecisionFromSys) {
  struct Supply {
    std::string name;
    std::map<std::string, std::string> attributes;
  };
  struct Case {
    const char* name;
    std::vector<Supply> supplies;
    const char* profile;
    PowerSupplyState state;
    bool on_battery;
  };
  // The values end in a newline, as those from the kernel do, so the reader has to cope with it.
  // The last case leaves it out.
  const Supply ac_on{"AC", {{"type", "Mains\n"}, {"online", "1\n"}}};
  const Supply ac_off{"AC", {{"type", "Mains\n"}, {"online", "0\n"}}};
  const Supply usb_off{"ucsi-source-psy-USBC000:001", {{"type", "USB\n"}, {"online", "0\n"}}};
  const Supply bat_discharging{"BAT0", {{"type", "Battery\n"}, {"status", "Discharging\n"}}};
  const Supply bat_charging{"BAT0", {{"type", "Battery\n"}, {"status", "Charging\n"}}};
  // The scope "Device" marks a battery that powers the peripheral and not the computer. It is
  // discharging here, yet must leave the state unchanged.
  const Supply mouse{"hidpp_battery_0", {{"type", "Battery\n"}, {"scope", "Device\n"}, {"status", "Discharging\n"}}};
  // State and decision are listed separately because they can differ: with the low-power profile
  // the line is online and nothing discharges, yet the decision is still "on battery".
  const Case cases[] = {
      {"desktop without supplies", {}, nullptr, {}, false},
      {"laptop on mains", {ac_on, usb_off, bat_charging}, nullptr, {Line::Online, false, false}, false},
      {"laptop unplugged", {ac_off, usb_off, bat_discharging}, nullptr, {Line::Offline, true, false}, true},
      {"only a battery, discharging", {bat_discharging}, nullptr, {Line::Unknown, true, false}, true},
      {"a peripheral's battery does not count", {mouse}, nullptr, {Line::Unknown, false, false}, false},
      {"power saver on mains counts as battery", {ac_on}, "low-power\n", {Line::Online, false, true}, true},
      {"balanced profile", {ac_on}, "balanced\n", {Line::Online, false, false}, false},
      {"supply without online attribute", {{"AC", {{"type", "Mains"}}}}, nullptr, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new tree per case keeps one case's supplies out of the next.
    FakeSys sys;
    for (const auto& s : c.supplies) sys.supply(s.name, s.attributes);
    // A null profile means that the file does not exist at all, which must read as no power
    // saving.
    if (c.profile) sys.platform_profile(c.profile);
    const PowerSupplyState state = read_power_supply_state(sys.root());
    EXPECT_EQ(state, c.state);
    EXPECT_EQ(counts_as_on_battery(state), c.on_battery);
  }
}

TEST(BatteryMonitor, AsksTheSystemAtMostOncePer30Seconds) {
  FakeSys sys;
  sys.supply("AC", {{"type", "Mains"}, {"online", "0"}});
  std::chrono::steady_clock::time_point now{};
  BatteryMonitor monitor(sys.root(), [&] { return now; });
  EXPECT_TRUE(monitor.is_on_battery());

  sys.clear();
  // The files now say the opposite of the cached answer, so the result shows whether they were
  // read again. The steps add up to 10 s, 29.999 s and exactly 30 s, and only the last one leads
  // to a new read.
  sys.supply("AC", {{"type", "Mains"}, {"online", "1"}});
  now += std::chrono::seconds(10);
  EXPECT_TRUE(monitor.is_on_battery()) << "still the answer of the first query";
  now += std::chrono::milliseconds(19'999);
  EXPECT_TRUE(monitor.is_on_battery()) << "29.999 s is less than 30 whole seconds";
  now += std::chrono::milliseconds(1);
  EXPECT_FALSE(monitor.is_on_battery());
}

TEST(BatteryMonitor, MissingSysTreeIsNotOnBattery) {
  // No clock is passed, so the monitor uses its default. A root that cannot be read must give a
  // plain answer and not an error.
  BatteryMonitor monitor("/nonexistent-sys-root");
  EXPECT_FALSE(monitor.is_on_battery());
}

}  // namespace
}  // namespace tolvaren::platform
