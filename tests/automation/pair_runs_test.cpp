// The owner of the pairs' runs over a fake watcher and a fake clock: the
// hand-back of every writer, and how what is watched follows the pairs table.
#include "automation/pair_runs.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <set>
#include <thread>

#include "test_support/db_fixture.h"
#include "test_support/log_capture.h"

namespace tolvaren::automation {
namespace {

using namespace std::chrono_literals;

// Time passes only when the owner waits; a test looks in on the window from
// inside the wait.
class FakeClock final : public RunsClock {
 public:
  void sleep_for(std::chrono::milliseconds duration) const override {
    // Called before the lock is taken. The callback locks the watcher's mutex, and the watcher
    // reads this clock while holding that mutex, so calling it under `mutex_` would take the two
    // locks in opposite orders and could deadlock.
    if (inside_window) inside_window();
    std::lock_guard lock(mutex_);
    now_ += duration;
    // Lets a test tell whether the writer's own thread did the waiting or a thread of the task
    // runtime.
    slept_on_ = std::this_thread::get_id();
  }
  std::chrono::milliseconds now() const {
    std::lock_guard lock(mutex_);
    return now_;
  }
  // The thread that waited last, if any did.
  std::optional<std::thread::id> slept_on() const {
    std::lock_guard lock(mutex_);
    return slept_on_;
  }
  std::function<void()> inside_window;

 private:
  // Needed because a background task may wait on the clock while the test thread reads it.
  mutable std::mutex mutex_;
  mutable std::chrono::milliseconds now_{0};
  mutable std::optional<std::thread::id> slept_on_;
};

// The watcher's side of the hand-back in miniature: a change starts a run
// unless the pair is held or the path is as a remembered write left it.
class FakeWatcher final : public PairWatcher {
 public:
  explicit FakeWatcher(const FakeClock& clock) : clock_(clock) {}

  Result<void, std::string> watch_path(const std::string& pair_id, const std::string& local_path) override {
    std::lock_guard lock(mutex_);
    // Recorded before the outcome is known, so a refused watch also counts as an attempt.
    calls.push_back("watch " + pair_id + " " + local_path);
    if (local_path.starts_with("/missing")) return fail("Path (or parent) does not exist: " + local_path);
    return {};
  }
  Result<void, std::string> unwatch_path(const std::string& pair_id, const std::string& local_path) override {
    std::lock_guard lock(mutex_);
    calls.push_back("unwatch " + pair_id + " " + local_path);
    return {};
  }
  void suppress_pair(const std::string& pair_id) override {
    std::lock_guard lock(mutex_);
    // A count and not a flag: two writes of one pair may overlap, and the pair stays held until
    // both have released it.
    ++held_[pair_id];
  }
  void unsuppress_pair(const std::string& pair_id) override {
    std::lock_guard lock(mutex_);
    // Only the release that brings the count to 0 is a hand-back. With two holds, the first
    // release goes from 2 to 1 and leaves the instant alone.
    if (--held_[pair_id] == 0) {
      handed_back_at = clock_.now();
      handed_back.notify_all();
    }
  }
  void remember_batch_writes(const std::string& pair_id, const std::vector<db::SyncOperation>& operations) override {
    std::lock_guard lock(mutex_);
    for (const auto& operation : operations) remembered_[pair_id].insert(operation.target_path);
  }
  void schedule_debounce(const std::string& pair_id, std::optional<std::string> path) override {
    std::lock_guard lock(mutex_);
    calls.push_back("schedule " + pair_id + " " + path.value_or("(whole pair)"));
  }
  std::map<std::string, std::uint64_t> debounce_countdowns() const override { return {}; }
  void stop() override {}

