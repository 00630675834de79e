// Set-up in process: every state the commands take is registered, so each
// command family answers through the dispatcher as the front-end will call it.
#include "lib/desktop_app.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "platform_base/process.h"
#include "sidecar/rclone_binary.h"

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

  for (const char* command :
       {"account_list", "sync_pair_list", "settings_get_all", "logs_query", "sync_get_active_pairs",
        "sync_list_conflicts", "safety_trash_list", "autostart_get_enabled"}) {
    SCOPED_TRACE(command);
    const auto answer = client.invoke(command);
    EXPECT_TRUE(answer) << answer.error();
  }
  const auto trash = client.invoke("safety_trash_info");
  ASSERT_TRUE(trash) << trash.error();
  EXPECT_EQ((*trash)["path"], (root / "home" / ".tolvaren-trash").string());
}

// An rclone whose server never comes up until the test lets it end; every
// other rclone command (the configuration's encryption check) is the real one.
struct HeldRcloneServer {
  explicit HeldRcloneServer(const std::filesystem::path& folder)
      : script(folder / "rclone"), started(folder / "server-started"), release(folder / "release") {
    const auto real = platform::find_program("rclone");
    if (!real) throw std::runtime_error("no rclone on PATH");
    testing::write_file(script,
                        "#!/bin/sh\n"
                        "for a in \"$@\"; do [ \"$a\" = rcd ] && server=1; done\n"
                        "[ -z \"$server\" ] && exec '" +
                            *real +
                            "' \"$@\"\n"
                            "touch '" +
                            started.string() +
                            "'\n"
                            "while [ ! -e '" +
                            release.string() +
                            "' ]; do sleep 0.1; done\n"
                            "exit 1\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  }
  // Ends the held server, so that the start waiting on it gives up at once.
  void let_go() const { testing::write_file(release, ""); }
  ~HeldRcloneServer() { let_go(); }
  std::filesystem::path script;
  std::filesystem::path started;
  std::filesystem::path release;
};

TEST(DesktopSetup, AnswersCommandsWithoutWaitingForRcloneWhichTheWatchdogStarts) {
  testing::TempDir root("tolvaren-setup");
  testing::ScopedEnv home("HOME", (root / "home").string());
  testing::ScopedEnv data("XDG_DATA_HOME", (root / "data").string());
  testing::ScopedEnv config("XDG_CONFIG_HOME", (root / "config").string());
  HeldRcloneServer rclone(root.path());
  testing::ScopedEnv program(sidecar::kRclonePathVariable, rclone.script.string());
  app::AppContextParts parts;
  parts.credential_store = std::make_shared<testing::MemoryCredentialStore>();
  app::AppContext context(std::move(parts));
  auto app = std::make_shared<testing::FakeApp>();

  // A start that waited for the server would give up on it only after its
  // readiness wait of about ten seconds.
  const auto began = std::chrono::steady_clock::now();
  auto desktop = setup_app(context, app, {.arguments = {"tolvaren"}, .start_hidden = false});
  ASSERT_TRUE(desktop) << desktop.error();
  testing::CommandClient client((*desktop)->host(), app);
  const auto settings = client.invoke("settings_get_all");
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
  ASSERT_TRUE(settings) << settings.error();
  EXPECT_EQ(*settings, OrderedJson::object());

  // The watchdog starts the server on its own thread meanwhile.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!std::filesystem::exists(rclone.started) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(std::filesystem::exists(rclone.started));
  rclone.let_go();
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
