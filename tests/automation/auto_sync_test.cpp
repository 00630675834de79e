// The automatic sync of one pair, both flavours, against a real rclone: what
// each outcome logs and emits, and the pairs they leave alone.
#include "automation/auto_sync.h"

#include <gtest/gtest.h>

#include "auto_sync_app.h"
#include "db/accounts.h"
#include "db/activity_log.h"
#include "test_support/log_capture.h"

namespace tolvaren::automation {
namespace {

using testing::LogCapture;

// The two ways an automatic sync begins. Tests of rules common to both loop over the two values
// and build a new app for each, so that the first run leaves nothing behind for the second.
enum class Flavour { Watcher, Periodic };

// Gives both flavours one signature. The watcher run gets no changed path and so plans the whole
// pair, which makes it comparable with the periodic run.
AutoSyncEnd run(AutoSyncApp& app, Flavour flavour) {
  return flavour == Flavour::Watcher ? run_watcher_auto_sync(app.services(), app.pair_id(), std::nullopt)
                                     : run_periodic_sync(app.services(), app.pair_id(), "label");
}

// The two flavours' log lines differ only in how they begin.
std::string logged(Flavour flavour, const std::string& rest) {
  // This holds for the lines passed through here. The watcher's skips for a metered connection and
  // for a pair already syncing begin with "Watcher auto-sync" and are spelled out in their tests.
  return (flavour == Flavour::Watcher ? "Auto-sync " : "Periodic auto-sync ") + rest;
}

// The names of the events from index `first` on, in the order they were emitted. A test passes the
// count taken before its run to leave out what its own setup emitted, or 0 to see everything. The
// cast is there to call `client()` on a const app; the events are only read.
std::vector<std::string> names_from(const AutoSyncApp& app, std::size_t first) {
  std::vector<std::string> names;
  const auto events = const_cast<AutoSyncApp&>(app).client().events();
  for (std::size_t i = first; i < events.size(); ++i) names.push_back(events[i].name);
  return names;
}

std::size_t activity_titled(AutoSyncApp& app, const std::string& title) {
  // The limit is set well above what a test writes, so the count is not cut short by a page size.
  // A failed query fails the test and counts as 0, instead of reading a result that is not there.
  auto entries = db::query_activity_events(app.db(), db::ActivityQuery{.limit = 1000});
  EXPECT_TRUE(entries);
  return entries ? static_cast<std::size_t>(
                       std::count_if(entries->begin(), entries->end(), [&](const auto& e) { return e.title == title; }))
                 : 0;
}

TEST(WatcherAutoSync, UploadsANewFileAndReportsWithThePairId) {
  AutoSyncApp app;
  app.write_local("new.txt", "fresh");
  LogCapture logs;

  EXPECT_EQ(run_watcher_auto_sync(app.services(), app.pair_id(), std::nullopt), AutoSyncEnd::Applied);

  EXPECT_EQ(app.read_remote("new.txt"), "fresh");
  const auto lines = logs.messages(std::string(kWatcherTarget));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "Auto-sync triggered for pair " + app.pair_id());
  const auto events = app.client().events();
  // Two events at least, so that `front()` and `back()` below are different ones and the start
  // cannot also stand for the end.
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front().name, "sync:start");
  // The id is taken from the start event and then looked for in the progress and complete events,
  // which is how a listener can tell that they belong to one run.
  const std::string batch_id = events.front().payload["batchId"];
  EXPECT_EQ(events.back().name, "sync:complete");
  EXPECT_EQ(events.back().payload["batchId"], batch_id);
  EXPECT_EQ(events.back().payload["filesChanged"], 1);
  EXPECT_EQ(events.back().payload["action"], "uploaded");
  EXPECT_EQ(events.back().payload["conflictCount"], 0);
  const auto progress = app.client().events_named("sync:progress");
  // Without this the loop below would pass with no progress events at all.
  ASSERT_FALSE(progress.empty());
  for (const auto& payload : progress) {
    EXPECT_EQ(payload["syncPairId"], app.pair_id());
    EXPECT_EQ(payload["batchId"], batch_id);
  }
  EXPECT_FALSE(app.watcher().is_suppressed(app.pair_id())) << "lifted at once at the run's end";
  EXPECT_TRUE(app.in_sync());
}

