// The watchdog against a real rclone supervised by the application's manager.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "db/activity_log.h"
#include "sidecar/http_transport.h"
#include "sidecar/rclone_binary.h"
#include "telemetry/debug_log.h"
#include "test_support/command_app.h"
#include "test_support/log_capture.h"
#include "test_support/scoped_env.h"
#include "watchdog/monitor.h"

namespace tolvaren::watchdog {
namespace {

using namespace std::chrono_literals;

// Returns as soon as the condition holds, so a generous limit costs time only when a test fails.
// After a pause the condition is tried once more before the deadline ends the wait.
template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Checks that fall due only when a test asks for them.
WatchdogTimings quick(std::chrono::milliseconds memory_period = 1h) {
  // The short poll interval lets a memory restart notice the end of a sync within about 50 ms.
  // Tests that need repeated memory checks pass a shorter period.
  return {.first_wait = 50ms, .memory_period = memory_period, .log_period = 1h, .sync_poll_interval = 50ms};
}

// Each test starts its own watchdog as a local variable, so it is destroyed before the fixture's
// app, whose objects it borrows. The tests watch it through the captured log, the process id and
// the timers.
class WatchdogTest : public ::testing::Test {
 protected:
  // Without a client of its own a test gets the app's. Empty deleters keep the shared pointers
  // from freeing objects that belong to the app.
  WatchdogContext context(std::shared_ptr<sidecar::RcClient> rc = nullptr) {
    return {.sidecar = std::shared_ptr<SharedSidecar>(&app_.sidecar(), [](SharedSidecar*) {}),
            .rc_client = rc ? rc : std::shared_ptr<sidecar::RcClient>(&app_.app_rc(), [](sidecar::RcClient*) {}),
            .db = app_.store().pool(),
            .memory_limit_mb = kDefaultMemoryLimitMb,
            .active_pairs = app_.shared_orchestrator().read()->active_pairs(),
            .app = std::shared_ptr<app_events::AppHandle>(&app_.app(), [](app_events::AppHandle*) {})};
  }
  // The timers are the fixture's, so a test can read the stamps the watchdog sets, and a second
  // watchdog in the same test goes on with the same ones.
  std::unique_ptr<Watchdog> start(WatchdogTimings timings = quick(), std::shared_ptr<sidecar::RcClient> rc = nullptr) {
    return std::make_unique<Watchdog>(context(std::move(rc)), timers_, timings);
  }

  std::optional<std::uint32_t> pid() { return app_.sidecar().read()->pid(); }
  // Asks for the process id first, so no request is sent while there is no process.
  bool answers() { return pid() && app_.app_rc().noop().has_value(); }
  std::size_t count(const std::string& text) const { return logs_.count(text); }

