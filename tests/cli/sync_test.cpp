// A command-line sync against a real `rclone rcd` that stands for the running
// application's: the built executable finds it through the link file and
// syncs the fixture's pair in the fixture's databases.
#include <gtest/gtest.h>
#include <unistd.h>

#include "cli/cli_process.h"
#include "db/accounts.h"
#include "platform/app_paths.h"
#include "platform/file_lock.h"
#include "sidecar/ipc_info.h"
#include "sync_engine/pair_sync_guard.h"
#include "test_support/sync_fixture.h"

namespace tolvaren::cli {
namespace {

using testing::CliRun;
using testing::CliUser;
using testing::SyncFixture;

class CliSync : public ::testing::Test {
 protected:
  void SetUp() override {
    // The program's data folder is the fixture's store.
    std::filesystem::create_symlink(fixture.store().folder(), user.data_folder());
    ASSERT_TRUE(
        sidecar::write_ipc_info(user.data_folder() / sidecar::kIpcFileName,
                                {fixture.rclone().port(), fixture.rclone().user(), fixture.rclone().password(),
                                 // The fixture's rclone is this process's child, as the application's is its own.
                                 static_cast<std::uint32_t>(::getpid())}));
  }

  CliRun sync(bool auto_confirm, const std::optional<std::string>& answer = std::nullopt) {
    std::vector<std::string> args{"sync", fixture.pair_id()};
    if (auto_confirm) args.emplace_back("--auto-confirm");
    return user.run(args, answer);
  }

  SyncFixture fixture;
  CliUser user;
};

constexpr const char* kPreview = "Previewing sync changes...\n";

std::string changes(int creates, int updates, int deletes) {
  return "Changes detected:\n  + " + std::to_string(creates) + " to create\n  ~ " + std::to_string(updates) +
         " to update\n  - " + std::to_string(deletes) + " to delete\n";
}

TEST_F(CliSync, AutoConfirmAppliesThenFindsNothingToDo) {
  fixture.write_local("a.txt", "hello");
  fixture.write_local("docs/b.txt", "world");

  const auto first = sync(true);
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(first.out, kPreview + changes(2, 0, 0) + "Executing sync...\nSync completed successfully!\n");
  EXPECT_EQ(fixture.remote_tree(), (std::map<std::string, std::string>{{"a.txt", "hello"}, {"docs/b.txt", "world"}}));
  EXPECT_TRUE(fixture.in_sync());

  const auto second = sync(true);
  EXPECT_EQ(second.out, std::string(kPreview) + "Everything is up to date. No changes needed.\n");
  EXPECT_EQ(second.err, "");
}

TEST_F(CliSync, OnlyASingleYProceeds) {
  const std::string question = "\nProceed with sync? [y/N]\n";
  fixture.write_local("a.txt", "hello");
  const std::optional<std::string> refusals[] = {"yes\n", "Yes\n", "n\n", "\n", "yy\n", "", std::nullopt};
  for (const auto& answer : refusals) {
    SCOPED_TRACE(answer ? "answer [" + *answer + "]" : "no input");
    const auto run = sync(false, answer);
    EXPECT_EQ(run.out, kPreview + changes(1, 0, 0) + question + "Sync aborted by user.\n");
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(fixture.remote_tree().empty());
  }
  int n = 0;
  for (const std::string answer : {"y\n", "Y\n", "  y  \n", "\ty"}) {
    SCOPED_TRACE("answer [" + answer + "]");
    const std::string file = "f" + std::to_string(++n) + ".txt";
    fixture.write_local(file, "x");
    const auto run = sync(false, answer);
    EXPECT_EQ(run.out, kPreview + changes(n == 1 ? 2 : 1, 0, 0) + question +
                           "Executing sync...\nSync completed successfully!\n");
    EXPECT_EQ(fixture.read_remote(file), "x");
  }
}

TEST_F(CliSync, TheDeletionGuardStopsBothWithAndWithoutAutoConfirm) {
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) fixture.write_both(name, "same");
  fixture.seed_baseline();
  fixture.set_setting("globalMaxDeletionGuard", "1");
  fixture.remove_local("a.txt");
  fixture.remove_local("b.txt");
  const std::string warning = "WARNING: Deletion guard triggered. Too many deletions!\n";

  const auto asked = sync(false, "y\n");
  EXPECT_EQ(asked.out, kPreview + changes(0, 0, 2));
  EXPECT_EQ(asked.err, warning + "Aborting due to deletion guard. Override in UI.\n");