// Both files are new, so a run over the whole pair would upload two. With "docs" given,
// `other/b.txt` must stay behind, and comparing the full remote tree shows that it does.
TEST(WatcherAutoSync, PlansOnlyTheChangedPathItIsGiven) {
  AutoSyncApp app;
  app.write_local("docs/a.txt", "a");
  app.write_local("other/b.txt", "b");

  EXPECT_EQ(run_watcher_auto_sync(app.services(), app.pair_id(), "docs"), AutoSyncEnd::Applied);

  EXPECT_EQ(app.remote_tree(), (std::map<std::string, std::string>{{"docs/a.txt", "a"}}));
}

TEST(AutoSync, TheDeletionGuardEndsEitherFlavourWithOneBlockedEventAndNoStart) {
  for (const Flavour flavour : {Flavour::Watcher, Flavour::Periodic}) {
    SCOPED_TRACE(flavour == Flavour::Watcher ? "watcher" : "periodic");
    AutoSyncApp app;
    // The default of three deletions stands against a guard of 1, so the plan is over the limit
    // and the run must stop before applying.
    trip_deletion_guard(app);
    LogCapture logs;

    EXPECT_EQ(run(app, flavour), AutoSyncEnd::Blocked);

    const std::string line = logged(flavour, "blocked by deletion guard for pair " + app.pair_id());
    EXPECT_EQ(logs.count(line), 1u);
    // The full list of names is compared from index 0, so a `sync:start` before the block would
    // show up here.
    EXPECT_EQ(names_from(app, 0), std::vector<std::string>{"activity:changed"});
    EXPECT_EQ(app.client().events_named("activity:changed").front(), (Json{{"source", "auto_sync_blocked"}}));
    EXPECT_EQ(app.remote_tree().size(), 3u) << "nothing was deleted";
  }
}

TEST(AutoSync, APairOfAPausedAccountIsSkippedWhileAManualScanStillRuns) {
  for (const Flavour flavour : {Flavour::Watcher, Flavour::Periodic}) {
    SCOPED_TRACE(flavour == Flavour::Watcher ? "watcher" : "periodic");
    AutoSyncApp app;
    ASSERT_TRUE(db::set_account_status(app.db(), app.account().id, "paused"));
    app.write_local("new.txt", "fresh");
    LogCapture logs;

    EXPECT_EQ(run(app, flavour), AutoSyncEnd::AccountPaused);

    const std::string line = logged(flavour, "skipped for pair " + app.pair_id() + ": account is paused");
    EXPECT_EQ(logs.count(line), 1u);
    EXPECT_TRUE(app.client().events().empty());
    // This has to be read before the manual scan below, which plans an operation of its own.
    EXPECT_TRUE(app.all_operations().empty()) << "nothing was planned";
    EXPECT_TRUE(app.remote_tree().empty());

    // The scan finds one file to create, which proves that there was work to do and that the
    // paused account alone kept the automatic run from it.
    auto manual = app.client().invoke("sync_start", {{"pairId", app.pair_id()}});
    ASSERT_TRUE(manual) << manual.error();
    EXPECT_EQ((*manual)["totalCreates"], 1);
  }
}

TEST(AutoSync, WhileTheGlobalPauseIsSetEitherFlavourLogsItsFailureAndEmitsNothing) {
  for (const Flavour flavour : {Flavour::Watcher, Flavour::Periodic}) {
    SCOPED_TRACE(flavour == Flavour::Watcher ? "watcher" : "periodic");
    AutoSyncApp app;
    ASSERT_EQ(app.client().invoke("sync_pause_all"), OrderedJson(nullptr));
    app.write_local("new.txt", "fresh");
    // Counted after the pause command, so that any event the command emits is not charged to the
    // run.
    const std::size_t before = app.client().events().size();
    LogCapture logs;

    // The global pause comes back as a planning failure, unlike a paused account, which has an end
    // of its own.
    EXPECT_EQ(run(app, flavour), AutoSyncEnd::PlanFailed);

    const std::string line = logged(flavour, "failed for pair " + app.pair_id() + ": Sync is paused");
    EXPECT_EQ(logs.count(line), 1u);
    EXPECT_TRUE(names_from(app, before).empty());
  }
}

