// The inotify change watcher against real folders, with short debounce times
// so that each case takes a fraction of a second.
#include "platform/change_watcher.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>

#include "test_support/temp_dir.h"

namespace tolvaren::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;
using testing::write_file;

class Recorder {
 public:
  // The returned handler keeps a plain pointer to this recorder, so the recorder must outlive the
  // watcher that calls it. It takes the batch by value to move the events out, and it locks
  // because the test thread reads the same list while batches arrive.
  ChangeHandler handler() {
    return [this](ChangeBatch batch) {
      std::lock_guard lock(mutex_);
      for (auto& event : batch.events) events_.push_back(std::move(event));
      for (auto& folder : batch.rescan) rescans_.push_back(folder);
      changed_.notify_all();
    };
  }

  // Waits until an event satisfies `match`, or a second passes.
  template <class Match>
  bool wait_for(Match match) {
    std::unique_lock lock(mutex_);
    // The predicate scans the whole recorded history under the lock, before sleeping and again
    // after each wake-up. An event that came in before the call therefore counts, and so does one
    // from an earlier step unless clear() dropped it.
    return changed_.wait_for(lock, 3s, [&] { return std::any_of(events_.begin(), events_.end(), match); });
  }

  std::vector<ChangeEvent> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ChangeEvent> events_;
  std::vector<fs::path> rescans_;
};

class ChangeWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both times must stay well below the pause in settle(). The root is created before watch() is
    // called because a missing folder cannot be registered.
    auto made = make_change_watcher({.debounce = 150ms, .tick = 50ms}, recorder_.handler());
    ASSERT_TRUE(made) << made.error();
    watcher_ = std::move(*made);
    fs::create_directories(root_);
    ASSERT_TRUE(watcher_->watch(root_));
  }

  // Quiet long enough for everything held to be delivered.
  static void settle() { std::this_thread::sleep_for(500ms); }

  static auto is(ChangeKind kind, ChangeDetail detail, std::vector<fs::path> paths) {
    // Copies its arguments into the matcher, so temporaries may be passed. Path lists must agree
    // in length and order: a rename matches as old path, then new path.
    return [=](const ChangeEvent& e) { return e.kind == kind && e.detail == detail && e.paths == paths; };
  }

  // Declaration order matters: root_ and outside_ are built from dir_, and watcher_ comes last so
  // that it is destroyed before the recorder its handler points to.
  TempDir dir_{"tolvaren-change-watcher"};
  fs::path root_ = dir_ / "root";
  fs::path outside_ = dir_ / "outside";
  Recorder recorder_;
  std::unique_ptr<ChangeWatcher> watcher_;
};

TEST_F(ChangeWatcherTest, ReportsACreatedFileOnceAfterItWasQuiet) {
  write_file(root_ / "a.txt", "one");
  write_file(root_ / "a.txt", "two");
  ASSERT_TRUE(recorder_.wait_for(is(ChangeKind::Create, ChangeDetail::File, {root_ / "a.txt"})));
  // The wait ends at the first match, while a second event could still be on its way. Only after
  // this pause does a count of one show that both writes were merged.
  settle();
  EXPECT_EQ(recorder_.events().size(), 1u);
}

TEST_F(ChangeWatcherTest, RenameInsideIsOneEventWithOldAndNewPath) {
  write_file(root_ / "a.txt", "x");
  // Lets the create go out first. Otherwise create and rename would fall into the same debounce
  // time and could be merged, leaving no rename to find.
  settle();
  fs::rename(root_ / "a.txt", root_ / "b.txt");
  EXPECT_TRUE(recorder_.wait_for(is(ChangeKind::Modify, ChangeDetail::Name, {root_ / "a.txt", root_ / "b.txt"})));
}

TEST_F(ChangeWatcherTest, MoveOutIsARemoveAndMoveInACreate) {
  // This folder lies next to the root and is not watched. Each move then has just one end in the
  // watched tree, so there is no second path to pair it with as a rename.
  fs::create_directories(outside_);
  write_file(root_ / "leaving.txt", "x");
  write_file(outside_ / "arriving.txt", "y");
  settle();
  fs::rename(root_ / "leaving.txt", outside_ / "leaving.txt");
  fs::rename(outside_ / "arriving.txt", root_ / "arriving.txt");
  EXPECT_TRUE(recorder_.wait_for(is(ChangeKind::Remove, ChangeDetail::File, {root_ / "leaving.txt"})));
  EXPECT_TRUE(recorder_.wait_for(is(ChangeKind::Create, ChangeDetail::File, {root_ / "arriving.txt"})));
}

TEST_F(ChangeWatcherTest, FilesOfANewFolderAreSeenEvenWhenWrittenBeforeItsWatch) {
  // Written in one go, before the reader can have registered the new folders.
  write_file(root_ / "new/deeper/first.txt", "x");
  // The file can exist before inotify covers new/deeper, and then inotify has no event for it. It
  // is found only if the watcher also looks into folders it has just begun to watch.
  ASSERT_TRUE(recorder_.wait_for(is(ChangeKind::Create, ChangeDetail::File, {root_ / "new/deeper/first.txt"})));
  // And the new folder is watched from then on.
  write_file(root_ / "new/deeper/second.txt", "y");
  EXPECT_TRUE(recorder_.wait_for(is(ChangeKind::Create, ChangeDetail::File, {root_ / "new/deeper/second.txt"})));
}

