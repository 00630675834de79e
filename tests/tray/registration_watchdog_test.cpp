// The watchdog registers the item with a tray host only when the indicator
// has not, whenever a host comes, and says once that a host refused it.
#include "tray/registration_watchdog.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "test_support/log_capture.h"
#include "test_support/main_loop.h"
#include "test_support/status_notifier_watcher.h"

namespace tolvaren::tray {
namespace {

using namespace std::chrono_literals;
using testing::StatusNotifierWatcher;

constexpr const char* kItemPath = "/org/ayatana/NotificationItem/tolvaren";
constexpr const char* kRefusal = "Tray icon could not register with the desktop's tray";

// Holds the session bus connection the watchdog registers over. The connection is opened by the
// member initializer, before SetUp checks it, and released in TearDown.
class RegistrationWatchdogTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(bus) << "no session bus"; }
  void TearDown() override {
    // TearDown runs even after SetUp's assertion has failed, when there is no connection to
    // release.
    if (bus) g_object_unref(bus);
  }

  // Waits until `host` holds `count` registrations.
  static bool registrations_reach(const StatusNotifierWatcher& host, std::size_t count) {
    // Compares with >=, so extra registrations pass too; the count covers the host object's whole
    // life, not just its latest time on the bus.
    return testing::run_main_loop_until([&] { return host.items().size() >= count; }, 5s);
  }

  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
};

TEST_F(RegistrationWatchdogTest, RegistersTheItemWhenTheIndicatorHasNot) {
  StatusNotifierWatcher host;
  RegistrationWatchdog watchdog(bus, kItemPath, 50ms);
  ASSERT_TRUE(registrations_reach(host, 1));
  EXPECT_EQ(host.items()[0].bus_name, g_dbus_connection_get_unique_name(bus)) << "the item's own connection";
  EXPECT_EQ(host.items()[0].object_path, kItemPath);
  // Polled separately, because the host can hold the item before the watchdog has handled the
  // reply to its call.
  EXPECT_TRUE(testing::run_main_loop_until([&] { return watchdog.registered(); }));
}

TEST_F(RegistrationWatchdogTest, StaysQuietWhenTheIndicatorRegistered) {
  StatusNotifierWatcher host;
  RegistrationWatchdog watchdog(bus, kItemPath, 50ms);
  // Set before the main loop runs again, so the watchdog knows of the registration from the start.
  // The 400 ms that follow are eight times the 50 ms it was given, enough for a stray registration
  // to show.
  watchdog.set_registered(true);
  testing::run_main_loop_for(400ms);
  EXPECT_TRUE(host.items().empty());
}

TEST_F(RegistrationWatchdogTest, RegistersWithAHostThatComesLaterAndWithOneThatComesBack) {
  StatusNotifierWatcher host(false);
  RegistrationWatchdog watchdog(bus, kItemPath, 50ms);
  testing::run_main_loop_for(200ms);
  EXPECT_TRUE(host.items().empty()) << "no host, nothing to register with";
  host.take_name();
  ASSERT_TRUE(registrations_reach(host, 1));

  // The indicator had said so before the host went: a host that comes back
  // is a new one all the same.
  watchdog.set_registered(true);
  host.release_name();
  testing::run_main_loop_for(200ms);
  // Losing the host must clear the flag set above, or the returning host would be taken for one
  // that already has the item.
  EXPECT_FALSE(watchdog.registered());
  host.take_name();
  // The first registration stays in the list while the name is released, so the new one makes two.
  EXPECT_TRUE(registrations_reach(host, 2));
}

TEST_F(RegistrationWatchdogTest, SaysOnceThatTheHostRefused) {
  testing::LogCapture log;
  StatusNotifierWatcher host;
  // Refusal is switched on before the watchdog exists, so its first attempt already fails.
  host.refuse_registrations();
  RegistrationWatchdog watchdog(bus, kItemPath, 50ms);
  ASSERT_TRUE(testing::run_main_loop_until([&] { return log.contains(kRefusal); }, 5s));
  EXPECT_FALSE(watchdog.registered());

  host.release_name();
  testing::run_main_loop_for(100ms);
  host.take_name();
  // Waiting for the second refusal proves that the watchdog tried again with the returned host;
  // without it, a single message could just mean a single attempt. The further 100 ms leave time
  // for a second message to arrive.
  ASSERT_TRUE(testing::run_main_loop_until([&] { return host.refusals() == 2; }, 5s));
  testing::run_main_loop_for(100ms);
  const auto messages = log.messages("tolvaren_lib::tray");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], std::string(kRefusal) + ": this tray takes no items");
}

}  // namespace
}  // namespace tolvaren::tray
