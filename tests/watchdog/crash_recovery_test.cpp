// rclone killed in the middle of a batch's copies: the watchdog brings it
// back, the batch ends with clear errors, recovery closes what is left open,
// and the next sync converges without losing any file's content.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "db/sqlite.h"
#include "test_support/command_app.h"
#include "test_support/log_capture.h"
#include "watchdog/monitor.h"

namespace tolvaren::watchdog {
namespace {

using namespace std::chrono_literals;

// Polls on the calling thread every 20 ms. The predicate runs before the deadline is looked at, so
// it is tried at least once, and a slow predicate can overrun the limit because nothing interrupts
// it.
template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// SQLite answers a sound database with the single row "ok". A failure to connect or query comes
// back as a one-element list too, so the comparison with {"ok"} fails and prints the reason.
std::vector<std::string> integrity(const db::DbPool& db, bool logs) {
  auto conn = logs ? db.logs() : db.sync_state();
  if (!conn) return {conn.error().message()};
  auto check =
      db::query_list(**conn, "PRAGMA integrity_check", {}, [](const db::Statement& row) { return row.text(0); });
  if (!check) return {check.error().message()};
  return *check;
}

// The shared pointers have empty deleters: they borrow the app's objects and free nothing. The app
// therefore has to outlive the context and any watchdog made from it, which the tests ensure by
// declaring it first.
WatchdogContext context_of(testing::CommandApp& app) {
  return {.sidecar = std::shared_ptr<SharedSidecar>(&app.sidecar(), [](SharedSidecar*) {}),
          .rc_client = std::shared_ptr<sidecar::RcClient>(&app.app_rc(), [](sidecar::RcClient*) {}),
          .db = app.store().pool(),
          .memory_limit_mb = kDefaultMemoryLimitMb,
          .active_pairs = app.shared_orchestrator().read()->active_pairs(),
          .app = nullptr};
}

// With one-hour periods no repeated memory or log check falls into a test. The memory test below
// still gets its restart, from the check that comes early in the watchdog's life.
std::unique_ptr<Watchdog> start_watchdog(const WatchdogContext& context) {
  return std::make_unique<Watchdog>(context, std::make_shared<WatchdogTimers>(),
                                    WatchdogTimings{.first_wait = 50ms, .memory_period = 1h, .log_period = 1h});
}

TEST(CrashRecoveryTest, RcloneKilledMidCopyConvergesWithoutLosingContent) {
  testing::CommandApp app;
  // Slow uploads, so that the kill lands while copies run.
  app.set_setting("uploadLimitKBps", "256");
  // The batch copies in both directions, so both are slowed.
  app.set_setting("downloadLimitKBps", "256");
  app.set_setting("watchdogHealthIntervalSecs", "1");
  std::map<std::string, std::string> contents;
  for (int i = 0; i < 4; ++i) {
    const std::string up = "up/" + std::to_string(i) + ".bin";
    const std::string down = "down/" + std::to_string(i) + ".bin";
    // At 256 KB a second, four files of 300,000 bytes keep one direction busy for over four
    // seconds. Each file has its own letter, a to d going up and A to D going down, so swapped or
    // cut content shows.
    contents[up] = std::string(300'000, static_cast<char>('a' + i));
    contents[down] = std::string(300'000, static_cast<char>('A' + i));
    app.write_local(up, contents[up]);
    app.write_remote(down, contents[down]);
  }

  const WatchdogContext context = context_of(app);
  auto watchdog = start_watchdog(context);
  // A process id only proves that the process exists; the noop proves that it answers requests,
  // which the sync needs.
  ASSERT_TRUE(wait_until([&] { return app.sidecar().read()->pid() && app.app_rc().noop(); }));

  auto plan = app.client().invoke("sync_start", {{"pairId", app.pair_id()}});
  ASSERT_TRUE(plan) << plan.error();
  const std::string batch_id = (*plan)["batchId"];
  // The command returns null while the batch goes on by itself, so its course has to be followed
  // through events.
  ASSERT_EQ(app.client().invoke("sync_execute", {{"batchId", batch_id}}), OrderedJson(nullptr));
  ASSERT_TRUE(app.client().wait_for_event("sync:progress"));
  // Read again just before the kill, so that the signal goes to the process doing the copies.
  const auto pid = app.sidecar().read()->pid();
  ASSERT_TRUE(pid);
  ::kill(static_cast<pid_t>(*pid), SIGKILL);

  ASSERT_TRUE(wait_until(
      [&] {
        // Either end is accepted: the restart may come soon enough for the copies to succeed, or
        // the batch may give up.
        return !app.client().events_named("sync:error").empty() || !app.client().events_named("sync:complete").empty();
      },
      180s));
  for (const auto& op : app.batch(batch_id)) {
    if (op.status == db::OperationStatus::Failed) {
      EXPECT_FALSE(op.error_message.value_or("").empty()) << op.target_path;
    }
  }

  // The next launch closes what the batch left open, then syncs again.
  recover_incomplete_batches(context);
  // Planned and in progress are the two states that would leave an operation open; after recovery
  // neither may remain.
  for (const auto& op : app.batch(batch_id)) {
    EXPECT_NE(op.status, db::OperationStatus::Planned) << op.target_path;
    EXPECT_NE(op.status, db::OperationStatus::InProgress) << op.target_path;
  }
  ASSERT_TRUE(wait_until([&] { return app.sidecar().read()->pid() && app.app_rc().noop(); }));
  // The first run may already have sent this event. Waiting for one more than the earlier count,
  // say the second after one, keeps an old event from ending the wait.
  const std::size_t completed_before = app.client().events_named("sync:complete").size();
  auto again = app.client().invoke("sync_start", {{"pairId", app.pair_id()}});
  ASSERT_TRUE(again) << again.error();
  // When the interrupted batch managed every copy, the new plan is empty and there is nothing to
  // execute.
  if ((*again)["totalCreates"] != 0 || (*again)["totalUpdates"] != 0 || (*again)["totalDeletes"] != 0) {
    ASSERT_EQ(app.client().invoke("sync_execute", {{"batchId", (*again)["batchId"]}}), OrderedJson(nullptr));
    ASSERT_TRUE(app.client().wait_for_event("sync:complete", completed_before + 1, 180s))
        << ::testing::PrintToString(app.client().events_named("sync:error"));
  }

  // All eight files are compared on both sides, so a partial copy that replaced a good original
  // would be noticed too.
  for (const auto& [rel, content] : contents) {
    EXPECT_EQ(app.read_local(rel), content) << rel;
    EXPECT_EQ(app.read_remote(rel), content) << rel;
  }
  EXPECT_TRUE(app.in_sync());
  EXPECT_EQ(integrity(app.db(), false), std::vector<std::string>{"ok"});
  EXPECT_EQ(integrity(app.db(), true), std::vector<std::string>{"ok"});
}

// The batch is already copying when the watchdog starts, so its memory check meets a running sync
// and must hold the restart back until the batch has ended.
TEST(CrashRecoveryTest, MemoryRestartLetsTheRunningBatchFinish) {
  testing::CommandApp app;
  testing::LogCapture logs;
  // rclone counts copies between two local folders under the second figure.
  app.set_setting("uploadLimitKBps", "256");
  app.set_setting("downloadLimitKBps", "256");
  for (int i = 0; i < 3; ++i)
    app.write_local(std::to_string(i) + ".bin", std::string(300'000, static_cast<char>('a' + i)));
  auto plan = app.client().invoke("sync_start", {{"pairId", app.pair_id()}});
  ASSERT_TRUE(plan) << plan.error();
  const std::string batch_id = (*plan)["batchId"];
  ASSERT_EQ(app.client().invoke("sync_execute", {{"batchId", batch_id}}), OrderedJson(nullptr));
  ASSERT_TRUE(app.client().wait_for_event("sync:progress"));

  // A running rclone always takes more than 1 MB, so the limit is exceeded at the first check.
  app.set_setting("rcloneMemoryLimitMB", "1");
  auto watchdog = start_watchdog(context_of(app));
  ASSERT_TRUE(app.client().wait_for_event("sync:complete", 1, 180s))
      << ::testing::PrintToString(app.client().events_named("sync:error"));
  // The restart follows the end of the batch, so its line may not be there yet when the complete
  // event arrives.
  ASSERT_TRUE(wait_until([&] { return logs.contains("rclone restarted after memory policy trigger: "); }));

  EXPECT_TRUE(logs.contains("Waiting up to 600s for the running sync to finish before restarting rclone"));
  for (const auto& op : app.batch(batch_id)) EXPECT_EQ(op.status, db::OperationStatus::Completed) << op.target_path;
  // A restart in the middle of a copy could be hidden by a successful retry; the missing line
  // rules that out.
  EXPECT_FALSE(logs.contains("Copy retry"));
  EXPECT_TRUE(app.in_sync());
}

}  // namespace
}  // namespace tolvaren::watchdog
