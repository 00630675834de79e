// Set-up in process: every state the commands take is registered, so each
// command family answers through the dispatcher as the front-end will call it.
#include "lib/desktop_app.h"

#include <gtest/gtest.h>

#include "test_support/command_client.h"
#include "test_support/fake_app.h"
#include "test_support/memory_credential_store.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_dir.h"

namespace tolvaren::lib {
namespace {

TEST(DesktopSetup, RegistersEveryStateTheCommandsTakeAndChoosesTheTrashUnderHome) {
  testing::TempDir root("tolvaren-setup");
  testing::ScopedEnv home("HOME", (root / "home").string());
  testing::ScopedEnv data("XDG_DATA_HOME", (root / "data").string());
  testing::ScopedEnv config("XDG_CONFIG_HOME", (root / "config").string());
  app::AppContextParts parts;
  parts.credential_store = std::make_shared<testing::MemoryCredentialStore>();
  app::AppContext context(std::move(parts));
  auto app = std::make_shared<testing::FakeApp>();

  auto desktop = setup_app(context, app, {.arguments = {"tolvaren"}, .start_hidden = false});
  ASSERT_TRUE(desktop) << desktop.error();
  testing::CommandClient client((*desktop)->host(), app);

  for (const char* command : {"account_list", "sync_pair_list", "settings_get_all", "logs_query", "sync_get_active_pairs",
                              "sync_list_conflicts", "safety_trash_list", "autostart_get_enabled"}) {
    SCOPED_TRACE(command);
    const auto answer = client.invoke(command);
    EXPECT_TRUE(answer) << answer.error();
  }
  const auto trash = client.invoke("safety_trash_info");
  ASSERT_TRUE(trash) << trash.error();
  EXPECT_EQ((*trash)["path"], (root / "home" / ".tolvaren-trash").string());
}

TEST(DesktopSetup, HiddenStartIsOnlyTheExactWords) {
  EXPECT_TRUE(is_hidden_start({"tolvaren", "--minimized"}));
  EXPECT_TRUE(is_hidden_start({"tolvaren", "--run-at-startup"}));
  for (const char* other : {"--MINIMIZED", "-minimized", "--minimized=1", "--run-at-startup=yes", "minimized"}) {
    EXPECT_FALSE(is_hidden_start({"tolvaren", other})) << other;
  }
}

}  // namespace
}  // namespace tolvaren::lib
