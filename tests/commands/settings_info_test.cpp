/*
 * Checks two commands that only report state: one gathers versions, database paths and system
 * details, the other gives the seconds left until the next watchdog checks, periodic syncs and
 * watcher debounces. The tests set up the environment, the connection pool, the timers or the
 * watcher first, then invoke the command and read its JSON answer, in some cases the log as well.
 * The parsing of the rclone banner is tested directly, without an application. Countdowns are
 * measured from the monotonic clock, so a mark has to be set right before the query that is
 * compared with it.
 */
#include <gtest/gtest.h>

#include <thread>

#include "commands/settings_info.h"
#include "db/schema.h"
#include "sidecar/rclone_binary.h"
#include "test_support/command_app.h"
#include "test_support/log_capture.h"
#include "test_support/scoped_env.h"

namespace tolvaren::commands {
namespace {

// Returns the keys in the order in which the object holds them, so that comparing with a list
// checks the sequence and not just the presence of each key.
std::vector<std::string> keys(const OrderedJson& value) {
  std::vector<std::string> out;
  for (const auto& item : value.items()) out.push_back(item.key());
  return out;
}

TEST(SystemInfoTest, AnswersTheVersionsAndPathsInOrder) {
  testing::CommandApp app;
  testing::LogCapture logs;
  const auto info = app.client().invoke("settings_system_info");
  ASSERT_TRUE(info) << info.error();

  EXPECT_EQ(keys(*info),
            (std::vector<std::string>{"appName", "appVersion", "shellVersion", "backendVersion", "rcloneVersion",
                                      "sqliteVersion", "syncStateSchemaVersion", "logsSchemaVersion", "syncStateDbPath",
                                      "logsDbPath", "os", "osVersion", "arch"}));
  EXPECT_EQ((*info)["appName"], "Tolvaren");
  EXPECT_EQ((*info)["appVersion"], "5.7.0");
  // The rclone and SQLite versions are literal here, as are the system and the architecture below,
  // so the test passes only where exactly these are installed. Update them together with the log
  // line further down.
  EXPECT_EQ((*info)["rcloneVersion"], "rclone v1.60.1-DEV");
  EXPECT_EQ((*info)["sqliteVersion"], "3.40.1");
  EXPECT_EQ((*info)["syncStateSchemaVersion"], db::kSyncStateSchemaVersion);
  EXPECT_EQ((*info)["logsSchemaVersion"], db::kLogsSchemaVersion);
  EXPECT_EQ((*info)["syncStateDbPath"], (app.store().folder() / "sync-state.db").string());
  EXPECT_EQ((*info)["logsDbPath"], (app.store().folder() / "logs.db").string());
  EXPECT_EQ((*info)["os"], "linux");
  EXPECT_FALSE((*info)["osVersion"].get<std::string>().empty());
  EXPECT_EQ((*info)["arch"], "x86_64");
  EXPECT_TRUE(logs.contains("start action=settings_system_info context={}"));
  EXPECT_TRUE(
      logs.contains("success action=settings_system_info context={\"hasRcloneVersion\":true,"
                    "\"logsSchemaVersion\":1,\"sqliteVersion\":\"3.40.1\",\"syncSchemaVersion\":6}"));
}

// A missing rclone does not fail the command: its version becomes null, the other fields are still
// answered, and the log says hasRcloneVersion false.
TEST(SystemInfoTest, WithoutRcloneTheVersionIsNull) {
  testing::CommandApp app;
  testing::LogCapture logs;
  testing::TempDir empty("tolvaren-no-rclone");
  testing::ScopedEnv no_override(sidecar::kRclonePathVariable, "");
  // The search path names a freshly made folder with nothing in it, so no rclone can be found
  // along it.
  testing::ScopedEnv no_path("PATH", empty.path().string());

  const auto info = app.client().invoke("settings_system_info");
  ASSERT_TRUE(info) << info.error();
  EXPECT_TRUE((*info)["rcloneVersion"].is_null());
  EXPECT_EQ((*info)["sqliteVersion"], "3.40.1");
  EXPECT_TRUE(logs.contains("success action=settings_system_info context={\"hasRcloneVersion\":false,"));
}

TEST(SystemInfoTest, NoFreeConnectionAnswersThePoolsText) {
  testing::CommandApp app;
  // `held` must outlive the call below. Destroying it would give the connection back and the
  // command would succeed instead of waiting until the pool gives up.
  auto held = app.db().logs();  // the logs pool's only connection
  ASSERT_TRUE(held);
  const auto info = app.client().invoke("settings_system_info");
  ASSERT_FALSE(info);
  EXPECT_TRUE(info.error().starts_with("Pool error: timed out waiting for connection")) << info.error();
}

TEST(SystemInfoTest, VersionBannerIsTheFirstNonEmptyLineTrimmed) {
  struct Case {
    std::string output;
    std::optional<std::string> banner;
  };
  // Leading empty lines are skipped, and blanks, tabs and a carriage return are trimmed from both
  // ends. Output with nothing but white space has no banner. The byte 0xff is not valid UTF-8 and
  // is replaced by U+FFFD, whose encoding is EF BF BD.
  const std::vector<Case> cases = {
      {"rclone v1.60.1-DEV\n- os/version: debian 12\n", "rclone v1.60.1-DEV"},
      {"\n \t rclone v1.60.1  \r\nnext\n", "rclone v1.60.1"},
      {"", std::nullopt},
      {" \n\t\n", std::nullopt},
      {"rclone \xff\n", "rclone \xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(first_nonempty_line(c.output), c.banner);
  }
}

TEST(CountdownsCommandTest, CountsDownFromTheWatchdogsLastChecks) {
  testing::CommandApp app;
  // One common time for the three marks, so that their countdowns stay in step with each other in
  // the later answer.
  const auto checked = watchdog::MonoClock::now();
  app.watchdog_timers().mark_health_check(checked);
  app.watchdog_timers().mark_memory_check(checked);
  app.watchdog_timers().mark_log_maintenance(checked);
  const auto first = app.client().invoke("performance_get_countdowns");
  ASSERT_TRUE(first) << first.error();
  // Expects the full 300, 300 and 600 seconds, which holds while less than a second has passed
  // since the marks. A pair without a recorded run is listed with 0 rather than left out.
  EXPECT_EQ(*first, (OrderedJson{{"watchdogHealthNextSec", 300},
                                 {"watchdogMemoryNextSec", 300},
                                 {"watchdogLogNextSec", 600},
                                 {"activeSyncsNextSec", {{app.pair_id(), 0}}},
                                 {"watcherDebouncesNextSec", OrderedJson::object()}}));
  // The extra 100 ms make sure that two whole seconds have gone by: 300 - 2 = 298.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  const auto later = app.client().invoke("performance_get_countdowns");
  ASSERT_TRUE(later) << later.error();
  // Two seconds later, or three on a loaded machine.
  const auto health = (*later)["watchdogHealthNextSec"].get<int>();
  EXPECT_TRUE(health == 298 || health == 297) << health;
  EXPECT_EQ((*later)["watchdogMemoryNextSec"], health);
  // The log interval is 600 s, 300 more than the health interval, and both count from the same
  // mark, so the difference stays 300 however late the query runs.
  EXPECT_EQ((*later)["watchdogLogNextSec"], health + 300);
}

TEST(CountdownsCommandTest, PeriodicRunAndPendingDebounceOfThePair) {
  testing::CommandApp app;
  // Pretends that the last periodic run was 10 s ago. With an interval of 300 s the answer is 300
  // - 10 = 290.
  app.scheduler_state().record(app.pair_id(), watchdog::MonoClock::now() - std::chrono::seconds(10));
  app.watcher().schedule_debounce(app.pair_id(), std::nullopt);
  const auto pending = app.client().invoke("performance_get_countdowns");
  ASSERT_TRUE(pending) << pending.error();
  EXPECT_EQ((*pending)["activeSyncsNextSec"], (OrderedJson{{app.pair_id(), 290}}));
  ASSERT_TRUE((*pending)["watcherDebouncesNextSec"].contains(app.pair_id())) << pending->dump();
  // Only a lower bound, because the remaining time depends on how soon the query follows the
  // scheduling.
  EXPECT_GE((*pending)["watcherDebouncesNextSec"][app.pair_id()].get<int>(), 1);

  app.watcher().cancel_pending(app.pair_id());
  const auto cancelled = app.client().invoke("performance_get_countdowns");
  ASSERT_TRUE(cancelled) << cancelled.error();
  // A pair with nothing pending disappears from this object, unlike in activeSyncsNextSec, where
  // it would show 0.
  EXPECT_EQ((*cancelled)["watcherDebouncesNextSec"], OrderedJson::object());
}

}  // namespace
}  // namespace tolvaren::commands