TEST_F(ChangeWatcherTest, RenamedFolderKeepsReportingUnderItsNewName) {
  fs::create_directories(root_ / "old");
  settle();
  fs::rename(root_ / "old", root_ / "new");
  ASSERT_TRUE(recorder_.wait_for(is(ChangeKind::Modify, ChangeDetail::Name, {root_ / "old", root_ / "new"})));
  // An inotify watch follows the folder itself, not its path, so the watcher has to update the
  // path it keeps. With a stale one this file would be reported as old/x.txt.
  write_file(root_ / "new/x.txt", "x");
  EXPECT_TRUE(recorder_.wait_for(is(ChangeKind::Create, ChangeDetail::File, {root_ / "new/x.txt"})));
}

TEST_F(ChangeWatcherTest, FileCreatedAndDeletedWithinTheDebounceTimeIsNothing) {
  write_file(root_ / "brief.tmp", "x");
  fs::remove(root_ / "brief.tmp");
  // Serves as a marker: it is written after the brief file, so once its event is in and the pause
  // is over, an event for the brief file would have arrived too.
  write_file(root_ / "stays.txt", "x");
  ASSERT_TRUE(recorder_.wait_for(is(ChangeKind::Create, ChangeDetail::File, {root_ / "stays.txt"})));
  settle();
  for (const auto& event : recorder_.events()) EXPECT_NE(event.paths.front(), root_ / "brief.tmp");
}

TEST_F(ChangeWatcherTest, NestedRegistrationsShareFoldersAndUnwatchKeepsTheOther) {
  fs::create_directories(root_ / "sub/inner");
  fs::create_directories(root_ / "other");
  // Registers the root afresh, so that the count below does not depend on whether the events of
  // the new folders have been handled yet.
  ASSERT_TRUE(watcher_->unwatch(root_));
  ASSERT_TRUE(watcher_->watch(root_));
  ASSERT_TRUE(watcher_->watch(root_ / "sub"));
  ASSERT_TRUE(watcher_->watch(root_));  // again: still one registration
  // The four are root, sub, sub/inner and other. The two folders that belong to both registrations
  // count once.
  EXPECT_EQ(watcher_->watched_folder_count(), 4u);

  ASSERT_TRUE(watcher_->unwatch(root_));
  EXPECT_EQ(watcher_->watched_folder_count(), 2u);  // sub and sub/inner
  write_file(root_ / "other/no.txt", "x");
  write_file(root_ / "sub/inner/yes.txt", "x");
  ASSERT_TRUE(recorder_.wait_for(is(ChangeKind::Create, ChangeDetail::File, {root_ / "sub/inner/yes.txt"})));
  for (const auto& event : recorder_.events()) EXPECT_NE(event.paths.front(), root_ / "other/no.txt");

  EXPECT_FALSE(watcher_->unwatch(root_));  // no longer registered
}

// A registered folder that goes away and is made again, as a restore or a
// tool that rebuilds a folder does, is watched again from then on.
TEST_F(ChangeWatcherTest, ARegisteredFolderRemovedOrMovedAwayIsWatchedAgainOnceMadeAgain) {
  const std::vector<std::pair<std::string, std::function<void()>>> ways_to_go{
      {"removed", [&] { fs::remove_all(root_); }},
      {"moved away", [&] { fs::rename(root_, outside_); }},
  };
  for (const auto& [way, go] : ways_to_go) {
    SCOPED_TRACE(way);
    write_file(root_ / "sub/old.txt", "x");
    settle();
    // Both rounds wait for the same events, so those of the first would satisfy the second at
    // once. Settling beforehand keeps held events from arriving after the list was emptied.
    recorder_.clear();
    go();
    ASSERT_TRUE(recorder_.wait_for(is(ChangeKind::Remove, ChangeDetail::Folder, {root_})));
    // A folder moved away is no longer this registration's: its changes are
    // not reported under the old path.
    if (fs::exists(outside_)) write_file(outside_ / "sub/elsewhere.txt", "x");

    // Brings back root and sub along with the file. early.txt may be older than the new watches,
    // while late.txt below shows that they are in place.
    write_file(root_ / "sub/early.txt", "x");
    ASSERT_TRUE(recorder_.wait_for(is(ChangeKind::Create, ChangeDetail::Folder, {root_})));
    EXPECT_TRUE(recorder_.wait_for(is(ChangeKind::Create, ChangeDetail::File, {root_ / "sub/early.txt"})));
    write_file(root_ / "sub/late.txt", "x");
    EXPECT_TRUE(recorder_.wait_for(is(ChangeKind::Create, ChangeDetail::File, {root_ / "sub/late.txt"})));
    EXPECT_EQ(watcher_->watched_folder_count(), 2u);
    for (const auto& event : recorder_.events()) EXPECT_NE(event.paths.front(), root_ / "sub/elsewhere.txt");
    fs::remove_all(outside_);
  }
}

TEST_F(ChangeWatcherTest, WatchingAMissingFolderFailsAndRegistersNothing) {
  EXPECT_FALSE(watcher_->watch(dir_ / "missing"));
  // The one folder is the root registered in SetUp().
  EXPECT_EQ(watcher_->watched_folder_count(), 1u);
}

}  // namespace
}  // namespace tolvaren::platform
