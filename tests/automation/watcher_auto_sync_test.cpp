// The watcher-triggered run behind the real file watcher (inotify, the
// platform's five-second batching, the pair's debounce timer) and a real
// rclone.
#include <gtest/gtest.h>

#include "auto_sync_app.h"
#include "db/activity_log.h"
#include "test_support/log_capture.h"

namespace tolvaren::automation {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::LogCapture;
using Clock = std::chrono::steady_clock;

// The app with its pair watched and the automatic run registered as what a
// timer that runs out starts.
class WatchedApp : public AutoSyncApp {
 public:
  explicit WatchedApp(int debounce_secs = 3) {
    set_setting("watcherDebounceSecs", std::to_string(debounce_secs));
    watcher().reload_settings();
    watcher().set_auto_sync_trigger(watcher_auto_sync_trigger(services()));
    auto watched = watcher().watch_path(pair_id(), local_root().string());
    if (!watched) throw std::runtime_error(watched.error());
  }

  std::size_t change_entries() {
    auto found = db::query_activity_events(db(), {.sync_pair_id = pair_id(), .category = "file_change"});
    return found ? found->size() : 0;
  }
  std::string triggered() const { return "Auto-sync triggered for pair " + pair_id(); }
};

TEST(WatcherTriggeredSync, ANewFileIsSyncedTheDebounceDelayAfterTheWatcherHandsItOn) {
  WatchedApp app;
  LogCapture logs;
  app.write_local("new.txt", "fresh");

  ASSERT_TRUE(eventually([&] { return app.change_entries() > 0; }, 30s));
  const auto handed_on = Clock::now();
  ASSERT_TRUE(eventually([&] { return logs.contains(app.triggered()); }, 30s));
  const auto waited = Clock::now() - handed_on;
  EXPECT_GE(waited, 2900ms);
  EXPECT_LT(waited, 6s);

  ASSERT_TRUE(app.client().wait_for_event("sync:complete"));
  EXPECT_EQ(app.read_remote("new.txt"), "fresh");
  const auto progress = app.client().events_named("sync:progress");
  ASSERT_FALSE(progress.empty());
  for (const auto& payload : progress) EXPECT_EQ(payload["syncPairId"], app.pair_id());
  EXPECT_FALSE(app.watcher().is_suppressed(app.pair_id()));
}

// The platform hands a path on at its first tick (every five seconds) after
// the path has been quiet for five seconds, so two changes two seconds apart
// come in one batch or in two, one tick apart, as the tick happens to fall:
// a pair timer longer than the tick, restarted by the second batch, makes
// them one run either way.
TEST(WatcherTriggeredSync, TwoChangesTwoSecondsApartGiveOneRun) {
  WatchedApp app(8);
  LogCapture logs;
  app.write_local("a.txt", "first");
  std::this_thread::sleep_for(2s);
  app.write_local("b.txt", "second");

  ASSERT_TRUE(app.client().wait_for_event("sync:complete"));
  std::this_thread::sleep_for(4s);
  EXPECT_EQ(logs.count(app.triggered()), 1u);
  EXPECT_EQ(app.client().events_named("sync:start").size(), 1u);
  EXPECT_EQ(app.remote_tree(), (std::map<std::string, std::string>{{"a.txt", "first"}, {"b.txt", "second"}}));
}

TEST(WatcherTriggeredSync, WhatTheRunDownloadedDoesNotComeBackAsAChange) {
  WatchedApp app;
  LogCapture logs;
  app.write_remote("from-cloud.txt", "remote side");
  // Two changed paths: the run plans the whole pair, so it also downloads.
  app.write_local("one.txt", "local side");
  app.write_local("two.txt", "local side");

  ASSERT_TRUE(app.client().wait_for_event("sync:complete"));
  EXPECT_EQ(app.read_local("from-cloud.txt"), "remote side");
  // The platform hands the download's events on up to five seconds later,
  // after the run has let the watcher see the pair again.
  std::this_thread::sleep_for(9s);
  EXPECT_EQ(logs.count(app.triggered()), 1u);
}

TEST(WatcherTriggeredSync, AChangeWhileThePairIsSyncingIsSyncedByTheNextRun) {
  WatchedApp app;
  LogCapture logs;
  const std::string skipped = "Watcher auto-sync skipped for pair " + app.pair_id() + " — already syncing";
  {
    // Another run (a periodic one, which does not hold the watcher off) is applying the pair.
    auto engine = app.shared_orchestrator().read();
    auto guard = engine->try_begin_pair_sync(app.pair_id());
    ASSERT_TRUE(guard);
    app.write_local("during.txt", "changed while syncing");
    ASSERT_TRUE(eventually([&] { return logs.contains(skipped); }, 30s));
  }

  ASSERT_TRUE(app.client().wait_for_event("sync:complete"));
  EXPECT_EQ(app.read_remote("during.txt"), "changed while syncing");
  EXPECT_EQ(logs.count(app.triggered()), 2u);
  EXPECT_TRUE(app.client().events_named("sync:error").empty());
}

// The pair's folder removed (a run finds it missing and plans nothing) and
// made again: the new folder is watched, and what it holds is synced with no
// start-up or pair change in between.
TEST(WatcherTriggeredSync, AFolderRemovedAndMadeAgainIsSyncedAutomatically) {
  WatchedApp app;
  LogCapture logs;
  fs::remove_all(app.local_root());
  // The removal's own run ends before the folder is back, so that only the
  // watch of the new folder can start the next one.
  ASSERT_TRUE(eventually(
      [&] { return logs.contains("Auto-sync: no changes detected") || logs.contains("Auto-sync failed for pair"); },
      30s))
      << "the removal was not seen";
  ASSERT_EQ(logs.count(app.triggered()), 1u);

  fs::create_directories(app.local_root());
  app.write_local("back.txt", "made again");
  // The uploaded file is there before all of its content is: wait for the content.
  const std::map<std::string, std::string> synced{{"back.txt", "made again"}};
  ASSERT_TRUE(eventually([&] { return app.remote_tree() == synced; }, 60s))
      << "the folder made again was never synced: " << ::testing::PrintToString(app.remote_tree());
  EXPECT_EQ(logs.count(app.triggered()), 2u);
}

}  // namespace
}  // namespace tolvaren::automation
