// Planning through the command path against a real rclone and a real store.
#include <gtest/gtest.h>

#include "command_test_support.h"
#include "sidecar/rclone_binary.h"
#include "sync_engine/core/sync_error.h"
#include "test_support/log_capture.h"
#include "test_support/scoped_env.h"

namespace tolvaren::commands {
namespace {

using testing::CommandApp;

TEST(SyncStart, PlansANewLocalFileWithItsEventsAndScanEntry) {
  CommandApp app;
  auto& client = app.client();
  testing::LogCapture logs;
  app.write_local("a.txt", "hello");

  auto plan = client.invoke("sync_start", {{"pairId", app.pair_id()}});
  ASSERT_TRUE(plan) << plan.error();
  // Comparing whole vectors checks the order of the keys as well as their names, so adding or
  // moving a field in the answer breaks this test.
  EXPECT_EQ(keys_of(*plan),
            (std::vector<std::string>{"batchId", "syncPairId", "creates", "updates", "deletes", "conflicts",
                                      "newConflicts", "totalCreates", "totalUpdates", "totalDeletes", "totalSizeBytes",
                                      "deletionGuardTriggered", "ignoredFiles", "ignoredFolders", "remoteFs",
                                      "resolvedRemotePath", "resolvedLocalPath"}));
  EXPECT_EQ((*plan)["syncPairId"], app.pair_id());
  EXPECT_EQ((*plan)["totalCreates"], 1);
  ASSERT_EQ((*plan)["creates"].size(), 1u);
  EXPECT_EQ((*plan)["creates"][0]["relativePath"], "a.txt");
  EXPECT_EQ((*plan)["creates"][0]["direction"], "to_remote");
  // One create makes one row, read back from the store through the batch id that the plan
  // answered.
  EXPECT_EQ(app.batch((*plan)["batchId"]).size(), 1u) << "the plan is stored as a batch";

  const auto events = client.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "sync:scanning");
  // Compared as text to pin the exact payload: a scan of the whole pair sends "path" as null
  // instead of leaving the key out.
  EXPECT_EQ(events[0].payload.dump(), R"({"path":null,"syncPairId":")" + app.pair_id() + R"("})");
  EXPECT_EQ(events[1].name, "activity:changed");
  EXPECT_EQ(events[1].payload, (Json{{"source", "sync_start"}}));

  const auto entries = activity(app);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].title, "Sync scan · changes detected");
  // The three figures are creates, updates and deletes, so the single new file reads as +1 ~0 -0.
  EXPECT_EQ(entries[0].detail, "Detected changes: +1 ~0 -0\nIgnored during scan: 0 files, 0 folders");
  EXPECT_EQ(entries[0].level, "info");
  EXPECT_EQ(entries[0].category, "sync");
  EXPECT_EQ(entries[0].account_id, app.account().id);
  EXPECT_EQ(entries[0].sync_pair_id, app.pair_id());
  EXPECT_EQ(entries[0].related_batch_id, std::nullopt);
  // Detected changes alone raise no notification; the conflict test below shows what does.
  EXPECT_TRUE(app.app().notifications().empty());

  // The request named no trigger source, and the log shows that it was taken as "manual".
  EXPECT_TRUE(logs.contains(R"(start action=sync_start context={"pairId":")" + app.pair_id() +
                            R"(","path":null,"triggerSource":"manual"})"));
  EXPECT_TRUE(logs.contains(R"(success action=sync_start context={"conflicts":0,"creates":1,"deletes":0,)"
                            R"("ignoredFiles":0,"ignoredFolders":0,"pairId":")" +
                            app.pair_id() + R"(","triggerSource":"manual","updates":0})"));
}

