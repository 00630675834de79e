/*
 * Checks the rule that pauses automatic syncs on a metered connection: when it applies, and that
 * it logs and records a change of state once however often it is asked. The fixture stores the
 * setting in a test database and passes the rule a callback that returns a chosen network state
 * and counts the questions. The rule object keeps its state between checks, so the order of calls
 * within a test matters.
 */
#include "automation/metered_pause.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "db/activity_log.h"
#include "db/settings.h"
#include "test_support/db_fixture.h"
#include "test_support/log_capture.h"

namespace tolvaren::automation {
namespace {

using tolvaren::testing::LogCapture;
using tolvaren::testing::TestDb;

class MeteredPause : public ::testing::Test {
 protected:
  void set_rule(const std::string& value) { ASSERT_TRUE(db::set_setting(t.db(), "pauseOnMeteredConnection", value)); }
  bool check() {
    return rule.check(t.db(), [&] {
      // The count shows whether the rule asked the network at all. It is atomic because the last
      // test runs checks from several threads at once.
      ++questions;
      return state;
    });
  }
  std::vector<db::ActivityEvent> activity() { return db::query_activity_events(t.db(), {}).value(); }

  TestDb t;
  MeteredPauseRule rule;
  platform::MeteredState state = platform::MeteredState::Metered;
  std::atomic<int> questions = 0;
  LogCapture logs;
};

TEST_F(MeteredPause, SettingIsOnOnlyForTrueInAnyCaseAndSpacing) {
  EXPECT_FALSE(metered_pause_setting_on(t.db())) << "missing";
  // Spaces, line breaks and letter case are ignored, but the rest must be exactly "true": "truee"
  // has it as a prefix and is still off, and so are other common words for yes.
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

// One full cycle: three metered checks pause once, then two unmetered checks resume once. The
// activity count stays at 1 after resuming, so the end of a pause is logged but not recorded.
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

  state = platform::MeteredState::NotMetered;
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
  // Reset after the pausing check, which did ask the network, so that the expected 0 speaks for
  // the next check alone.
  questions = 0;
  EXPECT_FALSE(check());
  EXPECT_EQ(questions, 0);
  // Turning the setting off ends the pause with the same message as leaving the metered
  // connection.
  EXPECT_EQ(logs.count("Auto-sync resumed: connection is no longer metered"), 1u);
}

TEST_F(MeteredPause, UndeterminedOrMissingRuleNeverPauses) {
  EXPECT_FALSE(check()) << "rule missing";
  set_rule("true");
  state = platform::MeteredState::Undetermined;
  // An unknown state counts as not metered, so syncs keep running when the network cannot be read.
  EXPECT_FALSE(check());
  EXPECT_TRUE(activity().empty());
  EXPECT_TRUE(logs.messages("tolvaren_lib::platform::network").empty());
}

TEST_F(MeteredPause, ConcurrentChecksPauseOnce) {
  set_rule("true");
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { EXPECT_TRUE(check()); });
  // Destroying a `jthread` joins it, so all eight checks are over before the log and the activity
  // are counted.
  threads.clear();
  EXPECT_EQ(logs.count("Auto-sync paused: metered connection detected"), 1u);
  EXPECT_EQ(activity().size(), 1u);
}

}  // namespace
}  // namespace tolvaren::automation
