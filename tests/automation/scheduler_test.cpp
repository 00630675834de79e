// The periodic scheduler over a real rclone: when it starts runs, what it
// records, what wakes it, and the passes it skips.
#include "automation/scheduler.h"

#include <gtest/gtest.h>

#include "auto_sync_app.h"
#include "db/activity_log.h"
#include "db/settings.h"
#include "telemetry/logger.h"
#include "test_support/db_fixture.h"
#include "test_support/log_capture.h"

namespace tolvaren::automation {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using Clock = std::chrono::steady_clock;

// Passes every 200 ms, so a pair planned again before its interval shows at once.
constexpr SchedulerTimings kQuick{
    .start_delay = 100ms, .settle = 20ms, .idle_wait = 300ms, .pass_wait = 200ms, .busy_wait = 100ms};

// Tests that change the interval under a running scheduler follow this with
// announce_pair_change(), which wakes the loop.
void set_interval(AutoSyncApp& app, std::int64_t seconds) {
  db::SyncPairUpdate update;
  update.sync_interval_seconds = seconds;
  app.update_pair(update);
}

// Counting this line is how the tests count runs begun. It is logged too for a run that finds no
// changes or is stopped by the deletion guard, so it says nothing of the outcome.
std::string triggered(const AutoSyncApp& app) {
  return "Scheduler triggering periodic auto-sync for pair_id: " + app.pair_id();
}

// The constructor sets the pair's interval but starts nothing, so a test can first put files,
// settings and its log capture in place and have even the first pass see them.
struct ScheduledApp {
  explicit ScheduledApp(std::int64_t interval, SchedulerTimings chosen = kQuick) : timings(chosen) {
    set_interval(app, interval);
  }
  void start() {
    scheduler = std::make_unique<PeriodicScheduler>(app.services(), app.context().tasks, timings);
    app.context().states.manage(scheduler->state());
  }
  // A command that changed a pair announces it so.
  void announce_pair_change() {
    (void)app.client().app().emit_event(app_events::AppEvent::ActivityChanged, Json{{"source", "sync_pair_update"}});
  }

  // Members are destroyed in reverse order, and the scheduler is built from this app's services
  // and tasks, so the app has to be declared before it.
  AutoSyncApp app;
  SchedulerTimings timings;
  std::unique_ptr<PeriodicScheduler> scheduler;  // stopped before the app goes
};

TEST(PeriodicScheduler, StartsAfterItsDelayAndBringsARemoteOnlyFileDownThenWaitsTheInterval) {
  SchedulerTimings timings = kQuick;
  // Ten times the quick delay, long enough for the lower bound below to mean something.
  timings.start_delay = 1s;
  ScheduledApp s(3600, timings);
  s.app.write_remote("remote.txt", "from the cloud");
  LogCapture logs;
  const auto started = Clock::now();
  s.start();

  ASSERT_TRUE(eventually([&] { return logs.contains("Starting background sync scheduler..."); }));
  // The clock was read before start(), so a slow machine can only lengthen the measured time and
  // not make the check fail.
  EXPECT_GE(Clock::now() - started, 1s);
  ASSERT_TRUE(s.app.client().wait_for_event("sync:complete"));
  EXPECT_EQ(s.app.read_local("remote.txt"), "from the cloud");
  EXPECT_EQ(s.app.client().events_named("sync:complete").front()["action"], "downloaded");
  ASSERT_TRUE(eventually([&] { return s.scheduler->state()->last_periodic_sync(s.app.pair_id()).has_value(); }));
  // The countdown is the interval less the time since the recorded attempt. The ten seconds of
  // slack allow for a slow machine between the record and this reading.
  const auto countdown = s.scheduler->state()->seconds_until_due(s.app.pair_id(), 3600, Clock::now());
  EXPECT_GE(countdown, 3590);
  EXPECT_LE(countdown, 3600);

  // About five passes of 200 ms, so a pair wrongly planned on every pass would be counted several
  // times.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(logs.count(triggered(s.app)), 1u) << "not due again before its interval";
  EXPECT_EQ(s.app.client().events_named("sync:start").size(), 1u);
}

TEST(PeriodicScheduler, APairWithNothingToChangeIsPlannedOncePerIntervalWhateverWakesTheLoop) {
  ScheduledApp s(3600);
  LogCapture logs;
  s.start();
  ASSERT_TRUE(eventually([&] { return logs.contains("Periodic auto-sync: no changes detected"); }));

  // Two different events wake the loop here, on top of the timed passes. The pair still has nearly
  // all of its 3600 s left, so none of those passes may plan it.
  s.announce_pair_change();
  (void)s.app.client().app().emit_event(app_events::AppEvent::SettingsChanged, Json{{"key", "x"}, {"value", "y"}});
  std::this_thread::sleep_for(1s);

  EXPECT_EQ(logs.count(triggered(s.app)), 1u);
  EXPECT_EQ(logs.count("Periodic auto-sync: no changes detected"), 1u);
}

TEST(PeriodicScheduler, ARunStoppedByTheDeletionGuardIsNotPlannedAgainWithinItsInterval) {
  ScheduledApp s(3600);
  trip_deletion_guard(s.app);
  LogCapture logs;
  s.start();
  const std::string blocked = "Periodic auto-sync blocked by deletion guard for pair " + s.app.pair_id();
  ASSERT_TRUE(eventually([&] { return logs.contains(blocked); }));
  // Some seven passes go by, which shows that a blocked run uses up the interval just as a
  // finished one does.
  std::this_thread::sleep_for(1500ms);

  EXPECT_EQ(logs.count(blocked), 1u);
  EXPECT_EQ(logs.count(triggered(s.app)), 1u);
  // One event in all: the blocked run reports itself once, and the later passes that leave the
  // pair alone emit nothing of this name.
  const auto changed = s.app.client().events_named("activity:changed");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed.front(), (Json{{"source", "auto_sync_blocked"}}));
  // The guard acts on the plan, before any operation is applied, so no start is announced.
  EXPECT_TRUE(s.app.client().events_named("sync:start").empty());
  EXPECT_EQ(s.app.remote_tree().size(), 3u);
}

