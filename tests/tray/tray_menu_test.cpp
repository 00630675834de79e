// The tray as the desktop sees it: a StatusNotifierWatcher of the test's own
// reads the item's properties and walks and clicks its menu over D-Bus, while
// the test drives GTK's loop.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "app_events/tray_status.h"
#include "db/settings.h"
#include "test_support/fake_app.h"
#include "test_support/log_capture.h"
#include "test_support/main_loop.h"
#include "test_support/scoped_env.h"
#include "test_support/status_notifier_watcher.h"
#include "test_support/sync_fixture.h"
#include "test_support/temp_dir.h"
#include "test_support/tray_app.h"
#include "tray/tray.h"

namespace tolvaren::tray {
namespace {

using testing::StatusNotifierWatcher;

// Each name serves twice: as the item's IconName property and, with .png added, as the file name
// in the icon folder.
constexpr const char* kIdleIcon = "tolvaren-tray-idle";
constexpr const char* kBusyIcon = "tolvaren-tray-busy";

using testing::TrayApp;

std::filesystem::path make_folder(const std::filesystem::path& path) {
  std::filesystem::create_directories(path);
  // Replaces the mode instead of adding to it, so only the owner has access whatever the umask
  // was. Returning the path lets a member initializer create the folder and use it at once.
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

// Runs a real tray against a watcher, a settings store and an autostart entry of the test's own.
// Member order matters: the environment variables point into root before anything is built, and
// since members are destroyed in reverse, the tray goes before the watcher, the store and the
// folders it uses.
class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display"; }

  // Assembled anew on each call from the current members, so a test that replaces login must do so
  // before build(). The two callbacks only count, which lets tests assert that the shell was
  // called or left alone.
  TrayServices services() {
    return {.app = app,
            .db = store.pool(),
            .launch_at_login = login,
            .show_main_window = [this] { ++opened; },
            .quit = [this] { ++quits; }};
  }

  // Builds the tray, hands the icon to the handle and waits until the
  // watcher has its item.
  void build() {
    // An ASSERT here leaves only build(), not the test that called it; callers therefore wrap the
    // call in ASSERT_NO_FATAL_FAILURE.
    auto built = build_tray(services());
    ASSERT_TRUE(built) << built.error();
    tray = std::move(*built);
    app->attach_tray_icon(tray.icon);
    auto registered = watcher.wait_for_item();
    ASSERT_TRUE(registered) << "the tray never registered with the watcher";
    item = *registered;
  }

  StatusNotifierWatcher::MenuEntry entry(const std::string& label) {
    // A missing entry marks the test as failed but still returns a default one, so the caller can
    // go on without checking an optional.
    auto found = watcher.wait_for_entry(item, label);
    EXPECT_TRUE(found) << "no menu entry " << label;
    return found.value_or(StatusNotifierWatcher::MenuEntry{});
  }

  // Waits until the check item shows `checked`.
  bool autostart_shows(bool checked) {
    // The menu is read again on each poll, so this sees what the desktop is shown rather than the
    // tray's own state.
    return testing::run_main_loop_until([&] { return entry("Run at Startup").toggle_state == (checked ? 1 : 0); });
  }

  std::optional<std::string> stored_launch_at_startup() {
    // A failed read and a setting that was never stored both come back as nullopt.
    auto stored = db::get_setting(store.db(), "launchAtStartup");
    return stored ? *stored : std::nullopt;
  }

  testing::TempDir root{"tolvaren-tray"};
  testing::ScopedEnv config{"XDG_CONFIG_HOME", (root / "config").string()};
  testing::ScopedEnv runtime{"XDG_RUNTIME_DIR", make_folder(root / "run").string()};
  testing::TestDb store;
  std::shared_ptr<TrayApp> app = std::make_shared<TrayApp>();
  // The same place under XDG_CONFIG_HOME that login is given below, so tests can inspect or spoil
  // the entry without going through login.
  std::filesystem::path entry_path = root / "config" / "autostart" / "tolvaren.desktop";
  std::shared_ptr<platform::LaunchAtLogin> login =
      std::make_shared<platform::LaunchAtLogin>(entry_path, "/usr/bin/tolvaren", std::vector<std::string>{"--minimized"});
  StatusNotifierWatcher watcher;  // the desktop's tray, running before the application
  BuiltTray tray;
  StatusNotifierWatcher::Item item;
  int opened = 0;
  int quits = 0;
};

TEST_F(TrayTest, ShowsTheIdlePictureTheTitleAndTheThreeItems) {
  ASSERT_NO_FATAL_FAILURE(build());
  EXPECT_EQ(watcher.string_property(item, "IconName"), kIdleIcon);
  EXPECT_EQ(watcher.string_property(item, "Title"), "Tolvaren v5.7.0");
  EXPECT_EQ(watcher.string_property(item, "Status"), "Active");

  const auto folder = watcher.string_property(item, "IconThemePath");
  ASSERT_TRUE(folder);
  // The icon folder must be a direct child of the runtime folder, with mode exactly 0700.
  EXPECT_EQ(std::filesystem::path(*folder).parent_path(), root / "run");
  EXPECT_EQ(std::filesystem::status(*folder).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  for (const char* name : {kIdleIcon, kBusyIcon}) {
    GError* error = nullptr;
    // Loading the files by the names the item announces shows that the desktop would find a usable
    // picture for both states.
    GdkPixbuf* picture = gdk_pixbuf_new_from_file((std::filesystem::path(*folder) / (std::string(name) + ".png")).c_str(), &error);
    ASSERT_TRUE(picture) << name << ": " << (error ? error->message : "");
    EXPECT_EQ(gdk_pixbuf_get_width(picture), 32);
    EXPECT_EQ(gdk_pixbuf_get_height(picture), 32);
    g_object_unref(picture);
  }

  // The item can be registered before its menu is complete, so the entries are compared only once
  // three are there.
  ASSERT_TRUE(testing::run_main_loop_until([&] { return watcher.menu(item).size() == 3; }));
  const auto menu = watcher.menu(item);
  struct Expected {
    const char* label;
    const char* toggle_type;
  };
  const Expected expected[] = {{"Open Tolvaren", ""}, {"Run at Startup", "checkmark"}, {"Quit", ""}};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(expected[i].label);
    EXPECT_EQ(menu[i].label, expected[i].label);
    EXPECT_EQ(menu[i].toggle_type, expected[i].toggle_type);
    EXPECT_TRUE(menu[i].enabled);
    EXPECT_TRUE(menu[i].visible);
  }
  EXPECT_EQ(menu[1].toggle_state, 0) << "no autostart entry yet";

  const std::string icon_folder = *folder;
  // The handle got the icon in build() and shares it with the tray. Both have to let go before the
  // icon folder can disappear.
  tray = {};
  app->attach_tray_icon({});
  EXPECT_TRUE(testing::run_main_loop_until([&] { return !std::filesystem::exists(icon_folder); }))
      << "the icon files outlive the tray";
}

TEST_F(TrayTest, WithoutIconFilesTheTrayStillHasItsMenu) {
  // A runtime folder that is not there: the pictures cannot be written.
  testing::ScopedEnv missing("XDG_RUNTIME_DIR", (root / "missing").string());
  // Capturing starts before build(), because the warning about the files is logged while the tray
  // is being built.
  testing::LogCapture logs;
  ASSERT_NO_FATAL_FAILURE(build());
  EXPECT_TRUE(logs.contains("Failed to write tray icon files: "));
  // With no pictures on disk the item announces an empty icon name, yet it still registers and its
  // menu works.
  EXPECT_EQ(watcher.string_property(item, "IconName"), "");
  EXPECT_TRUE(watcher.wait_for_entry(item, "Quit"));

  app_events::TrayStatus status(app);
  // A later change of picture fails as well, but the failure ends in the log and does not reach
  // the caller.
  app_events::update_tray_icon(status, true);
  EXPECT_TRUE(logs.contains("Failed to update tray icon: Tray icon files are missing"));
}

// How the entry stands when the tray starts, and whether the mark shows it.
struct EntryAtStart {
  const char* name;
  // A plain function pointer is enough, as the lambdas below capture nothing and get what they
  // need as arguments.
  void (*prepare)(const platform::LaunchAtLogin&, const std::filesystem::path& entry);
  bool checked;
};

class RunAtStartupAtStart : public TrayTest, public ::testing::WithParamInterface<EntryAtStart> {};

TEST_P(RunAtStartupAtStart, TheMarkShowsTheEntry) {
  // The entry has to be in place before build(), since the test is about the mark the tray starts
  // with.
  GetParam().prepare(*login, entry_path);
  ASSERT_NO_FATAL_FAILURE(build());
  EXPECT_TRUE(autostart_shows(GetParam().checked));
}

INSTANTIATE_TEST_SUITE_P(
    Entries, RunAtStartupAtStart,
    ::testing::Values(
        EntryAtStart{"absent", [](const platform::LaunchAtLogin&, const std::filesystem::path&) {}, false},
        EntryAtStart{"registered", [](const platform::LaunchAtLogin& l, const std::filesystem::path&) { ASSERT_TRUE(l.enable()); },
                     true},
        EntryAtStart{"switched_off_by_the_desktop",
                     [](const platform::LaunchAtLogin& l, const std::filesystem::path& entry) {
                       // The entry is written in full first and then gets Hidden=true at its end.
                       // The file exists, but the desktop entry standard treats a hidden entry as
                       // deleted, so the mark must be off.
                       ASSERT_TRUE(l.enable());
                       std::ofstream(entry, std::ios::app) << "Hidden=true\n";
                     },
                     false},
        // The query fails: a folder stands where the entry belongs.
        EntryAtStart{"unreadable",
                     [](const platform::LaunchAtLogin&, const std::filesystem::path& entry) {
                       std::filesystem::create_directories(entry);
                     },
                     false}),
    [](const ::testing::TestParamInfo<EntryAtStart>& param) { return std::string(param.param.name); });

TEST_F(TrayTest, RunAtStartupFlipsTheEntryStoresTheSettingAndTellsThePage) {
  ASSERT_NO_FATAL_FAILURE(build());
  // The id is read once and used for both clicks, so it has to stay the same when the mark
  // changes.
  const int id = entry("Run at Startup").id;

  ASSERT_TRUE(watcher.click(item, id));
  // The click is handled in the main loop, so the mark is awaited before the entry, the setting
  // and the events are looked at.
  ASSERT_TRUE(autostart_shows(true));
  EXPECT_TRUE(login->is_enabled().value_or(false));
  EXPECT_TRUE(std::filesystem::exists(entry_path));
  EXPECT_EQ(stored_launch_at_startup(), "true");

  ASSERT_TRUE(watcher.click(item, id));
  ASSERT_TRUE(autostart_shows(false));
  EXPECT_FALSE(std::filesystem::exists(entry_path));
  EXPECT_EQ(stored_launch_at_startup(), "false");

  const auto events = app->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "settings:changed");
  // The value travels as the string "true", the same text that is stored, not as a JSON boolean.
  EXPECT_EQ(events[0].payload, (Json{{"key", "launchAtStartup"}, {"value", "true"}}));
  EXPECT_EQ(events[1].payload, (Json{{"key", "launchAtStartup"}, {"value", "false"}}));
  EXPECT_EQ(opened + quits, 0);
}

TEST_F(TrayTest, RunAtStartupChangesNothingWhenTheEntryCannotBeRead) {
  std::filesystem::create_directories(entry_path);
  ASSERT_NO_FATAL_FAILURE(build());
  const int id = entry("Run at Startup").id;
  // Created after build(), so that messages from starting the tray over the unreadable entry do
  // not count against the click.
  testing::LogCapture logs;

  ASSERT_TRUE(watcher.click(item, id));
  // Nothing is expected to happen, so there is no condition to wait for; the loop just runs long
  // enough for a wrong change to show.
  testing::run_main_loop_for(std::chrono::milliseconds(300));
  EXPECT_EQ(entry("Run at Startup").toggle_state, 0) << "the click's own toggle is not kept";
  EXPECT_TRUE(std::filesystem::is_directory(entry_path));
  EXPECT_EQ(stored_launch_at_startup(), std::nullopt);
  EXPECT_TRUE(app->events().empty());
  EXPECT_TRUE(logs.messages("tolvaren_lib").empty());
}

TEST_F(TrayTest, AFailedRegistrationIsLoggedAndClaimsNothing) {
  // A program path that no Exec= line can carry: the entry cannot be written.
  login = std::make_shared<platform::LaunchAtLogin>(entry_path, "/usr/bin/tol\nvaren", std::vector<std::string>{});
  // Built after login was replaced, since the tray takes its services at this point.
  ASSERT_NO_FATAL_FAILURE(build());
  testing::LogCapture logs;

  ASSERT_TRUE(watcher.click(item, entry("Run at Startup").id));
  ASSERT_TRUE(testing::run_main_loop_until([&] { return logs.contains("Failed to update autostart registration"); }));
  // The log message may come before the mark is set back and the desktop is told, so the loop runs
  // a little longer before the final state is read.
  testing::run_main_loop_for(std::chrono::milliseconds(200));
  EXPECT_EQ(entry("Run at Startup").toggle_state, 0);
  EXPECT_FALSE(std::filesystem::exists(entry_path));
  // Neither the setting nor the page may report a registration that did not happen.
  EXPECT_EQ(stored_launch_at_startup(), std::nullopt);
  EXPECT_TRUE(app->events().empty());
}

TEST_F(TrayTest, TheMarkFollowsTheSettingFromAnyThread) {
  ASSERT_NO_FATAL_FAILURE(build());
  ASSERT_TRUE(autostart_shows(false));
  // As the settings command does, from the dispatcher's thread.
  std::thread([item = tray.autostart_item] { ASSERT_TRUE(item->set_checked(true)); }).join();
  // The thread was joined while the main loop stood still, so set_checked cannot wait for that
  // loop; the change becomes visible only now that the loop runs.
  EXPECT_TRUE(autostart_shows(true));
  EXPECT_FALSE(std::filesystem::exists(entry_path)) << "the mark alone registers nothing";
  EXPECT_TRUE(app->events().empty());
}

TEST_F(TrayTest, OpenAndQuitCallTheShell) {
  ASSERT_NO_FATAL_FAILURE(build());
  ASSERT_TRUE(watcher.click(item, entry("Open Tolvaren").id));
  ASSERT_TRUE(testing::run_main_loop_until([&] { return opened == 1; }));
  EXPECT_EQ(quits, 0);
  ASSERT_TRUE(watcher.click(item, entry("Quit").id));
  ASSERT_TRUE(testing::run_main_loop_until([&] { return quits == 1; }));
  EXPECT_EQ(opened, 1);

  // Called directly, because no menu entry carries this id. The sum stays at 2, one each from the
  // Open and Quit clicks above.
  on_tray_menu_event(services(), tray.autostart_item.get(), "settings");
  EXPECT_EQ(opened + quits, 2) << "an unknown id does nothing";
  EXPECT_TRUE(app->events().empty());
}

TEST_F(TrayTest, IconRequestsFromAnotherThreadReachTheDesktop) {
  ASSERT_NO_FATAL_FAILURE(build());
  app_events::TrayStatus status(app);
  // The request goes from the status through the application handle to the icon attached in
  // build(). Joining at once means it has to return without help from the main loop.
  std::thread([&] { app_events::update_tray_icon(status, true); }).join();
  EXPECT_TRUE(watcher.wait_for_property(item, "IconName", kBusyIcon));
  // Changing the picture must leave the title as it was.
  EXPECT_EQ(watcher.string_property(item, "Title"), "Tolvaren v5.7.0");
  std::thread([&] { app_events::update_tray_icon(status, false); }).join();
  EXPECT_TRUE(watcher.wait_for_property(item, "IconName", kIdleIcon));
}

// The engine's pair guard turns the icon busy for the run and idle after it.
TEST_F(TrayTest, TheIconIsBusyWhileARealSyncApplies) {
  ASSERT_NO_FATAL_FAILURE(build());
  // Handing over the same application handle ties the engine's busy state to the tray built above.
  testing::SyncFixture f({.app = app});
  f.write_local("notes/a.txt", "hello");
  std::atomic<bool> applying = false;
  std::atomic<bool> seen = false;
  // Holds the engine just before it applies anything: applying tells the test that the run got
  // this far, and seen lets it continue. Without this pause a short sync could turn idle again
  // before the busy icon was read over D-Bus.
  f.run_hooks().before_apply = [&](const std::vector<db::SyncOperation>&) {
    applying = true;
    while (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  std::atomic<bool> done = false;
  std::optional<sync_engine::SyncResult<sync_engine::SyncPlan>> outcome;
  // The sync needs a thread of its own, as this one has to drive GTK's loop for the icon to
  // change. The thread is declared after the values it uses, so it is joined before they are
  // destroyed.
  std::jthread run([&] {
    outcome.emplace(f.sync());
    // Set after outcome is filled, so once the test sees done it can read the result without a
    // lock.
    done = true;
  });

  ASSERT_TRUE(testing::run_main_loop_until([&] { return applying.load(); }, std::chrono::seconds(60)));
  EXPECT_TRUE(watcher.wait_for_property(item, "IconName", kBusyIcon));
  seen = true;
  ASSERT_TRUE(testing::run_main_loop_until([&] { return done.load(); }, std::chrono::seconds(60)));
  ASSERT_TRUE(*outcome) << outcome->error().message();
  EXPECT_TRUE(f.in_sync());
  EXPECT_TRUE(watcher.wait_for_property(item, "IconName", kIdleIcon));
}

}  // namespace
}  // namespace tolvaren::tray
