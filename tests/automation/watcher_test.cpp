// The file watcher over real folders and real inotify, with the platform's
// debouncing shortened so that each case takes about a second; the
// command tests run the real five seconds.
#include "automation/watcher.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <semaphore>

#include "automation/pair_runs.h"
#include "db/activity_log.h"
#include "db/settings.h"
#include "test_support/db_fixture.h"
#include "test_support/fake_app.h"
#include "test_support/log_capture.h"
#include "test_support/temp_dir.h"

namespace tolvaren::automation {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::write_file;

// Each test gets its own folder, store, app and watcher, and makes its changes on disk. What the
// watcher made of them is read back from the store's file_change entries and from the running pair
// timers.
class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override { start(); }
  void TearDown() override {
    // The pointer is null when the first start() failed, because TearDown runs all the same.
    if (watcher_) watcher_->stop();
  }

  // Also restarts: a test that changes a setting calls this again, since the new watcher reads its
  // settings when it is made. The new watcher has none of the old one's folders, so paths are
  // watched after the last start().
  void start() {
    if (watcher_) watcher_->stop();
    // A change is handed on once its path has been quiet for 150 ms, checked every 50 ms. This is
    // the batching of file events, separate from the pair's debounce timer, which is set in whole
    // seconds.
    auto made = FileWatcher::create({.db = store_.pool(),
                                     .app = app_,
                                     .tasks = tasks_,
                                     .ignore_cache = std::make_shared<sync_engine::IgnoreRuleCache>(),
                                     .timing = {.debounce = 150ms, .tick = 50ms}});
    ASSERT_TRUE(made) << made.error();
    watcher_ = std::move(*made);
  }

  void set_setting(std::string_view key, std::string_view value) {
    ASSERT_TRUE(db::set_setting(store_.db(), key, value));
  }

  // A failed query reads as no entries, so it shows up in a test as entries that are missing.
  std::vector<db::ActivityEvent> entries(const std::string& pair_id) {
    auto found = db::query_activity_events(store_.db(), {.sync_pair_id = pair_id, .category = "file_change"});
    return found ? *found : std::vector<db::ActivityEvent>{};
  }

  // Waits until the pair has `count` entries; then a little longer, so that
  // an extra one would show.
  std::vector<db::ActivityEvent> wait_entries(const std::string& pair_id, std::size_t count,
                                              std::chrono::milliseconds within = 3s) {
    // Running out of time is no failure here: the caller gets what there is and checks it. A test
    // that expects nothing asks for one entry and so waits the full time, for example 800 ms plus
    // the 400 ms below.
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (entries(pair_id).size() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(25ms);
    }
    std::this_thread::sleep_for(400ms);
    return entries(pair_id);
  }

  static std::vector<std::string> titles(const std::vector<db::ActivityEvent>& events) {
    std::vector<std::string> out;
    // The query returns the newest entry first, so walking it backwards lets expectations be
    // written in the order of the changes. Each entry must have a detail, as it is dereferenced
    // unchecked.
    for (auto it = events.rbegin(); it != events.rend(); ++it) out.push_back(it->title + " | " + *it->detail);
    return out;
  }

  // The watcher is declared last and so destroyed first, while the store, the app and the task
  // runtime it was built from still exist.
  testing::TempDir dir_{"tolvaren-watcher"};
  testing::TestDb store_;
  std::shared_ptr<testing::FakeApp> app_ = std::make_shared<testing::FakeApp>();
  runtime::TaskRuntime tasks_{2};
  std::shared_ptr<FileWatcher> watcher_;
};

TEST_F(WatcherTest, NewFileGivesOneEntryAndRestartsThePairTimerWithItsPath) {
  fs::create_directories(dir_ / "F");
  ASSERT_TRUE(watcher_->watch_path("p1", (dir_ / "F").string()));
  write_file(dir_ / "F/a.txt", "x");
  EXPECT_EQ(titles(wait_entries("p1", 1)), (std::vector<std::string>{"Local file created | a.txt"}));
  const auto left = watcher_->debounce_countdowns();
  ASSERT_TRUE(left.contains("p1"));
  // The timer was restarted by the change, and the wait above has used part of it. The two seconds
  // of slack cover that wait.
  EXPECT_GE(left.at("p1"), 38u);  // the default 40 s
}