  const auto forced = sync(true);
  EXPECT_EQ(forced.out, kPreview + changes(0, 0, 2) + "Executing sync...\n");
  EXPECT_EQ(forced.err, warning + "Sync failed: Config error: Deletion guard: 2 deletions exceeds threshold of 1\n");
  EXPECT_EQ(fixture.remote_tree().size(), 3u);
}

TEST_F(CliSync, APairTheApplicationIsSyncingIsRefused) {
  fixture.write_local("a.txt", "hello");
  const auto folder = platform::sync_lock_folder(user.data_folder());
  std::filesystem::create_directories(folder);
  // This test process stands for the application holding the pair.
  auto held = platform::FileLock::try_lock(sync_engine::pair_lock_path(folder, fixture.pair_id()));
  ASSERT_TRUE(held && *held);

  const auto run = sync(true);
  EXPECT_EQ(run.out, kPreview + changes(1, 0, 0) + "Executing sync...\n");
  EXPECT_EQ(run.err, "Sync failed: Sync pair " + fixture.pair_id() + " is already syncing\n");
  EXPECT_TRUE(fixture.remote_tree().empty());

  held->reset();
  EXPECT_EQ(sync(true).err, "");
  EXPECT_EQ(fixture.read_remote("a.txt"), "hello");
}

TEST_F(CliSync, FilesItDeletesGoToTheApplicationsTrash) {
  fixture.write_both("old.txt", "keep me");
  fixture.seed_baseline();
  fixture.remove_remote("old.txt");

  const auto run = sync(true);
  EXPECT_EQ(run.out, kPreview + changes(0, 0, 1) + "Executing sync...\nSync completed successfully!\n");
  EXPECT_FALSE(std::filesystem::exists(fixture.local_file("old.txt")));
  std::vector<std::filesystem::path> trashed;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(user.home() / ".tolvaren-trash")) {
    if (entry.is_regular_file() && entry.path().filename() == "old.txt") trashed.push_back(entry.path());
  }
  ASSERT_EQ(trashed.size(), 1u);
  EXPECT_EQ(testing::read_file(trashed.front()), "keep me");
}

TEST_F(CliSync, AnUnknownPairIsAPlanningError) {
  const auto run = user.run({"sync", "no-such-pair", "--auto-confirm"});
  EXPECT_EQ(run.out, kPreview);
  EXPECT_EQ(run.err, "Error previewing sync: Not found: Sync pair no-such-pair\n");
}

// Account removal goes through the same link; the fixture's account is the
// remote `alias` of the server's configuration.
using CliAccounts = CliSync;

TEST_F(CliAccounts, RemoveAccountRemovesItsPairsAndItsRemote) {
  const std::string id = fixture.account().id;
  const auto run = user.run({"remove-account", id});
  EXPECT_EQ(run.out, "Removing account " + id + "...\nSuccessfully removed account.\n");
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(db::list_accounts(fixture.db())->empty());
  EXPECT_FALSE(*db::get_sync_pair(fixture.db(), fixture.pair_id()));
  EXPECT_EQ(testing::read_file(fixture.rclone().config_file()).find("[alias]"), std::string::npos);
}

TEST_F(CliAccounts, AnAccountWhosePairTheApplicationSyncsStays) {
  const auto folder = platform::sync_lock_folder(user.data_folder());
  std::filesystem::create_directories(folder);
  auto held = platform::FileLock::try_lock(sync_engine::pair_lock_path(folder, fixture.pair_id()));
  ASSERT_TRUE(held && *held);
  const auto run = user.run({"remove-account", fixture.account().id});
  EXPECT_EQ(run.err, "Failed to remove account: Sync pair " + fixture.pair_id() + " is already syncing\n");
  EXPECT_EQ(db::list_accounts(fixture.db())->size(), 1u);
}

TEST(CliAccountsWithoutApplication, SayOnlyThatTheApplicationIsNotRunning) {
  const CliUser user;
  for (const std::vector<std::string>& args : {std::vector<std::string>{"remove-account", "a1"},
                                               std::vector<std::string>{"sync", "p1"}}) {
    const auto run = user.run(args);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err,
              "Error: Tolvaren daemon doesn't appear to be running.\n"
              "Please start the Tolvaren application first so rclone RC is active.\n");
  }
}

}  // namespace
}  // namespace tolvaren::cli
