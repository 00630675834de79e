// The global pause and the pairs syncing now, through the command path.
#include <gtest/gtest.h>

#include "command_test_support.h"
#include "db/settings.h"
#include "test_support/log_capture.h"

namespace tolvaren::commands {
namespace {

using testing::CommandApp;

// Reads the flag from the settings store itself, so a test can compare what was saved with what
// the orchestrator holds in memory. An empty optional means that no value was ever stored, which
// differs from a stored "false".
std::optional<std::string> stored_pause(CommandApp& app) {
  return db::get_setting(app.db(), "syncGlobalPaused").value();
}

TEST(GlobalPause, RefusesPlanningUntilResumedAndRecordsOnlyAutomaticRefusals) {
  CommandApp app;
  auto& client = app.client();
  app.write_local("a.txt", "hello");

  // Comparing the whole result with JSON null checks two things at once: the command succeeded,
  // and it answers with no value.
  ASSERT_EQ(client.invoke("sync_pause_all"), OrderedJson(nullptr));
  EXPECT_EQ(stored_pause(app), "true");
  EXPECT_TRUE(app.shared_orchestrator().read()->is_paused());

  // A manual scan is refused with no trace in the activity log.
  auto manual = client.invoke("sync_start", {{"pairId", app.pair_id()}});
  ASSERT_FALSE(manual);
  EXPECT_EQ(manual.error(), "Sync is paused");
  EXPECT_TRUE(activity(app).empty());
  // The scanning event goes out even though the scan is then refused. Since it is the sole event,
  // this also shows that a manual refusal sends no activity:changed.
  EXPECT_EQ(event_names(client), std::vector<std::string>{"sync:scanning"});

  // An automatic one leaves its error entry and the event.
  auto automatic = client.invoke("sync_start", {{"pairId", app.pair_id()}, {"triggerSource", "watcher_auto"}});
  ASSERT_FALSE(automatic);
  EXPECT_EQ(automatic.error(), "Sync is paused");
  const auto entries = activity(app);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, "warning");
  EXPECT_EQ(entries[0].category, "sync");
  EXPECT_EQ(entries[0].title, "Auto-sync (file-change) failed");
  EXPECT_EQ(entries[0].detail, "Sync is paused");
  EXPECT_EQ(entries[0].account_id, app.account().id);
  EXPECT_EQ(entries[0].sync_pair_id, app.pair_id());
  EXPECT_EQ(entries[0].related_batch_id, std::nullopt);
  // Filtered by name because the client still holds the events of the manual attempt above.
  const auto changed = client.events_named("activity:changed");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0], (Json{{"source", "sync_start_auto_error"}}));

  ASSERT_EQ(client.invoke("sync_resume_all"), OrderedJson(nullptr));
  EXPECT_EQ(stored_pause(app), "false");
  // The file written at the start is still waiting, so the first plan after the resume counts
  // exactly one create.
  auto plan = client.invoke("sync_start", {{"pairId", app.pair_id()}});
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ((*plan)["totalCreates"], 1);
}

TEST(GlobalPause, AFailedStoreOfTheFlagIsLoggedAndAnswered) {
  CommandApp app;
  testing::LogCapture logs;
  {
    // The inner scope destroys conn before the commands run, so the test holds no handle on the
    // store while they try to write to it.
    auto conn = app.db().sync_state();
    ASSERT_TRUE(conn);
    // Both triggers are needed to block a write whether it arrives as an insert or as an update.
    // RAISE(ABORT) undoes the statement and makes its text the SQLite error message, which is what
    // the assertions below look for.
    ASSERT_TRUE((*conn)->execute_batch(
        "CREATE TRIGGER frozen_insert BEFORE INSERT ON settings BEGIN SELECT RAISE(ABORT, 'settings frozen'); END;"
        "CREATE TRIGGER frozen_update BEFORE UPDATE ON settings BEGIN SELECT RAISE(ABORT, 'settings frozen'); END;"));
  }
  // The order matters for the check after the loop: resuming comes last, so the flag in memory
  // must end up false.
  for (const std::string command : {"sync_pause_all", "sync_resume_all"}) {
    SCOPED_TRACE(command);
    auto answer = app.client().invoke(command);
    ASSERT_FALSE(answer) << "a pause that will not survive a restart must not look stored";
    EXPECT_TRUE(answer.error().starts_with("SQLite error: ")) << answer.error();
    EXPECT_NE(answer.error().find("settings frozen"), std::string::npos) << answer.error();
    EXPECT_TRUE(logs.contains("error action=" + command + " error=" + answer.error() + " context={}"));
    EXPECT_FALSE(logs.contains("success action=" + command));
  }
  // The flag in memory follows the last command all the same.
  EXPECT_FALSE(app.shared_orchestrator().read()->is_paused());
  // Both writes were aborted, so there is no row at all, not even a "false" from the resume.
  EXPECT_EQ(stored_pause(app), std::nullopt);
}

TEST(GlobalPause, PausingTwiceIsHarmlessAndLogsItsActionLines) {
  CommandApp app;
  testing::LogCapture logs;
  ASSERT_EQ(app.client().invoke("sync_pause_all"), OrderedJson(nullptr));
  ASSERT_EQ(app.client().invoke("sync_pause_all"), OrderedJson(nullptr));
  EXPECT_EQ(stored_pause(app), "true");
  // The second pause changes nothing but still logs its own success line, hence two.
  EXPECT_EQ(logs.count("success action=sync_pause_all context={}"), 2u);
}

TEST(ActivePairs, ListsThePairsHoldingASyncGuard) {
  CommandApp app;
  EXPECT_EQ(app.client().invoke("sync_get_active_pairs"), OrderedJson::array());
  // Kept in a named variable so that the guard lives until the second listing has been asked for.
  auto guard = app.shared_orchestrator().read()->try_begin_pair_sync(app.pair_id());
  ASSERT_TRUE(guard);
  EXPECT_EQ(app.client().invoke("sync_get_active_pairs"), OrderedJson::array({app.pair_id()}));
}

}  // namespace
}  // namespace tolvaren::commands