TEST_F(WatcherTest, RenameMoveAndDeleteAreWordedAsTheUserSeesThem) {
  fs::create_directories(dir_ / "F/sub");
  fs::create_directories(dir_ / "outside");
  // These files exist before the watch begins, so their creation adds no entries and the four
  // renames alone are counted.
  write_file(dir_ / "F/a.txt", "x");
  write_file(dir_ / "F/c.txt", "x");
  write_file(dir_ / "F/gone.txt", "x");
  write_file(dir_ / "F/noext", "x");
  ASSERT_TRUE(watcher_->watch_path("p1", (dir_ / "F").string()));
  fs::rename(dir_ / "F/a.txt", dir_ / "F/b.txt");
  // The short gaps keep the renames apart, so that the entries come in the order expected below.
  std::this_thread::sleep_for(50ms);
  fs::rename(dir_ / "F/c.txt", dir_ / "F/sub/c.txt");
  std::this_thread::sleep_for(50ms);
  // The new place is outside the watched root, so for this pair the file is simply gone and the
  // entry says deleted.
  fs::rename(dir_ / "F/gone.txt", dir_ / "outside/gone.txt");
  std::this_thread::sleep_for(50ms);
  // A name without an extension is worded as "item" and not "file". A new name in the same folder
  // is a rename, while another folder inside the root, as for c.txt, makes it a move.
  fs::rename(dir_ / "F/noext", dir_ / "F/noext2");
  EXPECT_EQ(titles(wait_entries("p1", 4)), (std::vector<std::string>{
                                               "Local file renamed | from: a.txt\nto: b.txt",
                                               "Local file moved | from: c.txt\nto: sub/c.txt",
                                               "Local file deleted | gone.txt",
                                               "Local item renamed | from: noext\nto: noext2",
                                           }));
}

TEST_F(WatcherTest, NoiseVersionControlAndIgnoredPathsLeaveNoEntry) {
  fs::create_directories(dir_ / "F/.git/objects");
  ASSERT_TRUE(watcher_->watch_path("p1", (dir_ / "F").string()));
  testing::LogCapture log;
  write_file(dir_ / "F/.DS_Store", "x");
  write_file(dir_ / "F/~$x.docx", "x");
  write_file(dir_ / "F/.git/objects/ab", "x");
  write_file(dir_ / "F/Thumbs.db", "x");
  write_file(dir_ / "F/node_modules/m.js", "x");  // a default ignore pattern
  // The link itself is dropped with a log line, which is checked below, and gives no entry.
  fs::create_symlink(dir_ / "F/.git", dir_ / "F/link");
  // The one ordinary change, written last: by the time its entry is there, and the extra wait is
  // over, wrong entries for the others would have appeared too.
  write_file(dir_ / "F/kept.txt", "x");
  const auto found = titles(wait_entries("p1", 1));
  // node_modules itself is a new folder entry only when the default rules let it through.
  for (const auto& title : found) {
    EXPECT_TRUE(title == "Local file created | kept.txt" || title == "Local folder created | node_modules") << title;
  }
  EXPECT_TRUE(log.contains("Ignored symlink event: " + (dir_ / "F/link").string()));
  // The kept file still starts the pair's timer, so the filtering above did not drop the whole
  // batch.
  EXPECT_FALSE(watcher_->debounce_countdowns().empty());
}