// The scheduler's "Scheduler sleeping for" lines, one per pass, are debug records.
struct SchedulerDebugLines {
  // The destructor runs even when a failed ASSERT leaves the test early, so later tests are back
  // at the info level.
  SchedulerDebugLines() { telemetry::set_level_filter("info,tolvaren_lib::sync_engine::scheduler=debug"); }
  ~SchedulerDebugLines() { telemetry::set_level_filter("info"); }
};

TEST(PeriodicScheduler, ItsOwnRunsOutcomeEventsDoNotWakeItWhileAPairChangeDoes) {
  SchedulerTimings timings = kQuick;
  // With a minute between timed passes, a second sleeping line within this test can only come from
  // an event that woke the loop.
  timings.pass_wait = 60s;
  ScheduledApp s(3600, timings);
  trip_deletion_guard(s.app);
  SchedulerDebugLines debug_lines;
  LogCapture logs;
  s.start();
  ASSERT_TRUE(eventually([&] { return s.scheduler->state()->last_periodic_sync(s.app.pair_id()).has_value(); }));
  ASSERT_TRUE(s.app.client().wait_for_event("activity:changed"));
  // The run's event has already arrived, so this gives the loop time to react to it wrongly.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(logs.count("Scheduler sleeping for"), 1u) << "the blocked run's event began no pass";

  s.announce_pair_change();
  // Five seconds is far below the 60 s wait, so the second pass is the work of the announcement.
  ASSERT_TRUE(eventually([&] { return logs.count("Scheduler sleeping for") == 2; }, 5s));
}

TEST(PeriodicScheduler, AnIntervalChangeIsLoggedAndMakesThePairDueAtOnce) {
  ScheduledApp s(3600);
  LogCapture logs;
  s.start();
  ASSERT_TRUE(eventually([&] { return logs.count(triggered(s.app)) == 1; }));
  // The trigger line shows only that the run began. The interval must change after the first
  // attempt is recorded, or the pair would be due simply for having no entry.
  ASSERT_TRUE(eventually([&] { return s.scheduler->state()->last_periodic_sync(s.app.pair_id()).has_value(); }));

  // The shorter interval alone would not make the pair due: it was tried moments ago, so about
  // 1800 s would remain. A second run therefore shows that the timer was reset.
  set_interval(s.app, 1800);
  s.announce_pair_change();

  ASSERT_TRUE(eventually([&] { return logs.count(triggered(s.app)) == 2; }, 10s));
  EXPECT_EQ(logs.count("Scheduler detected interval change for pair " + s.app.pair_id() +
                       " (3600s → 1800s), resetting timer"),
            1u);
  ASSERT_TRUE(eventually([&] { return logs.count("Periodic auto-sync: no changes detected") == 2; }));
  // Near 1800 again, so the second run was recorded and the countdown starts over from it with the
  // new interval.
  EXPECT_GE(s.scheduler->state()->seconds_until_due(s.app.pair_id(), 1800, Clock::now()), 1790);
}