  // Declared before the app, so it captures from before the app is built and is destroyed after
  // it.
  testing::LogCapture logs_;
  testing::CommandApp app_;
  std::shared_ptr<WatchdogTimers> timers_ = std::make_shared<WatchdogTimers>();
};

TEST_F(WatchdogTest, KilledRcloneIsRestartedAtTheNextHealthCheck) {
  app_.set_setting("watchdogHealthIntervalSecs", "5");
  auto watchdog = start();
  ASSERT_TRUE(wait_until([&] { return answers(); }));
  const auto first = *pid();

  ::kill(static_cast<pid_t>(first), SIGKILL);
  const auto killed = std::chrono::steady_clock::now();
  // The limit here is wide; the line after it measures the real delay.
  ASSERT_TRUE(
      wait_until([&] { return logs_.contains("rclone process has died (always-on mode); restarting now"); }, 10s));
  EXPECT_LE(std::chrono::steady_clock::now() - killed, 6s);  // one 5 s interval, and slack for a loaded machine
  ASSERT_TRUE(wait_until([&] { return answers(); }));
  // A different process id proves a new process, since the old one could not have come back.
  EXPECT_NE(*pid(), first);
  EXPECT_EQ(count("Failed to start rclone"), 0u);
}

// With an hour between health checks no scheduled check can explain the restart, so it has to come
// from noticing the end of the process itself.
TEST_F(WatchdogTest, KilledRcloneIsRestartedAtOnceWithNoHealthCheckDue) {
  app_.set_setting("watchdogHealthIntervalSecs", "3600");
  // In the first wait after the first start, and in the loop after it.
  for (const auto first_wait : {std::chrono::milliseconds(1h), std::chrono::milliseconds(50ms)}) {
    SCOPED_TRACE(first_wait.count());
    WatchdogTimings timings = quick();
    timings.first_wait = first_wait;
    auto watchdog = start(timings);
    ASSERT_TRUE(wait_until([&] { return answers(); }));
    std::this_thread::sleep_for(100ms);  // past a short first wait
    const auto first = *pid();
    // The log keeps the lines of the first round. Counting before the kill makes each round expect
    // exactly one more: from 0 to 1, then from 1 to 2.
    const std::size_t deaths = count("rclone process has died (always-on mode); restarting now");

    ::kill(static_cast<pid_t>(first), SIGKILL);
    // While no process runs, value_or gives the old id, so the gap between death and restart does
    // not count as a change.
    ASSERT_TRUE(wait_until([&] { return pid().value_or(first) != first && answers(); }, 10s));
    EXPECT_EQ(count("rclone process has died (always-on mode); restarting now"), deaths + 1);
    // A stop of our own is no death.
    watchdog.reset();
    // The watchdog is gone by now, so this restart is a deliberate one made by the test through
    // the manager.
    ASSERT_TRUE(app_.sidecar().write()->restart());
    // Gives a wrongly written line time to arrive before the count.
    std::this_thread::sleep_for(200ms);
    // One line for each kill and none for the deliberate restarts, including the one of the round
    // before.
    EXPECT_EQ(count("ended unexpectedly"), deaths + 1);
  }
}

// SIGSTOP freezes the process without ending it: its id stays valid while requests go unanswered.
// The watchdog must therefore judge by failed checks and not by the end of the process.
TEST_F(WatchdogTest, StoppedRcloneIsRestartedAfterThreeFailedChecks) {
  app_.set_setting("watchdogHealthIntervalSecs", "1");
  // A probe that gives up quickly, so three failed checks take seconds; it
  // follows the server to the new credentials of the restart.
  sidecar::RcChannel quick_channel = app_.sidecar().read()->channel();
  // Only this copy of the channel gets the quick transport; the app's own client keeps its time
  // limit. A failed check then costs half a second on top of the one-second interval.
  quick_channel.transport = sidecar::make_curl_transport({.total_timeout = 500ms});
  auto quick_probe = std::make_shared<sidecar::RcClient>(quick_channel);
  auto watchdog = start(quick(), quick_probe);
  ASSERT_TRUE(wait_until([&] { return answers(); }));
  const auto first = *pid();

  ::kill(static_cast<pid_t>(first), SIGSTOP);
  ASSERT_TRUE(wait_until(
      [&] { return logs_.contains("rclone failed 3 health checks in a row but its process is alive; restarting"); },
      60s));
  // The first and second failures are only logged as skipped; the third brings the restart, so the
  // line appears exactly twice.
  EXPECT_EQ(count("rclone health check failed but process handle is alive; skipping"), 2u);
  // The new process first: asking the stopped one would wait for the client's time limit.
  ASSERT_TRUE(wait_until([&] { return pid().value_or(first) != first && answers(); }));
  ::kill(static_cast<pid_t>(first), SIGCONT);  // in case it outlived the restart
}

// A failed start must not end the watchdog: it reports the failure once and leaves the next try to
// the health check.
TEST_F(WatchdogTest, FailedFirstStartIsLoggedAndTheHealthCheckStartsRcloneLater) {
  // An rclone that refuses to start while the flag file exists.
  const auto flag = app_.work_dir() / "refuse";
  // The temporary stream closes at the end of the statement, so the file exists before the script
  // can look for it.
  std::ofstream(flag).put('x');
  const auto script = app_.work_dir() / "flaky-rclone.sh";
  // The script exits with 1 while the flag exists. Otherwise exec replaces the shell with rclone
  // under the same process id, so that id belongs to rclone and not to a wrapper.
  std::ofstream(script) << "#!/bin/sh\n[ -e '" << flag.string() << "' ] && exit 1\nexec '"
                        << testing::test_rclone_program() << "' \"$@\"\n";
  // A newly written file has no execute permission, and without it every start would fail, flag or
  // not.
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  testing::ScopedEnv flaky(sidecar::kRclonePathVariable, script.string());
  app_.set_setting("watchdogHealthIntervalSecs", "1");

  auto watchdog = start();
  ASSERT_TRUE(wait_until([&] { return logs_.contains("Failed to start rclone: "); }));
  EXPECT_EQ(logs_.messages("tolvaren_lib").size(), 1u);
  // From here on the script starts rclone, so the next health check can succeed.
  std::filesystem::remove(flag);

  ASSERT_TRUE(wait_until([&] { return answers(); }));
  // At least one, because a check that ran before the flag was removed has failed and written the
  // line as well.
  EXPECT_GE(count("rclone is not running (always-on mode); restarting"), 1u);
}

// Here the retry has to come from the end of the 50 ms first wait, as the next health check is an
// hour away.
TEST_F(WatchdogTest, FailedFirstStartIsTriedAgainAtTheEndOfTheFirstWait) {
  // An rclone that refuses its first start only.
  const auto flag = app_.work_dir() / "refused-once";
  const auto script = app_.work_dir() / "slow-rclone.sh";
  // The first run finds no flag, creates it as an empty file and exits with 1. The second run
  // finds it and goes on to rclone.
  std::ofstream(script) << "#!/bin/sh\n[ -e '" << flag.string() << "' ] || { : > '" << flag.string()
                        << "'; exit 1; }\nexec '" << testing::test_rclone_program() << "' \"$@\"\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  testing::ScopedEnv flaky(sidecar::kRclonePathVariable, script.string());
  app_.set_setting("watchdogHealthIntervalSecs", "3600");

  auto watchdog = start();
  ASSERT_TRUE(wait_until([&] { return answers(); }, 20s)) << "no second start within the first health interval";
  // Exactly one failure: the second start was the one that worked.
  EXPECT_EQ(count("Failed to start rclone: "), 1u);
}

TEST_F(WatchdogTest, MemoryAboveTheLimitRestartsRcloneWithTheFigure) {
  app_.set_setting("rcloneMemoryLimitMB", "1");
  // Started by the test, so that the process id expected in the log is known before the watchdog
  // can replace the process.
  ASSERT_TRUE(app_.sidecar().write()->start());
  const auto first = *pid();
  auto watchdog = start();
  ASSERT_TRUE(wait_until([&] { return logs_.contains("rclone restarted after memory policy trigger: "); }));

  const auto lines = logs_.messages(std::string(kMonitorTarget));
  const std::string trigger = fmt::format("rclone memory policy triggered (pid {}): RSS ", first);
  // Checked with ASSERT because the lines are indexed below. Two lines also mean that no second
  // trigger followed the restart.
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_TRUE(lines[0].starts_with(trigger) && lines[0].ends_with(" MB exceeds limit 1 MB; restarting")) << lines[0];
  // Cuts the figure and the limit out of the first line: from "RSS 40 MB exceeds limit 1 MB;
  // restarting" it takes "RSS 40 MB exceeds limit 1 MB". The measured value differs from run to
  // run, so the second line can only be compared with the first.
  const std::string reason =
      lines[0].substr(lines[0].find("RSS "), lines[0].find("; restarting") - lines[0].find("RSS "));
  EXPECT_EQ(lines[1], "rclone restarted after memory policy trigger: " + reason);
  EXPECT_TRUE(answers());
  EXPECT_NE(*pid(), first);
}

TEST_F(WatchdogTest, MemoryRestartWaitsForTheRunningSync) {
  app_.set_setting("rcloneMemoryLimitMB", "1");
  ASSERT_TRUE(app_.sidecar().write()->start());
  const auto first = *pid();
  // Holding this guard marks the pair as syncing without any copy. The watchdog sees it through
  // the active pairs in its context.
  auto guard = app_.shared_orchestrator().read()->try_begin_pair_sync(app_.pair_id());
  ASSERT_TRUE(guard);

  auto watchdog = start();
  ASSERT_TRUE(wait_until([&] { return logs_.contains("Waiting up to 600s for the running sync to finish"); }));
  // At a poll every 50 ms the watchdog looks at the pair about 20 times in this second, and must
  // hold back each time.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(*pid(), first);
  EXPECT_TRUE(answers());
  EXPECT_FALSE(logs_.contains("rclone restarted after memory policy trigger"));

  // Releasing the guard ends the pretended sync, and only then may the restart follow.
  guard.reset();
  ASSERT_TRUE(wait_until([&] { return logs_.contains("rclone restarted after memory policy trigger: "); }));
  EXPECT_NE(*pid(), first);
}

TEST_F(WatchdogTest, MemoryRestartStopsWaitingAfterTheLongestWait) {
  app_.set_setting("rcloneMemoryLimitMb", "1");  // the second spelling counts too
  ASSERT_TRUE(app_.sidecar().write()->start());
  // Held until the end of the test, so only the time limit can let the restart through.
  auto guard = app_.shared_orchestrator().read()->try_begin_pair_sync(app_.pair_id());
  auto timings = quick();
  timings.longest_restart_wait = 1s;
  auto watchdog = start(timings);
  ASSERT_TRUE(wait_until([&] { return logs_.contains("rclone restarted after memory policy trigger: "); }));
  EXPECT_TRUE(logs_.contains("A sync still runs after 1s; restarting rclone anyway"));
}

TEST_F(WatchdogTest, LimitOfZeroOrLessMeansNoLimit) {
  // Both give no limit at all, not the fallback of 512 that was passed in.
  for (const char* limit : {"0", "-5"}) {
    SCOPED_TRACE(limit);
    app_.set_setting("rcloneMemoryLimitMB", limit);
    EXPECT_EQ(read_memory_limit_mb(app_.db(), 512), std::nullopt);
  }
  // A value that is no number is passed over and the second spelling is read, giving 800. Once
  // that one is empty too, the fallback of 512 applies.
  app_.set_setting("rcloneMemoryLimitMB", "x");
  app_.set_setting("rcloneMemoryLimitMb", "800");
  EXPECT_EQ(read_memory_limit_mb(app_.db(), 512), 800u);
  app_.set_setting("rcloneMemoryLimitMb", "");
  EXPECT_EQ(read_memory_limit_mb(app_.db(), 512), 512u);

  // Checked against a live rclone: nothing happens, but the check is stamped.
  app_.set_setting("rcloneMemoryLimitMB", "0");
  ASSERT_TRUE(app_.sidecar().write()->start());
  const auto created = timers_->last_memory_check();
  auto watchdog = start(quick(200ms));
  // The first wait ends after about 50 ms, so a stamp more than 300 ms after the start value
  // normally comes from a later, repeated check.
  ASSERT_TRUE(wait_until([&] { return timers_->last_memory_check() > created + 300ms; }));
  EXPECT_FALSE(logs_.contains("rclone memory policy triggered"));
}

TEST_F(WatchdogTest, ShorterHealthIntervalTakesEffectAtTheNextSettingsChange) {
  ASSERT_TRUE(app_.sidecar().write()->start());
  auto watchdog = start();
  // Both stamps exist from the start. Once the memory stamp is the later one, the first check has
  // run and the health stamp can be taken as the base.
  ASSERT_TRUE(wait_until([&] { return timers_->last_memory_check() > timers_->last_health_check(); }));
  const auto created = timers_->last_health_check();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(timers_->last_health_check(), created);  // still on the default 300 s

  // Storing the value is only half of the change; the event sent next tells the watchdog about it.
  app_.set_setting("watchdogHealthIntervalSecs", "1");
  (void)app_.app().emit_event(app_events::AppEvent::SettingsChanged, Json{{"key", "watchdogHealthIntervalSecs"}});
  // More than one interval has passed since the stamp: the check runs at once.
  ASSERT_TRUE(wait_until([&] { return timers_->last_health_check() > created; }, 2s));
  const auto first = timers_->last_health_check();
  // A second new stamp shows that the one-second interval goes on, and that the first was not a
  // single check caused by the event.
  ASSERT_TRUE(wait_until([&] { return timers_->last_health_check() > first; }, 3s));
}

// Fills `path` up to `bytes`.
void grow_to(const std::filesystem::path& path, std::uint64_t bytes) {
  // Opened for appending, which keeps the existing content and creates a missing file, so asking
  // for its size does not fail.
  std::ofstream out(path, std::ios::app | std::ios::binary);
  const std::string chunk(1 << 20, 'x');
  // The size is counted along, not read from the file again, because written data may still sit in
  // the stream's buffer. The end can lie up to one chunk of 1 MiB above the target.
  for (auto size = std::filesystem::file_size(path); size < bytes; size += chunk.size()) out << chunk;
}

TEST_F(WatchdogTest, LogTickRotatesTheDebugLogWhileFileLoggingIsOn) {
  const auto log = telemetry::debug_log_path().value();
  // Filled before the start, so the first log tick already finds the file at its limit.
  grow_to(log, kDebugLogLimitBytes);
  app_.set_setting("debugLogEnabled", "TRUE");  // set-up reads it in any letter case
  auto watchdog = start();
  ASSERT_TRUE(wait_until([&] { return logs_.contains("Rotated debug.log ("); }));
  EXPECT_LT(std::filesystem::file_size(log), kDebugLogLimitBytes);
}

TEST_F(WatchdogTest, LogTickPrunesTheActivityLogWithTheDebugLogOff) {
  const std::string detail(1 << 20, 'd');
  for (int i = 0; i < 56; ++i) {
    db::ActivityEvent event;
    event.id = std::to_string(i);
    // The index serves as the seconds, 00 to 55, so every event has its own time and the order is
    // clear. It has to stay below 60 to give valid times.
    event.timestamp = fmt::format("2026-01-01T00:00:{:02}+00:00", i);
    event.level = "info";
    event.category = "sync";
    event.title = "t";
    event.detail = detail;
    ASSERT_TRUE(db::insert_activity_event(app_.db(), event));
  }
  {
    auto conn = app_.db().logs().value();
    // In write-ahead mode new rows may still be in the side file. The checkpoint moves them into
    // the main file, whose size is measured next. The block gives the connection back before the
    // watchdog starts.
    ASSERT_TRUE(conn->execute_batch("PRAGMA wal_checkpoint(TRUNCATE)"));
  }
  // Makes sure there is something to prune; the shift by 20 turns MiB into bytes.
  ASSERT_GE(std::filesystem::file_size(app_.db().logs_db_path()), kActivityLogLimitMib << 20);
  const auto log = telemetry::debug_log_path().value();
  // The debug log is over its limit as well, so the missing rotation can only come from the
  // setting being off.
  grow_to(log, kDebugLogLimitBytes);
  const auto created = timers_->last_log_maintenance();

  auto watchdog = start();
  ASSERT_TRUE(wait_until([&] { return timers_->last_log_maintenance() > created; }));
  // Deleting rows does not by itself make an SQLite file smaller, so this also checks that the
  // space was given back.
  EXPECT_LT(std::filesystem::file_size(app_.db().logs_db_path()), kActivityLogLimitMib << 20);
  // A quarter of the events is gone: 14 of 56, which leaves 42.
  EXPECT_EQ(db::query_activity_events(app_.db(), {}).value().size(), 42u);
  EXPECT_FALSE(logs_.contains("Rotated debug.log ("));  // file logging is off
}

}  // namespace
}  // namespace tolvaren::watchdog
