// Set-up with the desktop shell's window and loop: its last step builds the
// tray, which a desktop then finds on the session bus, registers the
// "Run at Startup" item for the settings command and attaches the icon to the
// application handle. Quit in the menu sets the quitting flag first.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <filesystem>

#include "app_events/autostart_menu_item.h"
#include "lib/desktop_app.h"
#include "test_support/command_client.h"
#include "test_support/main_loop.h"
#include "test_support/memory_credential_store.h"
#include "test_support/scoped_env.h"
#include "test_support/status_notifier_watcher.h"
#include "test_support/temp_dir.h"
#include "test_support/tray_app.h"

namespace tolvaren::lib {
namespace {

TEST(DesktopTray, SetUpEndsWithTheTrayAndQuitSetsTheFlagBeforeTheLoopIsAsked) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  testing::TempDir root("tolvaren-setup-tray");
  std::filesystem::create_directories(root / "run");
  std::filesystem::permissions(root / "run", std::filesystem::perms::owner_all);
  testing::ScopedEnv home("HOME", (root / "home").string());
  testing::ScopedEnv data("XDG_DATA_HOME", (root / "data").string());
  testing::ScopedEnv config("XDG_CONFIG_HOME", (root / "config").string());
  testing::ScopedEnv runtime("XDG_RUNTIME_DIR", (root / "run").string());
  app::AppContextParts parts;
  parts.credential_store = std::make_shared<testing::MemoryCredentialStore>();
  app::AppContext context(std::move(parts));
  auto app = std::make_shared<testing::TrayApp>();
  testing::StatusNotifierWatcher watcher;

  int shown = 0;
  bool quitting_when_asked = false;
  std::shared_ptr<QuittingFlag> quitting;
  auto desktop = setup_app(context, app,
                           {.arguments = {"tolvaren"},
                            .start_hidden = false,
                            .show_main_window = [&] { ++shown; },
                            .quit = [&] { quitting_when_asked = quitting->quitting.load(); }});
  ASSERT_TRUE(desktop) << desktop.error();
  auto& states = (*desktop)->host().states;
  quitting = states.get<QuittingFlag>();
  ASSERT_TRUE(quitting);
  EXPECT_TRUE(states.get<app_events::AutostartMenuItem>()) << "the settings command finds the check item";
  EXPECT_TRUE(app->has_tray_icon("main"));

  auto item = watcher.wait_for_item();
  ASSERT_TRUE(item);
  EXPECT_EQ(watcher.string_property(*item, "IconName"), "tolvaren-tray-idle");

  // The settings command sets the mark through the registered item.
  testing::CommandClient client((*desktop)->host(), app);
  ASSERT_TRUE(client.invoke("settings_update", {{"key", "launchAtStartup"}, {"value", "true"}}));
  EXPECT_TRUE(testing::run_main_loop_until([&] {
    auto entry = watcher.wait_for_entry(*item, "Run at Startup");
    return entry && entry->toggle_state == 1;
  }));

  auto open = watcher.wait_for_entry(*item, "Open Tolvaren");
  ASSERT_TRUE(open);
  ASSERT_TRUE(watcher.click(*item, open->id));
  EXPECT_TRUE(testing::run_main_loop_until([&] { return shown == 1; }));
  auto quit = watcher.wait_for_entry(*item, "Quit");
  ASSERT_TRUE(quit);
  ASSERT_TRUE(watcher.click(*item, quit->id));
  EXPECT_TRUE(testing::run_main_loop_until([&] { return quitting->quitting.load(); }));
  EXPECT_TRUE(quitting_when_asked);
}

}  // namespace
}  // namespace tolvaren::lib