// Runs the same kind of scan as sync_start but answers without the lists of files. The explicit
// null for "path" is accepted and still covers the whole pair, as both files are counted.
TEST(SyncStart, CountsAnswerOnlyTheTotals) {
  CommandApp app;
  app.write_local("a.txt", "hello");
  app.write_local("b.txt", "hi");
  auto counts = app.client().invoke("sync_start_counts", {{"pairId", app.pair_id()}, {"path", nullptr}});
  ASSERT_TRUE(counts) << counts.error();
  EXPECT_EQ(keys_of(*counts),
            (std::vector<std::string>{"batchId", "syncPairId", "totalCreates", "totalUpdates", "totalDeletes",
                                      "totalSizeBytes", "deletionGuardTriggered", "ignoredFiles", "ignoredFolders"}));
  EXPECT_EQ((*counts)["totalCreates"], 2);
  // "hello" is 5 bytes and "hi" is 2, which makes 7.
  EXPECT_EQ((*counts)["totalSizeBytes"], 7);
}

TEST(SyncStart, TitlesFollowTheTriggerSourceMatchedExactly) {
  // Just the three exact automatic names get an "Auto-sync" title. Null, the empty text and
  // "Periodic_auto", which differs by one capital letter, fall back to the manual title instead of
  // being refused.
  const std::vector<std::pair<Json, std::string>> cases = {
      {nullptr, "Sync scan · no changes"},
      {"manual", "Sync scan · no changes"},
      {"", "Sync scan · no changes"},
      {"Periodic_auto", "Sync scan · no changes"},
      {"periodic_auto", "Auto-sync (periodic) · no changes"},
      {"startup_auto", "Auto-sync (startup) · no changes"},
      {"watcher_auto", "Auto-sync (file-change) · no changes"},
  };
  // One app serves the whole table. Nothing is written to either side, so each scan finds no
  // changes, and the newest entry is the one at the back.
  CommandApp app;
  for (const auto& [trigger, title] : cases) {
    SCOPED_TRACE(trigger.dump());
    ASSERT_TRUE(app.client().invoke("sync_start", {{"pairId", app.pair_id()}, {"triggerSource", trigger}}));
    const auto entries = activity(app);
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back().title, title);
    EXPECT_EQ(entries.back().level, "info");
  }
}

TEST(SyncStart, NewConflictsAreAnnouncedOnceAndListedInTheEntry) {
  CommandApp app;
  db::SyncPairUpdate ask;
  // With "ask" the conflict is left for the user to settle, which is why the entry counts it as
  // unresolved and the change figures stay at +0 ~0 -0.
  ask.conflict_resolution = "ask";
  app.update_pair(ask);
  // The same relative path gets different text on each side with no earlier sync between them, so
  // neither copy can be taken as the newer version of the other.
  app.write_local("docs/both.txt", "local side");
  app.write_remote("docs/both.txt", "the remote side");

  // The second scan meets the same conflict again. The activity entry must repeat in full, while
  // the notification count checked after the loop must stay at one.
  for (int scan = 0; scan < 2; ++scan) {
    SCOPED_TRACE(scan);
    auto plan = app.client().invoke("sync_start", {{"pairId", app.pair_id()}});
    ASSERT_TRUE(plan) << plan.error();
    const auto entry = activity(app).back();
    EXPECT_EQ(entry.title, "Sync scan · conflict needs resolution");
    EXPECT_EQ(entry.level, "warning");
    // The entry lists the bare file name: docs/both.txt appears as both.txt.
    EXPECT_EQ(entry.detail,
              "Detected changes: +0 ~0 -0\nIgnored during scan: 0 files, 0 folders\nUnresolved conflicts: 1\n"
              "Conflicting files: both.txt");
  }
  // Only the first scan found the conflict new.
  const auto notes = app.app().notifications();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].title, "Sync conflict needs resolution");
  // The body opens with the name of the pair's local folder, not its full path.
  EXPECT_EQ(notes[0].body, app.local_root().filename().string() +
                               " — 1 file(s) changed on both sides. Open Activity ▸ Conflicts to resolve.");
}