  bool change_starts_run(const std::string& pair_id, const std::string& path) {
    std::lock_guard lock(mutex_);
    // Both conditions must hold: no write has the pair, and the path is not one that was
    // remembered. Remembered paths are never dropped in this fake, so a test can look at them at
    // any later time.
    return held_[pair_id] == 0 && !remembered_[pair_id].contains(path);
  }
  std::set<std::string> remembered(const std::string& pair_id) {
    std::lock_guard lock(mutex_);
    return remembered_[pair_id];
  }
  // The instant of the last hand-back, once the pair is no longer held.
  std::optional<std::chrono::milliseconds> wait_handed_back(const std::string& pair_id) {
    std::unique_lock lock(mutex_);
    // The 5 s are real time and just keep a lost hand-back from hanging the test. If the pair is
    // already free, the wait returns at once with the last instant, which is -1 ms if nothing was
    // ever handed back.
    if (!handed_back.wait_for(lock, 5s, [&] { return held_[pair_id] == 0; })) return std::nullopt;
    return handed_back_at;
  }
  std::vector<std::string> take_calls() {
    std::lock_guard lock(mutex_);
    // Empties the list as it returns it, so a test sees the calls made since it last looked.
    return std::exchange(calls, {});
  }

  std::vector<std::string> calls;  // guarded by mutex_

 private:
  const FakeClock& clock_;
  std::mutex mutex_;
  std::condition_variable handed_back;
  std::map<std::string, int> held_;
  std::map<std::string, std::set<std::string>> remembered_;
  std::chrono::milliseconds handed_back_at{-1};
};

db::SyncOperation download(const std::string& path) {
  db::SyncOperation operation;
  operation.operation_type = db::StoredChoice<db::OperationType>("create");
  operation.direction = db::StoredChoice<db::OperationDirection>("to_local");
  operation.status = db::StoredChoice<db::OperationStatus>("completed");
  operation.source_path = operation.target_path = path;
  return operation;
}

struct Runs {
  Runs() {
    runs = std::make_shared<PairRuns>(
        PairRunsParts{.db = store.pool(), .watcher = watcher, .tasks = tasks, .clock = clock});
  }
  // Stopping comes before the members are destroyed, so the store, the watcher and the task
  // runtime still exist while the runs shut down.
  ~Runs() { runs->stop(); }

