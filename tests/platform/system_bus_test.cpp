// The sd-bus calls against stand-in daemons on a private bus, and the
// behaviour where no daemon answers.
#include <gtest/gtest.h>

#include <thread>

#include "fake_system_services.h"
#include "platform/network.h"
#include "platform/sleep_guard.h"
#include "test_support/log_capture.h"
#include "test_support/private_bus.h"

namespace tolvaren::platform {
namespace {

using tolvaren::testing::LogCapture;
using tolvaren::testing::PrivateBus;

// Compared with the log word for word, so a change to either message has to be made here too.
constexpr const char* kAcquired = "Linux: SleepGuard acquired (logind sleep:idle inhibitor)";
constexpr const char* kDropped = "Linux: SleepGuard dropped, normal sleep permitted";

class SystemBusCalls : public ::testing::Test {
 protected:
  // Has to come before client, whose initializer asks it for the address. Destruction runs in
  // reverse, so the client goes before its bus.
  PrivateBus bus;
  std::shared_ptr<SystemBus> client = make_system_bus(bus.address());
};

TEST_F(SystemBusCalls, MeteredPropertyIsReadFromNetworkManager) {
  FakeSystemServices services(bus.address(), {.network_manager = true, .logind = false});
  // One client serves all three rounds: 1 must give Metered, then 2 NotMetered, then 0
  // Undetermined. A value remembered from an earlier round would fail the next one.
  for (const auto& [value, state] : {std::pair{1u, MeteredState::Metered}, std::pair{2u, MeteredState::NotMetered},
                                     std::pair{0u, MeteredState::Undetermined}}) {
    SCOPED_TRACE(value);
    services.set_metered(value);
    EXPECT_EQ(client->network_manager_metered().value(), value);
    EXPECT_EQ(MeteredConnectionMonitor(*client).is_metered_connection(), state);
  }
}

TEST_F(SystemBusCalls, WithoutNetworkManagerTheStateIsUndetermined) {
  auto value = client->network_manager_metered();
  ASSERT_FALSE(value.has_value());
  EXPECT_TRUE(value.error().starts_with("org.freedesktop.DBus.Error.ServiceUnknown")) << value.error();
  EXPECT_EQ(MeteredConnectionMonitor(*client).is_metered_connection(), MeteredState::Undetermined);
  // The socket does not exist, yet make_system_bus still returns an object to call. The failed
  // connection shows up as the error of the call itself.
  auto unreachable = make_system_bus("unix:path=" + (bus.folder() / "none").string())->network_manager_metered();
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_EQ(unreachable.error(), "cannot connect to the bus: No such file or directory");
}

TEST_F(SystemBusCalls, EachGuardHoldsItsOwnInhibitorUntilItIsDropped) {
  FakeSystemServices services(bus.address(), {.network_manager = false, .logind = true});
  LogCapture logs;
  // Optionals let one thread construct a guard and another destroy it, through emplace and reset.
  std::optional<SleepGuard> first;
  std::optional<SleepGuard> second;
  // Taken on two threads, dropped on two others, in the other order.
  std::thread([&] { first.emplace(*client); }).join();
  // Each thread is joined before the next starts, so the first guard is call 0 and the second is
  // call 1 in the checks below.
  std::thread([&] { second.emplace(*client); }).join();
  ASSERT_EQ(services.inhibit_calls().size(), 2u);
  EXPECT_EQ(services.inhibit_calls()[0],
            (std::vector<std::string>{"sleep:idle", "Tolvaren", "Applying a sync batch", "block"}));
  EXPECT_TRUE(first->holds_inhibitor());
  EXPECT_TRUE(services.inhibitor_held(0));
  EXPECT_TRUE(services.inhibitor_held(1));

  std::thread([&] { second.reset(); }).join();
  // Dropping the second guard must end inhibitor 1 alone. If the guards shared one, number 0 would
  // be gone here as well.
  EXPECT_TRUE(services.inhibitor_released(1));
  EXPECT_TRUE(services.inhibitor_held(0));
  std::thread([&] { first.reset(); }).join();
  EXPECT_TRUE(services.inhibitor_released(0));

  EXPECT_EQ(logs.messages("tolvaren_lib::platform::performance"),
            (std::vector<std::string>{kAcquired, kAcquired, kDropped, kDropped}));
}

TEST_F(SystemBusCalls, MovedGuardKeepsTheInhibitorAndDropsItOnce) {
  FakeSystemServices services(bus.address(), {.network_manager = false, .logind = true});
  LogCapture logs;
  {
    // Both guards are destroyed at the end of this block, the moved-to one first. The emptied
    // original must then neither release nor log, which is why one dropped line is expected.
    SleepGuard original(*client);
    SleepGuard moved(std::move(original));
    EXPECT_TRUE(moved.holds_inhibitor());
    EXPECT_FALSE(original.holds_inhibitor());
  }
  EXPECT_TRUE(services.inhibitor_released(0));
  EXPECT_EQ(logs.count(kDropped), 1u);
}

TEST_F(SystemBusCalls, WithoutLogindTheGuardLogsAndHoldsNothing) {
  LogCapture logs;
  {
    SleepGuard guard(*client);
    EXPECT_FALSE(guard.holds_inhibitor());
  }
  const auto lines = logs.messages("tolvaren_lib::platform::performance");
  // The acquired and dropped lines are logged even when no inhibitor was obtained, after a line
  // giving the reason. Only holds_inhibitor tells whether one is held. This is an ASSERT because
  // the lines are indexed next.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(
      lines[0].starts_with("Linux: SleepGuard inhibitor unavailable: org.freedesktop.DBus.Error.ServiceUnknown"))
      << lines[0];
  EXPECT_EQ(lines[1], kAcquired);
  EXPECT_EQ(lines[2], kDropped);
}

// Runs against whatever bus the machine has. Both lines are logged with or without logind, so the
// result does not depend on it. The pointer from make_system_bus is a temporary that ends with the
// declaration, so the guard outlives it and cannot count on its caller to keep the bus.
TEST(SleepGuardDefault, NeverFailsOnThisMachinesSystemBus) {
  LogCapture logs;
  { SleepGuard guard(*make_system_bus()); }
  EXPECT_EQ(logs.count(kAcquired), 1u);
  EXPECT_EQ(logs.count(kDropped), 1u);
}

}  // namespace
}  // namespace tolvaren::platform
