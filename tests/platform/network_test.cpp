#include "platform/network.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "db/activity_log.h"
#include "db/settings.h"
#include "test_support/db_fixture.h"
#include "test_support/log_capture.h"

namespace tolvaren::platform {
namespace {

using tolvaren::testing::LogCapture;
using tolvaren::testing::TestDb;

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
  MeteredConnectionMonitor monitor(bus, [&] { return now; });
  bus.answer = fail(std::string("org.freedesktop.DBus.Error.ServiceUnknown: no NetworkManager"));
  EXPECT_EQ(monitor.is_metered_connection(), MeteredState::Undetermined);
  bus.answer = 1u;
  now += std::chrono::seconds(59);
  EXPECT_EQ(monitor.is_metered_connection(), MeteredState::Undetermined) << "undetermined is cached too";
  EXPECT_EQ(bus.queries, 1);
  now += std::chrono::seconds(1);
  EXPECT_EQ(monitor.is_metered_connection(), MeteredState::Metered);
  EXPECT_EQ(bus.queries, 2);
}

class MeteredPause : public ::testing::Test {
 protected:
  void set_rule(const std::string& value) { ASSERT_TRUE(db::set_setting(t.db(), "pauseOnMeteredConnection", value)); }
  bool check() {
    return rule.check(t.db(), [&] {
      ++questions;
      return state;
    });
  }
  std::vector<db::ActivityEvent> activity() { return db::query_activity_events(t.db(), {}).value(); }

  TestDb t;
  MeteredPauseRule rule;
  MeteredState state = MeteredState::Metered;
  std::atomic<int> questions = 0;
  LogCapture logs;
};

TEST_F(MeteredPause, SettingIsOnOnlyForTrueInAnyCaseAndSpacing) {
  EXPECT_FALSE(metered_pause_setting_on(t.db())) << "missing";
  const std::pair<const char*, bool> cases[] = {
      {"true", true}, {" True \n", true}, {"TRUE", true}, {"false", false},
      {"1", false},   {"yes", false},     {"", false},    {"truee", false},
  };
  for (const auto& [value, on] : cases) {
    SCOPED_TRACE(value);
    set_rule(value);
    EXPECT_EQ(metered_pause_setting_on(t.db()), on);
  }
}

TEST_F(MeteredPause, RepeatedMeteredChecksLogAndRecordOnce) {
  set_rule(" True ");
  EXPECT_TRUE(check());
  EXPECT_TRUE(check());
  EXPECT_TRUE(check());
  EXPECT_EQ(logs.messages("tolvaren_lib::platform::network"),
            std::vector<std::string>{"Auto-sync paused: metered connection detected"});
  const auto entries = activity();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, "info");
  EXPECT_EQ(entries[0].category, "sync");
  EXPECT_EQ(entries[0].title, "Auto-sync paused on metered connection");
  EXPECT_EQ(entries[0].detail, "Automatic syncs are paused while this connection is metered. Manual syncs still run.");
  EXPECT_EQ(entries[0].account_id, std::nullopt);
  EXPECT_EQ(entries[0].sync_pair_id, std::nullopt);
  EXPECT_EQ(entries[0].related_batch_id, std::nullopt);
  EXPECT_EQ(entries[0].id.size(), 36u);

  state = MeteredState::NotMetered;
  EXPECT_FALSE(check());
  EXPECT_FALSE(check());
  EXPECT_EQ(logs.count("Auto-sync resumed: connection is no longer metered"), 1u);
  EXPECT_EQ(activity().size(), 1u);
  EXPECT_FALSE(rule.paused());
}

TEST_F(MeteredPause, TurningTheRuleOffResumesWithoutAskingTheNetwork) {
  set_rule("true");
  EXPECT_TRUE(check());
  set_rule("false");
  questions = 0;
  EXPECT_FALSE(check());
  EXPECT_EQ(questions, 0);
  EXPECT_EQ(logs.count("Auto-sync resumed: connection is no longer metered"), 1u);
}

TEST_F(MeteredPause, UndeterminedOrMissingRuleNeverPauses) {
  EXPECT_FALSE(check()) << "rule missing";
  set_rule("true");
  state = MeteredState::Undetermined;
  EXPECT_FALSE(check());
  EXPECT_TRUE(activity().empty());
  EXPECT_TRUE(logs.messages("tolvaren_lib::platform::network").empty());
}

TEST_F(MeteredPause, ConcurrentChecksPauseOnce) {
  set_rule("true");
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { EXPECT_TRUE(check()); });
  threads.clear();
  EXPECT_EQ(logs.count("Auto-sync paused: metered connection detected"), 1u);
  EXPECT_EQ(activity().size(), 1u);
}

}  // namespace
}  // namespace tolvaren::platform