  testing::TestDb store;
  // The order of the members matters: the watcher's initializer dereferences the clock, so the
  // clock must be declared first. The runs are built in the constructor's body, when all of their
  // parts exist.
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<FakeWatcher> watcher = std::make_shared<FakeWatcher>(*clock);
  runtime::TaskRuntime tasks{2};
  std::shared_ptr<PairRuns> runs;
};

enum class Outcome {
  Wrote,       // the writer wrote and says what
  NotStarted,  // the writer was refused before it wrote (the pair applying, the runtime ending)
};

TEST(PairRunsHandBack, EachWriterHandsThePairBackAsItsRowSays) {
  // One row for each writer and outcome. An apply command that wrote, for example, is handed back
  // after 3000 ms with its own thread waiting; an undo takes as long but waits on another thread;
  // a watcher run is handed back at once. A writer that never started has nothing to settle and is
  // handed back at 0 ms.
  struct Case {
    Writer writer;
    Outcome outcome;
    bool remembered;                   // the written path is dropped as ours afterwards
    std::chrono::milliseconds when;    // handed back this long after the writer finished
    bool writer_waits;                 // the writer's own thread waits for the hand-back
    bool change_in_window_starts_run;  // a change while the pair is still held
  };
  const std::vector<Case> cases{
      {Writer::ApplyCommand, Outcome::Wrote, true, 3000ms, true, false},
      {Writer::ApplyCommand, Outcome::NotStarted, false, 0ms, false, false},
      {Writer::WatcherRun, Outcome::Wrote, true, 0ms, false, false},
      {Writer::WatcherRun, Outcome::NotStarted, false, 0ms, false, false},
      {Writer::Undo, Outcome::Wrote, true, 3000ms, false, false},
      {Writer::Undo, Outcome::NotStarted, false, 0ms, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "writer " << static_cast<int>(c.writer) << ", outcome "
                                      << static_cast<int>(c.outcome));
    Runs r;
    std::optional<bool> started_in_window;
    // Runs inside the settling wait and asks whether a user's change would start a run at that
    // moment. It stays empty if there was no wait, which is told apart from the answer false.
    r.clock->inside_window = [&] { started_in_window = r.watcher->change_starts_run("p", "user.txt"); };
    {
      // The scope ends the write. In the rows that never started nobody calls `hand_back()`, so it
      // is the destructor that must release the pair.
      PairWrite write = r.runs->begin_write("p", c.writer);
      EXPECT_FALSE(r.watcher->change_starts_run("p", "user.txt")) << "held while it writes";
      if (c.outcome == Outcome::Wrote) {
        write.remember({download("written.txt")});
        write.hand_back();
      }
    }
    // For an undo the wait happens on another thread. Waiting here first makes sure that the
    // thread id and the window's answer are written before they are read below.
    const auto handed_back = r.watcher->wait_handed_back("p");
    ASSERT_TRUE(handed_back);
    // The fake clock starts at 0 for each row and moves only by waits, so the instant of the
    // hand-back is also its delay.
    EXPECT_EQ(*handed_back, c.when);
    const auto slept_on = r.clock->slept_on();
    EXPECT_EQ(slept_on.has_value(), c.when > 0ms);
    if (slept_on) {
      EXPECT_EQ(*slept_on == std::this_thread::get_id(), c.writer_waits);
    }
    EXPECT_EQ(started_in_window.has_value(), c.when > 0ms) << "a window only where the writer settles";
    if (started_in_window) {
      EXPECT_EQ(*started_in_window, c.change_in_window_starts_run);
    }
    EXPECT_EQ(r.watcher->remembered("p").contains("written.txt"), c.remembered);
    // The path we wrote must not start a run when the watcher reports it, or a sync would set off
    // the next one. A writer that wrote nothing leaves no such path behind.
    EXPECT_EQ(r.watcher->change_starts_run("p", "written.txt"), !c.remembered);
    EXPECT_TRUE(r.watcher->change_starts_run("p", "user.txt")) << "the user's own changes are seen again";
  }
}

TEST(PairRunsHandBack, TwoWritesOfOnePairHoldItUntilBothAreHandedBack) {
  Runs r;
  // Watcher runs are used because they are handed back without a settling wait, so the effect of a
  // call can be checked right after it.
  PairWrite first = r.runs->begin_write("p", Writer::WatcherRun);
  {
    PairWrite second = r.runs->begin_write("p", Writer::WatcherRun);
    second.hand_back();
    // The second call and the destructor after it must do nothing. The count goes from 2 to 1
    // here; another decrement would free the pair while `first` still holds it.
    second.hand_back();  // once only
  }
  EXPECT_FALSE(r.watcher->change_starts_run("p", "user.txt"));
  // The hold moves with the object, so the hand-back through `moved` releases what `first` began
  // and brings the count to 0.
  PairWrite moved = std::move(first);
  moved.hand_back();
  EXPECT_TRUE(r.watcher->change_starts_run("p", "user.txt"));
}

TEST(PairRunsHandBack, AChangeThatFoundThePairApplyingWaitsForItsNextTimer) {
  Runs r;
  r.runs->run_later("p", "docs/a.txt");
  // The changed path is kept and the watcher gets a timer to set, with no run started directly.
  EXPECT_EQ(r.watcher->take_calls(), std::vector<std::string>{"schedule p docs/a.txt"});
}

class StoredPairs : public ::testing::Test {
 protected:
  // Writes to the database alone and tells the runs nothing, so to them the pair looks like the
  // work of another process until `check_stored_pairs()` reads the table.
  db::SyncPair add(const std::string& local_path, bool active = true) {
    auto pair = r.store.add_pair(account.id, local_path, "r:" + local_path);
    if (!active) set_active(pair.id, false);
    return pair;
  }
  void set_active(const std::string& pair_id, bool active) {
    db::SyncPairUpdate update;
    update.is_active = active;
    ASSERT_TRUE(db::update_sync_pair(r.store.db(), pair_id, update));
  }