TEST(SyncStart, AFailedPlanAnswersTheUserFacingTextAndLogsItsOwn) {
  // One dial per request, in the application's rclone too (it inherits our
  // environment): rclone's own retries would keep the plan waiting some 40 s.
  const testing::ScopedEnv one_attempt("RCLONE_LOW_LEVEL_RETRIES", "1");
  // The limit is given twice because two rclone processes are involved: rclone_env reaches the
  // fixture's own, and the variable set above reaches the application's. That variable must be set
  // before the app is built, and it outlives the app because locals are destroyed in reverse
  // order.
  CommandApp app({.sync = {.sftp = true, .rclone_env = {{"RCLONE_LOW_LEVEL_RETRIES", "1"}}}});
  // With the SFTP side stopped before the scan, the remote cannot be listed and the plan must
  // fail.
  app.rclone().stop_sftp();
  testing::LogCapture logs;
  auto answer = app.client().invoke("sync_start", {{"pairId", app.pair_id()}, {"triggerSource", "periodic_auto"}});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Could not reach the cloud service. Check your internet connection and try again.");
  // The log and the automatic scan's entry keep the engine's own text.
  const auto entries = activity(app);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].title, "Auto-sync (periodic) failed");
  ASSERT_TRUE(entries[0].detail);
  EXPECT_NE(*entries[0].detail, answer.error());
  // Ties the two texts together: passing the stored detail through the translation must give
  // exactly what the user was told. The raw text therefore has to be kept in a form that the
  // translation still recognises.
  EXPECT_EQ(sync_engine::friendly_error_message(*entries[0].detail), answer.error());
  EXPECT_TRUE(entries[0].detail->starts_with("Diff error: rclone error: ")) << *entries[0].detail;
  EXPECT_TRUE(logs.contains("error action=sync_start error=Diff error: rclone error: "));
}

TEST(SyncStart, AnUnknownPairIsRefusedWithItsOwnText) {
  CommandApp app;
  auto answer = app.client().invoke("sync_start", {{"pairId", "no-such-pair"}});
  ASSERT_FALSE(answer);
  // This text reaches the caller as it is, unlike the connection failure above, which is replaced
  // by a general sentence.
  EXPECT_EQ(answer.error(), "Not found: Sync pair no-such-pair");
  EXPECT_TRUE(activity(app).empty()) << "a manual scan records no failure";
}

TEST(SyncStart, StartsRcloneAgainWhenItWasKilled) {
  CommandApp app;
  app.write_local("a.txt", "hello");
  // The first scan gets rclone up and working, so that the kill below hits a running process and
  // the next scan has to start a new one.
  ASSERT_TRUE(app.client().invoke("sync_start_counts", {{"pairId", app.pair_id()}}));
  app.kill_rclone();
  auto plan = app.client().invoke("sync_start", {{"pairId", app.pair_id()}});
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ((*plan)["totalCreates"], 1);
  EXPECT_TRUE(app.sidecar().write()->is_running());
}

TEST(SyncStart, AMissingRcloneProgramIsAnsweredAndNothingElseHappens) {
  CommandApp app;
  // Both ways of finding the program are closed: the override variable is removed, and PATH points
  // at the pair's local folder, which holds no rclone. The app is built first, so its own setup
  // still sees the normal environment.
  testing::ScopedEnv no_override(sidecar::kRclonePathVariable, std::nullopt);
  testing::ScopedEnv no_path("PATH", app.local_root().string());
  testing::LogCapture logs;
  auto answer = app.client().invoke("sync_start", {{"pairId", app.pair_id()}});
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().starts_with("Failed to start rclone: ")) << answer.error();
  // Starting rclone comes before the scan proper, so a failure there sends no sync:scanning event
  // and writes no action line, not even the start one. A paused scan differs: it has already sent
  // its event when it is refused.
  EXPECT_TRUE(app.client().events().empty());
  EXPECT_FALSE(logs.contains("action=sync_start"));
  EXPECT_TRUE(activity(app).empty());
}

}  // namespace
}  // namespace tolvaren::commands