TEST(PeriodicScheduler, WhileTheAppIsPausedEachRunLogsItsFailureAndEmitsNothing) {
  ScheduledApp s(3600);
  ASSERT_EQ(s.app.client().invoke("sync_pause_all"), OrderedJson(nullptr));
  s.app.write_remote("remote.txt", "from the cloud");
  // Counted after the pause command, so that events of the command itself are not taken for the
  // scheduler's.
  const std::size_t before = s.app.client().events().size();
  LogCapture logs;
  s.start();

  const std::string failed = "Periodic auto-sync failed for pair " + s.app.pair_id() + ": Sync is paused";
  ASSERT_TRUE(eventually([&] { return logs.contains(failed); }));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(s.app.client().events().size(), before);
  EXPECT_FALSE(std::filesystem::exists(s.app.local_file("remote.txt")));
}

TEST(PeriodicScheduler, OnAMeteredConnectionNoPassStartsARunAndThePauseIsRecordedOnce) {
  ScheduledApp s(3600);
  // Setting and connection are both in place before the start, so no early pass can slip through
  // unmetered.
  s.app.set_setting("pauseOnMeteredConnection", "true");
  s.app.set_metered(true);
  LogCapture logs;
  s.start();
  ASSERT_TRUE(eventually([&] { return logs.contains("Starting background sync scheduler..."); }));
  std::this_thread::sleep_for(1s);

  EXPECT_FALSE(logs.contains(triggered(s.app)));
  auto entries = db::query_activity_events(s.app.db(), db::ActivityQuery{.limit = 100});
  ASSERT_TRUE(entries);
  // Several passes have met the metered connection by now, yet the activity log holds a single
  // entry for it.
  EXPECT_EQ(std::count_if(entries->begin(), entries->end(),
                          [](const auto& e) { return e.title == "Auto-sync paused on metered connection"; }),
            1);

  s.app.set_metered(false);
  // The pair runs within seconds and not after 3600, so the passes held back by the metered
  // connection did not count as attempts.
  ASSERT_TRUE(eventually([&] { return logs.contains(triggered(s.app)); }, 5s));
}

TEST(PeriodicScheduler, APairOfAPausedAccountIsSkippedOncePerInterval) {
  ScheduledApp s(3600);
  ASSERT_TRUE(db::set_account_status(s.app.db(), s.app.account().id, "paused"));
  LogCapture logs;
  s.start();
  const std::string skipped = "Periodic auto-sync skipped for pair " + s.app.pair_id() + ": account is paused";
  ASSERT_TRUE(eventually([&] { return logs.contains(skipped); }));
  std::this_thread::sleep_for(1s);
  // A skip uses up the interval: if it did not, the 200 ms passes would have logged it about five
  // times in this second.
  EXPECT_EQ(logs.count(skipped), 1u);
  EXPECT_TRUE(s.app.all_operations().empty());
}

TEST(PeriodicScheduler, ADueMomentAPairIsApplyingItIsLeftForALaterPass) {
  ScheduledApp s(3600);
  s.app.write_remote("remote.txt", "from the cloud");
  LogCapture logs;
  {
    // Holding the pair's guard stands in for another run applying it. Both objects are released at
    // the end of this block, the guard first.
    auto engine = s.app.shared_orchestrator().read();
    auto guard = engine->try_begin_pair_sync(s.app.pair_id());
    ASSERT_TRUE(guard);
    s.start();
    ASSERT_TRUE(eventually([&] { return logs.contains("Starting background sync scheduler..."); }));
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(logs.contains(triggered(s.app)));
  }
  // The passes that found the pair busy left it due, so the run follows soon after the guard is
  // released and not an interval later.
  ASSERT_TRUE(s.app.client().wait_for_event("sync:complete"));
  EXPECT_EQ(s.app.read_local("remote.txt"), "from the cloud");
}