  Runs r;
  // Declared after `r`, because its initializer adds the account to the store inside it.
  db::Account account = r.store.add_account();
};

TEST_F(StoredPairs, WhatIsWatchedFollowsTheTableAsAnotherProcessChangesIt) {
  const auto one = add("/data/one");
  const auto off = add("/data/off", false);
  // The result says whether the table differed from what was known. The inactive pair is read as
  // well but leads to no watch call.
  EXPECT_TRUE(r.runs->check_stored_pairs());
  EXPECT_EQ(r.watcher->take_calls(), std::vector<std::string>{"watch " + one.id + " /data/one"});
  EXPECT_FALSE(r.runs->check_stored_pairs()) << "nothing changed";
  EXPECT_TRUE(r.watcher->take_calls().empty());

  set_active(off.id, true);
  db::SyncPairUpdate moved;
  moved.local_path = "/data/one-moved";
  ASSERT_TRUE(db::update_sync_pair(r.store.db(), one.id, moved));
  EXPECT_TRUE(r.runs->check_stored_pairs());
  auto calls = r.watcher->take_calls();
  // Compared as sets, since the order in which different pairs are handled is not part of what is
  // promised. A moved folder shows up as an unwatch of the old path and a watch of the new one.
  EXPECT_EQ(std::set<std::string>(calls.begin(), calls.end()),
            (std::set<std::string>{"unwatch " + one.id + " /data/one", "watch " + off.id + " /data/off",
                                   "watch " + one.id + " /data/one-moved"}));

  ASSERT_TRUE(db::delete_sync_pair(r.store.db(), one.id));
  set_active(off.id, false);
  EXPECT_TRUE(r.runs->check_stored_pairs());
  calls = r.watcher->take_calls();
  EXPECT_EQ(std::set<std::string>(calls.begin(), calls.end()),
            (std::set<std::string>{"unwatch " + off.id + " /data/off", "unwatch " + one.id + " /data/one-moved"}));
}

TEST_F(StoredPairs, APairThatCannotBeWatchedIsLoggedOnceNotAtEveryCheck) {
  const auto broken = add("/missing/folder");
  testing::LogCapture log;
  EXPECT_TRUE(r.runs->check_stored_pairs());
  // The failed pair counts as handled after the first check. The second one finds the same row,
  // reports no change and does not try again, as the single recorded call below confirms.
  EXPECT_FALSE(r.runs->check_stored_pairs());
  EXPECT_EQ(log.count("Failed to watch pair " + broken.id + ": Path (or parent) does not exist: /missing/folder"), 1u);
  EXPECT_EQ(r.watcher->take_calls().size(), 1u);
}

TEST_F(StoredPairs, ThisProcessOwnEditsAreNotTakenForAnotherProcessChanges) {
  const auto pair = add("/data/one");
  // Watching through the runs also updates what they know of the table, so the next check finds no
  // difference. The same holds for the unwatch after the row is deleted.
  ASSERT_TRUE(r.runs->watch_pair(pair.id, pair.local_path));
  EXPECT_FALSE(r.runs->check_stored_pairs());
  ASSERT_TRUE(db::delete_sync_pair(r.store.db(), pair.id));
  ASSERT_TRUE(r.runs->unwatch_pair(pair.id, pair.local_path));
  EXPECT_FALSE(r.runs->check_stored_pairs());
  // Exactly the two direct calls: the checks in between added no second watch or unwatch.
  EXPECT_EQ(r.watcher->take_calls(),
            (std::vector<std::string>{"watch " + pair.id + " /data/one", "unwatch " + pair.id + " /data/one"}));
}

}  // namespace
}  // namespace tolvaren::automation
