/*
 * Checks how countdowns_answer turns marked times, settings and sync pairs into the seconds left
 * until each next run. The fixture owns a test database with one account, the watchdog timers and
 * the scheduler state, and hands them all to the call together with an explicit current time. A
 * test takes one clock reading, records past runs relative to it, writes its settings and then
 * compares the fields of the answer. Since the time is passed in, nothing sleeps and the expected
 * seconds are exact.
 */
#include <gtest/gtest.h>

#include "commands/settings_info.h"
#include "db/settings.h"
#include "test_support/db_fixture.h"

namespace tolvaren::commands {
namespace {

using namespace std::chrono_literals;
using watchdog::MonoClock;

class CountdownsTest : public ::testing::Test {
 protected:
  CountdownsTest() : account_(store_.add_account()) {}

  // The returned pair was read before the update, so its active flag and interval can differ from
  // the stored row; the tests use only its id.
  db::SyncPair add_pair(const std::string& name, bool active, std::int64_t interval_secs) {
    auto pair = store_.add_pair(account_.id, (store_.folder() / name).string(), name);
    db::SyncPairUpdate update;
    update.is_active = active;
    update.sync_interval_seconds = interval_secs;
    EXPECT_TRUE(db::update_sync_pair(store_.db(), pair.id, update));
    return pair;
  }
  void set(const std::string& key, const std::string& value) { ASSERT_TRUE(db::set_setting(store_.db(), key, value)); }
  OrderedJson answer(MonoClock::time_point now, const std::map<std::string, std::uint64_t>& debounces = {}) {
    return countdowns_answer(now, timers_, store_.db(), scheduler_, debounces);
  }

  // Declared before account_, because members are built in this order and the constructor takes
  // the account from store_.
  testing::TestDb store_;
  db::Account account_;
  watchdog::WatchdogTimers timers_;
  automation::SyncSchedulerState scheduler_;
};

TEST_F(CountdownsTest, WatchdogCountsFallByTheSecondAndStopAtZero) {
  const auto checked = MonoClock::now();
  timers_.mark_health_check(checked);
  timers_.mark_memory_check(checked);
  timers_.mark_log_maintenance(checked);
  struct Case {
    std::chrono::milliseconds after;
    std::uint64_t health, memory;
    std::int64_t log;
  };
  // Only whole elapsed seconds count: 999 ms still shows 300, and 1000 ms shows 299. After 300.5 s
  // health and memory reach 0 while the log shows 600 - 300 = 300. A time 5 s before the mark
  // gives the full interval, not more.
  for (const Case& c : {Case{0ms, 300, 300, 600}, Case{999ms, 300, 300, 600}, Case{1000ms, 299, 299, 599},
                        Case{300'500ms, 0, 0, 300}, Case{3600s, 0, 0, 0}, Case{-5s, 300, 300, 600}}) {
    SCOPED_TRACE(c.after.count());
    const auto got = answer(checked + c.after);
    EXPECT_EQ(got["watchdogHealthNextSec"], c.health);
    EXPECT_EQ(got["watchdogMemoryNextSec"], c.memory);
    EXPECT_EQ(got["watchdogLogNextSec"], c.log);
  }
  std::vector<std::string> keys;
  const auto whole = answer(checked);
  for (const auto& item : whole.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"watchdogHealthNextSec", "watchdogMemoryNextSec", "watchdogLogNextSec",
                                            "activeSyncsNextSec", "watcherDebouncesNextSec"}));
}

TEST_F(CountdownsTest, HealthIntervalSettingAndLogCountWhateverTheDebugSwitch) {
  const auto now = MonoClock::now();
  timers_.mark_health_check(now - 100s);
  timers_.mark_log_maintenance(now - 10s);
  set("watchdogHealthIntervalSecs", "60");
  set("debugLogEnabled", "false");
  // 100 s have passed of an interval of 60 s, so the count stops at 0.
  EXPECT_EQ(answer(now)["watchdogHealthNextSec"], 0u);
  EXPECT_EQ(answer(now)["watchdogLogNextSec"], 590);  // the upkeep prunes logs.db at every tick
  set("watchdogHealthIntervalSecs", "120");
  EXPECT_EQ(answer(now)["watchdogHealthNextSec"], 20u);
  set("watchdogHealthIntervalSecs", "soon");
  // Text that is no number falls back to 300 s: 300 - 100 = 200.
  EXPECT_EQ(answer(now)["watchdogHealthNextSec"], 200u);
}

TEST_F(CountdownsTest, ActivePairsCountFromTheirLastPeriodicRun) {
  const auto now = MonoClock::now();
  const auto own = add_pair("own", true, 120);
  const auto global = add_pair("global", true, 0);
  const auto fresh = add_pair("fresh", true, 0);
  const auto inactive = add_pair("inactive", false, 60);
  scheduler_.record(own.id, now - 20s);
  scheduler_.record(global.id, now - 50s);
  scheduler_.record(inactive.id, now);
  const std::map<std::string, std::uint64_t> debounces{{own.id, 12}};

  struct Case {
    std::map<std::string, std::string> settings;
    std::uint64_t global_left;
  };
  // Pair "global" has interval 0 and so follows the settings; it last ran 50 s ago. The default
  // leaves 300 - 50 = 250, and 999 ms or -3 s leave that default in force. 90500 ms counts as 90 s
  // and leaves 40. With both settings present the milliseconds win: 10 s is already over, so 0.
  for (const Case& c : {Case{{}, 250}, Case{{{"remoteCheckIntervalMs", "999"}}, 250},
                        Case{{{"remoteCheckIntervalMs", "90500"}}, 40}, Case{{{"syncIntervalSeconds", "70"}}, 20},
                        Case{{{"remoteCheckIntervalMs", "10000"}, {"syncIntervalSeconds", "70"}}, 0},
                        Case{{{"syncIntervalSeconds", "-3"}}, 250}}) {
    // Without the reset a remoteCheckIntervalMs from an earlier case would override the later
    // syncIntervalSeconds.
    ASSERT_TRUE(db::reset_settings(store_.db()));
    for (const auto& [key, value] : c.settings) set(key, value);
    SCOPED_TRACE(::testing::PrintToString(c.settings));
    const auto got = answer(now, debounces);
    // "own" keeps its own interval, 120 - 20 = 100; "fresh" has never run and is due at once; the
    // inactive pair is absent although a run was recorded for it.
    EXPECT_EQ(got["activeSyncsNextSec"], (OrderedJson{{own.id, 100}, {global.id, c.global_left}, {fresh.id, 0}}));
    EXPECT_EQ(got["watcherDebouncesNextSec"], (OrderedJson{{own.id, 12}}));
  }
}

}  // namespace
}  // namespace tolvaren::commands