TEST(PeriodicScheduler, APlanThatFailedWhileRcloneWasDownIsTriedAgainAtTheNextPass) {
  ScheduledApp s(3600);
  s.app.write_remote("remote.txt", "from the cloud");
  ASSERT_TRUE(s.app.sidecar().write()->stop());
  LogCapture logs;
  s.start();
  ASSERT_TRUE(eventually([&] { return logs.count(triggered(s.app)) >= 1; }, 10s));
  std::this_thread::sleep_for(500ms);  // a few passes with rclone still down
  ASSERT_TRUE(s.app.sidecar().write()->ensure_running());
  // Twenty seconds against an interval of 3600: a plan that failed for want of rclone must leave
  // the pair due, unlike a blocked or skipped run.
  ASSERT_TRUE(s.app.client().wait_for_event("sync:complete", 1, 20s))
      << "the pair waited its whole interval after a plan rclone could not answer";
  EXPECT_EQ(s.app.read_local("remote.txt"), "from the cloud");
}

TEST(PeriodicScheduler, DeactivatingAPairStopsItsRunsAndDropsItsRecord) {
  // A one-second interval keeps the pair coming due, so that runs going on after the deactivation
  // would show quickly.
  ScheduledApp s(1);
  LogCapture logs;
  s.start();
  ASSERT_TRUE(eventually([&] { return s.scheduler->state()->last_periodic_sync(s.app.pair_id()).has_value(); }));

  db::SyncPairUpdate off;
  off.is_active = false;
  s.app.update_pair(off);
  s.announce_pair_change();
  ASSERT_TRUE(eventually([&] { return !s.scheduler->state()->last_periodic_sync(s.app.pair_id()).has_value(); }));
  // Read once the record is gone, which shows that the scheduler has taken in the deactivation.
  const std::size_t runs = logs.count(triggered(s.app));
  // Longer than the one-second interval, so a pair still scheduled would have been triggered
  // again.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(logs.count(triggered(s.app)), runs);
}

TEST(GlobalSyncInterval, ReadsTheMillisecondSettingFirstThenTheSecondsThenDefaults) {
  struct Case {
    std::optional<std::string> remote_check_ms;
    std::optional<std::string> interval_secs;
    std::int64_t expected;
  };
  // Milliseconds become whole seconds, rounded down: 90000 gives 90 and wins over the 5, and 1999
  // gives 1. A value under a second, such as 999, is passed over for the seconds setting. Text,
  // zero and negative seconds end at the default of 300.
  const Case cases[] = {
      {"999", "120", 120}, {"90000", "5", 90},       {std::nullopt, std::nullopt, 300}, {"soon", "often", 300},
      {"1000", "120", 1},  {std::nullopt, "0", 300}, {std::nullopt, "-5", 300},         {"1999", std::nullopt, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.remote_check_ms.value_or("-") + " / " + c.interval_secs.value_or("-"));
    // A new store for each case, so a setting left out is really absent and not left over from the
    // case before.
    testing::TestDb store;
    if (c.remote_check_ms) {
      ASSERT_TRUE(db::set_setting(store.db(), "remoteCheckIntervalMs", *c.remote_check_ms));
    }
    if (c.interval_secs) {
      ASSERT_TRUE(db::set_setting(store.db(), "syncIntervalSeconds", *c.interval_secs));
    }
    EXPECT_EQ(global_sync_interval(store.db()), c.expected);
  }
}

TEST(SyncSchedulerState, CountsDownFromTheLastAttemptAndAFutureEntryCountsAsJustMade) {
  SyncSchedulerState state;
  const auto now = Clock::now();
  EXPECT_EQ(state.seconds_until_due("p", 60, now), 0) << "no entry: due";
  // Attempted 20 s ago: 60 - 20 leaves 40, and with an interval of 20 nothing is left, so the pair
  // is due exactly at its interval.
  state.record("p", now - 20s);
  EXPECT_EQ(state.seconds_until_due("p", 60, now), 40);
  EXPECT_EQ(state.seconds_until_due("p", 20, now), 0);
  state.record("p", now + 5s);
  // An entry 5 s ahead gives the full 60 and not 65, so the countdown cannot exceed the interval.
  EXPECT_EQ(state.seconds_until_due("p", 60, now), 60);
  // Entries whose pair is not in the given list are dropped, so "p" goes although it was just
  // recorded.
  state.keep_only({"q"});
  EXPECT_FALSE(state.last_periodic_sync("p"));
}

}  // namespace
}  // namespace tolvaren::automation