// A change belongs to the pair whose root holds it, never to a root that is
// only a text prefix of it.
TEST_F(WatcherTest, ChangesGoToTheLongestRootThatHoldsThemAtASeparator) {
  fs::create_directories(dir_ / "d/photos/sub");
  fs::create_directories(dir_ / "d/photos2");
  // Written before the watch, so that the later write to it is an update and not a creation.
  write_file(dir_ / "d/single/a.txt", "x");
  ASSERT_TRUE(watcher_->watch_path("photos", (dir_ / "d/photos").string()));
  ASSERT_TRUE(watcher_->watch_path("photos-sub", (dir_ / "d/photos/sub").string()));
  ASSERT_TRUE(watcher_->watch_path("photos2", (dir_ / "d/photos2").string()));
  ASSERT_TRUE(watcher_->watch_path("file", (dir_ / "d/single/a.txt").string()));

  struct Case {
    fs::path written;
    std::string pair;  // empty: no pair
  };
  // The file y.jpg lies under two roots and goes to the longer, photos-sub. The names photos2 and
  // a.txt.swp begin with the text of another root but have no separator after it, so they do not
  // belong to it. The file b.txt is merely a neighbour of the watched single file and belongs to
  // no pair.
  const std::vector<Case> cases{
      {"d/photos/x.jpg", "photos"},   {"d/photos/sub/y.jpg", "photos-sub"},
      {"d/photos2/z.jpg", "photos2"}, {"d/single/a.txt.swp", ""},
      {"d/single/b.txt", ""},
  };
  for (const auto& c : cases) write_file(dir_ / c.written, "x");
  write_file(dir_ / "d/single/a.txt", "changed");
  // Called for the waiting alone: all the files were written together, so the extra 400 ms lets
  // the other pairs' entries arrive as well.
  wait_entries("photos", 1);
  for (const std::string pair : {"photos", "photos-sub", "photos2"}) {
    std::vector<std::string> expected;
    for (const auto& c : cases) {
      if (c.pair == pair) expected.push_back("Local file created | " + c.written.filename().string());
    }
    EXPECT_EQ(titles(entries(pair)), expected) << pair;
  }
  // The detail is the path relative to the pair's root. Here the root is the file itself, so
  // nothing follows the bar.
  EXPECT_EQ(titles(entries("file")), (std::vector<std::string>{"Local file updated | "}));
}

TEST_F(WatcherTest, TwoPairsOnOneFolderBothSeeItAndUnwatchingOneKeepsTheOther) {
  fs::create_directories(dir_ / "shared");
  const std::string shared = (dir_ / "shared").string();
  ASSERT_TRUE(watcher_->watch_path("a", shared));
  ASSERT_TRUE(watcher_->watch_path("b", shared));
  // Folders are counted and not pairs: both pairs share one registration.
  EXPECT_EQ(watcher_->watched_folder_count(), 1u);
  write_file(dir_ / "shared/one.txt", "x");
  EXPECT_EQ(wait_entries("a", 1).size(), 1u);
  // No further wait is needed, since one change is handed to both pairs and the wait for "a" has
  // covered it.
  EXPECT_EQ(entries("b").size(), 1u);

  ASSERT_TRUE(watcher_->unwatch_path("a", shared));
  EXPECT_FALSE(watcher_->debounce_countdowns().contains("a"));  // its timer went with it
  EXPECT_TRUE(watcher_->debounce_countdowns().contains("b"));
  write_file(dir_ / "shared/two.txt", "x");
  // Two in all, one.txt from before and two.txt now, which shows that the shared folder is still
  // watched for "b".
  EXPECT_EQ(wait_entries("b", 2).size(), 2u);
  EXPECT_EQ(entries("a").size(), 1u);
}

TEST_F(WatcherTest, WatchPathChoosesTheFolderToRegister) {
  testing::LogCapture log;
  fs::create_directories(dir_ / "folder");
  write_file(dir_ / "files/a.txt", "x");
  ASSERT_TRUE(watcher_->watch_path("1", (dir_ / "folder").string()));
  ASSERT_TRUE(watcher_->watch_path("2", (dir_ / "files/a.txt").string()));
  // A missing file is accepted because its parent exists, and the parent is what gets watched.
  ASSERT_TRUE(watcher_->watch_path("3", (dir_ / "files/missing.txt").string()));
  // Three pairs but two folders: the second and third both resolve to "files".
  EXPECT_EQ(watcher_->watched_folder_count(), 2u);
  EXPECT_TRUE(log.contains(
      fmt::format("Started watching: {} (via target {})", (dir_ / "files/a.txt").string(), (dir_ / "files").string())));
  const std::string missing = (dir_ / "nowhere/x.txt").string();
  // Neither the path nor its parent exists here, so there is nothing to watch and the call returns
  // an error.
  EXPECT_EQ(watcher_->watch_path("4", missing).error(), "Path (or parent) does not exist: " + missing);

  // The same pair on another folder leaves its old one.
  ASSERT_TRUE(watcher_->watch_path("1", (dir_ / "files").string()));
  // Pair "1" now shares "files" with the two others, and "folder" has no pair left, so its
  // registration is gone.
  EXPECT_EQ(watcher_->watched_folder_count(), 1u);
  // Unwatching what was not watched succeeds and just leaves a log line, so callers need not check
  // first.
  ASSERT_TRUE(watcher_->unwatch_path("9", "/not/watched"));
  EXPECT_TRUE(log.contains("Stopped watching: /not/watched (was not watched)"));
}