TEST(WatcherAutoSync, OnAMeteredConnectionItLogsTheSkipAndThePauseIsRecordedOnce) {
  AutoSyncApp app;
  app.set_setting("pauseOnMeteredConnection", "true");
  app.set_metered(true);
  app.write_local("new.txt", "fresh");
  LogCapture logs;

  EXPECT_EQ(run_watcher_auto_sync(app.services(), app.pair_id(), std::nullopt), AutoSyncEnd::MeteredSkip);
  // `services()` builds a new set for each run, but both sets share the app's one pause rule. That
  // is why the skip is logged twice while the activity entry, written when the pause begins,
  // appears once.
  EXPECT_EQ(run_watcher_auto_sync(app.services(), app.pair_id(), std::nullopt), AutoSyncEnd::MeteredSkip);

  EXPECT_EQ(logs.count("Watcher auto-sync for pair " + app.pair_id() + " skipped: metered connection"), 2u);
  EXPECT_FALSE(logs.contains("Auto-sync triggered"));
  EXPECT_EQ(activity_titled(app, "Auto-sync paused on metered connection"), 1u);
  EXPECT_TRUE(app.all_operations().empty());

  app.set_metered(false);
  // The file written before the skips is uploaded now, so a skipped run does not use up the
  // change.
  EXPECT_EQ(run_watcher_auto_sync(app.services(), app.pair_id(), std::nullopt), AutoSyncEnd::Applied);
}

TEST(WatcherAutoSync, AChangeMadeWhileThePairIsApplyingIsSyncedByTheNextRun) {
  AutoSyncApp app;
  app.write_local("during.txt", "written while another run applies");
  {
    // Stands in for another run that is applying the pair. The block limits how long the pair is
    // claimed: the guard is released at its end, before the next run, and ahead of the engine lock
    // because it was declared later.
    auto engine = app.shared_orchestrator().read();
    auto guard = engine->try_begin_pair_sync(app.pair_id());
    ASSERT_TRUE(guard);
    LogCapture logs;
    EXPECT_EQ(run_watcher_auto_sync(app.services(), app.pair_id(), std::nullopt), AutoSyncEnd::AlreadySyncing);
    EXPECT_EQ(logs.count("Watcher auto-sync skipped for pair " + app.pair_id() + " — already syncing"), 1u);
    EXPECT_TRUE(app.client().events_named("sync:error").empty()) << "only logged";
    // The refused run must not leave the pair suppressed, or later changes by the user would go
    // unseen.
    EXPECT_FALSE(app.watcher().is_suppressed(app.pair_id()));
  }

  // No path is given, so the run looks at the whole pair and finds the file without needing to
  // know which change was refused.
  EXPECT_EQ(run_watcher_auto_sync(app.services(), app.pair_id(), std::nullopt), AutoSyncEnd::Applied);
  EXPECT_EQ(app.read_remote("during.txt"), "written while another run applies");
}

TEST(WatcherAutoSync, APlanWithOnlyNewConflictsAnnouncesThemAndAppliesNothing) {
  AutoSyncApp app;
  db::SyncPairUpdate ask;
  // With "ask" the conflict stays open for the user. The file has different content on both sides
  // and no baseline was seeded, so neither side can be taken as the unchanged one.
  ask.conflict_resolution = "ask";
  app.update_pair(ask);
  app.write_local("both.txt", "local side");
  app.write_remote("both.txt", "the remote side");
  LogCapture logs;

  EXPECT_EQ(run_watcher_auto_sync(app.services(), app.pair_id(), std::nullopt), AutoSyncEnd::NothingToApply);

  EXPECT_EQ(logs.count("Auto-sync: 1 conflict(s) still pending resolution for pair " + app.pair_id()), 1u);
  // The sole event is the activity change. A plan without operations to apply has no `sync:start`
  // to announce.
  EXPECT_EQ(names_from(app, 0), std::vector<std::string>{"activity:changed"});
  EXPECT_EQ(app.client().events_named("activity:changed").front(), (Json{{"source", "auto_sync_conflict"}}));
  EXPECT_EQ(activity_titled(app, "Auto-sync (file-change) · conflict needs resolution"), 1u);
}

}  // namespace
}  // namespace tolvaren::automation
