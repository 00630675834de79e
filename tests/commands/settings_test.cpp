// The settings commands and their immediate effects, through the dispatcher.
#include "commands/settings.h"
#include "commands/sync.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "command_test_support.h"
#include "telemetry/debug_log.h"
#include "telemetry/logger.h"
#include "test_support/db_fixture.h"
#include "test_support/log_capture.h"

namespace tolvaren::commands {
namespace {

using testing::CommandApp;
using testing::LogCapture;

// Serves two purposes, since the shapes are the same: the arguments of settings_update and the
// expected payload of the settings:changed event that follows it.
Json update(const std::string& key, const std::string& value) { return Json{{"key", key}, {"value", value}}; }

// The tray's check item as the shell would register it.
class RecordingMenuItem : public app_events::AutostartMenuItem {
 public:
  Result<void, std::string> set_checked(bool checked) override {
    // The lock allows set_checked() to be called on another thread than the one that reads
    // states().
    std::lock_guard lock(mutex_);
    states_.push_back(checked);
    return {};
  }
  std::vector<bool> states() const {
    std::lock_guard lock(mutex_);
    // Returns a copy, made while the lock is held, so the caller never reads the vector during a
    // push_back.
    return states_;
  }

 private:
  // Mutable because states() is const and still has to lock it.
  mutable std::mutex mutex_;
  std::vector<bool> states_;
};

// Leaves the process-wide debug-log flag off for the next test.
struct DebugLogOff {
  // A destructor does this even when a failed ASSERT leaves the test early.
  ~DebugLogOff() { telemetry::set_debug_log_enabled(false); }
};

TEST(SettingsCommands, GetUpdateGetAllAndResetAll) {
  CommandApp app;
  auto& client = app.client();
  LogCapture logs;
  EXPECT_EQ(client.invoke("settings_get", {{"key", "theme"}}), OrderedJson(nullptr));
  EXPECT_TRUE(logs.contains(R"(success action=settings_get context={"hasValue":false,"key":"theme"})"));

  ASSERT_EQ(client.invoke("settings_update", update("theme", "dark")), OrderedJson(nullptr));
  ASSERT_EQ(client.invoke("settings_update", update("syncIntervalMinutes", "")), OrderedJson(nullptr));
  EXPECT_EQ(client.invoke("settings_get", {{"key", "theme"}}), OrderedJson("dark"));
  // One event per update, in order, with the value exactly as given. The event carries the value
  // while the log must not.
  EXPECT_EQ(client.events_named("settings:changed"),
            (std::vector<Json>{update("theme", "dark"), update("syncIntervalMinutes", "")}));
  EXPECT_FALSE(logs.contains("dark")) << "a setting's value is never logged";

  auto all = client.invoke("settings_get_all");
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(Json(*all), (Json{{"syncIntervalMinutes", ""}, {"theme", "dark"}}));
  EXPECT_TRUE(logs.contains(R"(success action=settings_get_all context={"count":2})"));

  ASSERT_EQ(client.invoke("settings_reset_all"), OrderedJson(nullptr));
  // A reset concerns no single key, so its event has an empty object as payload.
  EXPECT_EQ(client.events_named("settings:changed").back(), Json::object());
  EXPECT_EQ(client.invoke("settings_get_all"), OrderedJson::object());
  ASSERT_EQ(client.invoke("settings_reset_all"), OrderedJson(nullptr)) << "an empty table resets too";
  // Two updates and two resets: the reset of the already empty table sends its event as well.
  EXPECT_EQ(client.events_named("settings:changed").size(), 4u);
}

// "true" in any letter case switches the debug log on and other values switch it off, but the text
// is stored as given. The key, in contrast, must match exactly.
TEST(SettingsCommands, TheDebugLogSwitchFollowsTrueInAnyCase) {
  CommandApp app;
  DebugLogOff restore;
  auto& client = app.client();
  LogCapture logs;
  ASSERT_TRUE(telemetry::debug_log_path());
  // The file may already hold lines, or not exist and count as 0, so the test looks for growth and
  // not for a fixed size.
  const auto size_before = telemetry::debug_log_size().value_or(0);
  ASSERT_EQ(client.invoke("settings_update", update("debugLogEnabled", "TRUE")), OrderedJson(nullptr));
  EXPECT_TRUE(telemetry::debug_log_enabled());
  EXPECT_TRUE(logs.contains("debug log generator enabled"));
  telemetry::info("tolvaren_lib::commands::settings", "a line for the debug log");
  EXPECT_GT(telemetry::debug_log_size().value_or(0), size_before);
  EXPECT_EQ(client.events_named("settings:changed").back(), update("debugLogEnabled", "TRUE"));

  for (const char* off : {"yes", "1", ""}) {
    SCOPED_TRACE(off);
    // Switched on again in each round, so that the off value has something to change. Otherwise
    // the second and third rounds would pass even if the value were ignored.
    ASSERT_TRUE(client.invoke("settings_update", update("debugLogEnabled", "true")));
    ASSERT_EQ(client.invoke("settings_update", update("debugLogEnabled", off)), OrderedJson(nullptr));
    EXPECT_FALSE(telemetry::debug_log_enabled());
    EXPECT_EQ(client.invoke("settings_get", {{"key", "debugLogEnabled"}}), OrderedJson(off));
  }
  EXPECT_TRUE(logs.contains("debug log generator disabled"));

  // Another letter case is another key: only stored.
  ASSERT_EQ(client.invoke("settings_update", update("DebugLogEnabled", "true")), OrderedJson(nullptr));
  // The flag was left off by the last round above, so a key matched without regard to case would
  // show up here as on.
  EXPECT_FALSE(telemetry::debug_log_enabled());
  EXPECT_EQ(client.events_named("settings:changed").back(), update("DebugLogEnabled", "true"));

  // A reset leaves the switch as it was.
  ASSERT_TRUE(client.invoke("settings_update", update("debugLogEnabled", "true")));
  ASSERT_TRUE(client.invoke("settings_reset_all"));
  // The reset empties the table but does not touch the running flag, which is why `restore` has to
  // switch it off afterwards.
  EXPECT_TRUE(telemetry::debug_log_enabled());
}

TEST(SettingsCommands, BandwidthLimitsReachRclone) {
  CommandApp app;
  ASSERT_TRUE(ensure_rclone_running(app.sidecar()));
  auto& client = app.client();
  // The update command may answer before rclone has the new limit, so this asks rclone until the
  // wanted rate appears or 20 s have passed. It returns the last rate seen, which a failed
  // comparison then prints.
  const auto rate_once = [&](const std::string& wanted) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::string rate;
    while (std::chrono::steady_clock::now() < deadline) {
      auto reply = app.app_rc().call<Json>("core/bwlimit", Json::object());
      // A failed or incomplete reply keeps the previous rate and the loop simply tries again.
      if (reply && reply->contains("rate")) rate = (*reply)["rate"];
      if (rate == wanted) return rate;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return rate;
  };
  ASSERT_EQ(client.invoke("settings_update", update("uploadLimitKBps", "100")), OrderedJson(nullptr));
  // The rate reads upload:download. Only the upload limit is set so far, so the second half is
  // "off".
  EXPECT_EQ(rate_once("100Ki:off"), "100Ki:off");
  ASSERT_EQ(client.invoke("settings_update", update("downloadLimitKBps", "250")), OrderedJson(nullptr));
  EXPECT_EQ(rate_once("100Ki:250Ki"), "100Ki:250Ki");
  ASSERT_EQ(client.invoke("settings_update", update("uploadLimitKBps", "0")), OrderedJson(nullptr));
  ASSERT_EQ(client.invoke("settings_update", update("downloadLimitKBps", "not a number")), OrderedJson(nullptr));
  // Both 0 and text that is no number mean "no limit", and with both directions unlimited rclone
  // reports a single "off". The odd text is not refused: the event below carries it unchanged.
  EXPECT_EQ(rate_once("off"), "off");
  EXPECT_EQ(client.events_named("settings:changed").back(), update("downloadLimitKBps", "not a number"));
}

TEST(SettingsCommands, QuickBandwidthUpdatesLeaveRcloneWithTheValuesStoredLast) {
  CommandApp app;
  ASSERT_TRUE(ensure_rclone_running(app.sidecar()));
  auto& client = app.client();
  // Each update starts its own application; they overlap on the workers.
  for (int i = 1; i <= 30; ++i) {
    // Odd numbers go to the upload limit and even ones to the download limit. If an older
    // application finished last with the values it had read, rclone could end with something like
    // 27Ki:28Ki.
    ASSERT_TRUE(
        client.invoke("settings_update", update(i % 2 ? "uploadLimitKBps" : "downloadLimitKBps", std::to_string(i))));
  }
  // Once every application has ended (the runtime drains its queue), rclone
  // holds the last values: upload 29, download 30.
  const auto settled = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Starts empty, so the first reading only fills it and the loop ends on two equal readings in a
  // row, 200 ms apart.
  std::string rate;
  while (std::chrono::steady_clock::now() < settled) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto reply = app.app_rc().call<Json>("core/bwlimit", Json::object());
    ASSERT_TRUE(reply) << reply.error().message();
    const std::string now = (*reply)["rate"];
    if (now == rate) break;  // unchanged for one pause: nothing is in flight
    rate = now;
  }
  EXPECT_EQ(rate, "29Ki:30Ki");
}

TEST(SettingsCommands, LaunchAtStartupWritesAndRemovesTheAutostartEntry) {
  CommandApp app;
  auto item = std::make_shared<RecordingMenuItem>();
  // Registered before the first update, so that the command finds the item and can tell it about
  // the change.
  app.context().states.manage<app_events::AutostartMenuItem>(item);
  auto& client = app.client();
  const auto& entry = app.launch_at_login().entry_path();
  EXPECT_EQ(client.invoke("autostart_get_enabled"), OrderedJson(false));

  ASSERT_EQ(client.invoke("settings_update", update("launchAtStartup", "True")), OrderedJson(nullptr));
  ASSERT_TRUE(std::filesystem::exists(entry));
  // The entry has to pass the flag as the last, quoted argument of its line, hence the blank
  // before it and the line break after it.
  EXPECT_NE(testing::read_file(entry).find(" \"--minimized\"\n"), std::string::npos);
  EXPECT_EQ(client.invoke("autostart_get_enabled"), OrderedJson(true));
  EXPECT_EQ(client.events_named("settings:changed").back(), update("launchAtStartup", "True"));

  ASSERT_EQ(client.invoke("settings_update", update("launchAtStartup", "false")), OrderedJson(nullptr));
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_EQ(client.invoke("autostart_get_enabled"), OrderedJson(false));
  // Exactly one call per update: checked for "True", then unchecked for "false". The queries in
  // between do not touch the item.
  EXPECT_EQ(item->states(), (std::vector<bool>{true, false}));
  EXPECT_EQ(client.events_named("settings:changed").back(), update("launchAtStartup", "false"));
}

// Shows that the stored setting and the real registration can differ: the setting reads "true" and
// the menu item is checked, while the query for the entry answers false.
TEST(SettingsCommands, AFailedRegistrationIsOnlyAWarningAndTheItemStillFollows) {
  CommandApp app;
  auto item = std::make_shared<RecordingMenuItem>();
  app.context().states.manage<app_events::AutostartMenuItem>(item);
  // A file where the autostart folder should be.
  const auto folder = app.launch_at_login().entry_path().parent_path();
  // A regular file now occupies the path of the folder, so no entry can be created below it and
  // the registration has to fail.
  testing::write_file(folder, "not a folder");
  LogCapture logs;
  ASSERT_EQ(app.client().invoke("settings_update", update("launchAtStartup", "true")), OrderedJson(nullptr));
  EXPECT_TRUE(logs.contains("Failed to update autostart registration: "));
  EXPECT_EQ(item->states(), std::vector<bool>{true});
  EXPECT_EQ(app.client().invoke("settings_get", {{"key", "launchAtStartup"}}), OrderedJson("true"));
  EXPECT_EQ(app.client().invoke("autostart_get_enabled"), OrderedJson(false)) << "a query that fails answers false";
}

TEST(SettingsCommands, WithoutLaunchAtLoginTheSwitchIsStoredAndOnlyWarnedAbout) {
  testing::TestDb store;
  // A host put together by hand instead of a CommandApp, with the store's pool and an rclone
  // client but nothing managed for launch at login.
  lib::CommandHost host;
  host.states.manage(store.pool());
  host.states.manage(std::make_shared<sidecar::RcClient>(1, "user", "pass", sidecar::make_rc_channel()));
  testing::CommandClient client(host, std::make_shared<testing::FakeApp>());
  LogCapture logs;
  ASSERT_EQ(client.invoke("settings_update", update("launchAtStartup", "true")), OrderedJson(nullptr));
  EXPECT_TRUE(logs.contains("Failed to update autostart registration: launch at login is not available"));
  EXPECT_EQ(client.invoke("settings_get", {{"key", "launchAtStartup"}}), OrderedJson("true"));
  // The missing service does not hold back the event: it is sent once, just as after a successful
  // registration.
  EXPECT_EQ(client.events_named("settings:changed"), std::vector<Json>{update("launchAtStartup", "true")});
  EXPECT_EQ(client.invoke("autostart_get_enabled"), OrderedJson(false));
}

}  // namespace
}  // namespace tolvaren::commands