TEST_F(WatcherTest, SuppressedPairsAreCountedAndTheirChangesDropped) {
  fs::create_directories(dir_ / "F");
  ASSERT_TRUE(watcher_->watch_path("p1", (dir_ / "F").string()));
  watcher_->suppress_pair("p1");
  watcher_->suppress_pair("p1");
  // Two suppressions less one release leave a count of one, so the pair is still held off when
  // during.txt is written.
  watcher_->unsuppress_pair("p1");
  write_file(dir_ / "F/during.txt", "x");
  EXPECT_TRUE(wait_entries("p1", 1, 800ms).empty());
  watcher_->unsuppress_pair("p1");
  EXPECT_FALSE(watcher_->is_suppressed("p1"));
  write_file(dir_ / "F/after.txt", "x");
  // One entry, for after.txt: the change made under suppression was dropped, not kept back for
  // later.
  EXPECT_EQ(wait_entries("p1", 1).size(), 1u);
}

TEST_F(WatcherTest, WhatAnApplyLeftIsNotReportedUntilTheUserChangesIt) {
  fs::create_directories(dir_ / "F");
  ASSERT_TRUE(watcher_->watch_path("p1", (dir_ / "F").string()));
  watcher_->suppress_pair("p1");
  // Written while the pair is suppressed, as an apply would do. Their file events may still arrive
  // after the suppression has ended, which is why the written paths are also remembered.
  write_file(dir_ / "F/sub/downloaded.txt", "from the cloud");
  write_file(dir_ / "F/renamed-new.txt", "x");
  db::SyncOperation download;
  download.operation_type = db::StoredChoice<db::OperationType>("create");
  download.direction = db::StoredChoice<db::OperationDirection>("to_local");
  download.status = db::StoredChoice<db::OperationStatus>("completed");
  download.source_path = download.target_path = "sub/downloaded.txt";
  db::SyncOperation rename = download;
  rename.operation_type = db::StoredChoice<db::OperationType>("rename");
  // A rename leaves its file at the target path, so renamed-new.txt is the name whose event must
  // be recognised. Direction and status are copied from the download above.
  rename.source_path = "renamed-old.txt";
  rename.target_path = "renamed-new.txt";
  // Has to come before the release below, or events arriving in between would be taken for the
  // user's changes.
  watcher_->remember_batch_writes("p1", {download, rename});
  watcher_->unsuppress_pair("p1");  // before the platform delivered the apply's events
  EXPECT_TRUE(wait_entries("p1", 1, 800ms).empty());
  // The remembered writes start no timer either. Otherwise each download would lead to another
  // automatic run.
  EXPECT_TRUE(watcher_->debounce_countdowns().empty());

  // The path is still one the apply wrote, but its content is now different, so the change is
  // reported as the user's.
  write_file(dir_ / "F/sub/downloaded.txt", "edited by the user");
  EXPECT_EQ(titles(wait_entries("p1", 1)), (std::vector<std::string>{"Local file updated | sub/downloaded.txt"}));
}

TEST_F(WatcherTest, DebounceIntervalComesFromTheSettingsAndFollowsTheirChanges) {
  EXPECT_EQ(watcher_->debounce_secs(), kDefaultDebounceSecs);
  // Not a number, so the default interval stays in force.
  set_setting("watcherDebounceSecs", "soon");
  start();
  EXPECT_EQ(watcher_->debounce_secs(), kDefaultDebounceSecs);
  set_setting("watcherDebounceSecs", "7");
  start();
  EXPECT_EQ(watcher_->debounce_secs(), 7u);

  // Written straight to the store, with no event to tell the watcher about it.
  set_setting("watcherDebounceSecs", "12");
  EXPECT_EQ(watcher_->debounce_secs(), 7u);  // only a settings change rereads it
  app_->emit_event(app_events::AppEvent::SettingsChanged, Json{{"key", "watcherDebounceSecs"}});
  EXPECT_EQ(watcher_->debounce_secs(), 12u);
  ASSERT_TRUE(db::reset_settings(store_.db()));
  app_->emit_event(app_events::AppEvent::SettingsChanged, Json::object());
  EXPECT_EQ(watcher_->debounce_secs(), 12u);  // a deleted value keeps the interval
}

