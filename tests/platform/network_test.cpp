/*
 * Tests how NetworkManager's metered value is translated and how long the monitor keeps an answer.
 * A scripted bus supplies the values and counts the queries, and the test moves the clock by hand,
 * so no real bus or waiting is involved.
 */
#include "platform/network.h"

#include <gtest/gtest.h>

namespace tolvaren::platform {
namespace {

// Answers the metered question as scripted and counts the questions.
class ScriptedBus final : public SystemBus {
 public:
  Result<std::uint32_t, std::string> network_manager_metered() override {
    ++queries;
    return answer;
  }
  Result<UniqueFd, std::string> inhibit(std::string_view, std::string_view, std::string_view,
                                        std::string_view) override {
    return fail(std::string("not scripted"));
  }
  Result<std::uint32_t, std::string> answer = 0u;
  int queries = 0;
};

TEST(MeteredState, NetworkManagerValues) {
  // 3 is treated like 1 and 4 like 2, while 0 and the unlisted 99 both come out as undetermined.
  const std::pair<std::uint32_t, MeteredState> cases[] = {
      {0, MeteredState::Undetermined}, {1, MeteredState::Metered},    {2, MeteredState::NotMetered},
      {3, MeteredState::Metered},      {4, MeteredState::NotMetered}, {99, MeteredState::Undetermined},
  };
  for (const auto& [value, state] : cases) {
    SCOPED_TRACE(value);
    EXPECT_EQ(metered_state_from_network_manager(value), state);
  }
}

TEST(MeteredConnectionMonitor, CachesEveryAnswerFor60Seconds) {
  ScriptedBus bus;
  std::chrono::steady_clock::time_point now{};
  // The clock reads the local variable by reference, so adding to it moves the monitor's time.
  MeteredConnectionMonitor monitor(bus, [&] { return now; });
  bus.answer = fail(std::string("org.freedesktop.DBus.Error.ServiceUnknown: no NetworkManager"));
  EXPECT_EQ(monitor.is_metered_connection(), MeteredState::Undetermined);
  // The answer changes while the first is still cached, so a query made too early would show in
  // the result. At 59 s the old answer holds with one query made; at exactly 60 s the second query
  // goes out.
  bus.answer = 1u;
  now += std::chrono::seconds(59);
  EXPECT_EQ(monitor.is_metered_connection(), MeteredState::Undetermined) << "undetermined is cached too";
  EXPECT_EQ(bus.queries, 1);
  now += std::chrono::seconds(1);
  EXPECT_EQ(monitor.is_metered_connection(), MeteredState::Metered);
  EXPECT_EQ(bus.queries, 2);
}

}  // namespace
}  // namespace tolvaren::platform