TEST_F(WatcherTest, OnlyTheLastTimerRunsOutAndKeepsAPathOnlyWhenBothNamedIt) {
  set_setting("watcherDebounceSecs", "1");
  start();
  // Released once for each timer that runs out, which lets the test wait for the callbacks and
  // also notice one too many.
  std::counting_semaphore<8> ran(0);
  std::mutex mutex;
  std::vector<AutoSyncRequest> requests;
  watcher_->set_auto_sync_trigger([&](AutoSyncRequest request) {
    // The callback runs off the test's own thread, so the list is guarded here and again when it
    // is read.
    std::lock_guard lock(mutex);
    requests.push_back(std::move(request));
    ran.release();
  });
  watcher_->schedule_debounce("same", "a.txt");
  // Scheduling again replaces the pair's running timer. Both calls name a.txt, so the request
  // keeps that path.
  watcher_->schedule_debounce("same", "a.txt");
  watcher_->schedule_debounce("mixed", "a.txt");
  // The two calls name different files, so the one request carries no path. Five calls in all lead
  // to two requests, as the cancelled pair gives none.
  watcher_->schedule_debounce("mixed", "b.txt");
  watcher_->schedule_debounce("cancelled", "a.txt");
  watcher_->cancel_pending("cancelled");
  ASSERT_TRUE(ran.try_acquire_for(5s));
  ASSERT_TRUE(ran.try_acquire_for(5s));
  // Longer than the one-second timer, so a replaced or cancelled timer that still ran out would be
  // caught.
  EXPECT_FALSE(ran.try_acquire_for(1500ms));
  std::lock_guard lock(mutex);
  std::map<std::string, std::optional<std::string>> paths;
  for (const auto& request : requests) {
    paths[request.pair_id] = request.path;
    EXPECT_EQ(request.delay_secs, 1u);
    EXPECT_EQ(request.app, app_);
  }
  EXPECT_EQ(paths, (std::map<std::string, std::optional<std::string>>{{"mixed", std::nullopt}, {"same", "a.txt"}}));
  EXPECT_TRUE(watcher_->debounce_countdowns().empty());
}

TEST_F(WatcherTest, WithoutATriggerARunOutTimerIsOnlyLogged) {
  // With no delay the timer runs out at once, so the test need not wait for a countdown.
  set_setting("watcherDebounceSecs", "0");
  start();
  testing::LogCapture log;
  watcher_->schedule_debounce("p1", std::nullopt);
  // Polls for up to 2 s, 100 times 20 ms, and leaves the verdict to the check below.
  for (int i = 0; i < 100 && !log.contains("ran out"); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(log.contains("Debounce timer of pair p1 ran out; no automatic sync is registered"));
}

TEST_F(WatcherTest, StartUpWatchesEveryActivePairAndGoesOnPastAFailure) {
  const auto account = store_.add_account();
  fs::create_directories(dir_ / "one");
  fs::create_directories(dir_ / "paused");
  const auto one = store_.add_pair(account.id, (dir_ / "one").string(), "r:one");
  // Two levels that do not exist: with only the last one missing, the parent would be watched
  // instead and there would be no failure.
  const auto broken = store_.add_pair(account.id, (dir_ / "gone/deeper").string(), "r:gone");
  const auto paused = store_.add_pair(account.id, (dir_ / "paused").string(), "r:paused");
  db::SyncPairUpdate off;
  off.is_active = false;
  ASSERT_TRUE(db::update_sync_pair(store_.db(), paused.id, off));
  testing::LogCapture log;
  auto runs = std::make_shared<PairRuns>(PairRunsParts{.db = store_.pool(), .watcher = watcher_, .tasks = tasks_});
  runs->follow_stored_pairs({});
  // Of three stored pairs one is watched: the second has no folder to watch and the third is
  // inactive.
  EXPECT_EQ(watcher_->watched_folder_count(), 1u);
  EXPECT_TRUE(log.contains(fmt::format("Failed to watch pair {}: Path (or parent) does not exist: {}", broken.id,
                                       (dir_ / "gone/deeper").string())));
  // The good pair is watched although another one failed, so one bad path does not end the
  // start-up.
  EXPECT_TRUE(log.contains("Started watching: " + (dir_ / "one").string()));
  (void)one;
}

}  // namespace
}  // namespace tolvaren::automation
