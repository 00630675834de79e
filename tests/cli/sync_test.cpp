// A command-line sync against a real `rclone rcd` that stands for the running
// application's: the built executable finds it through the link file and
// syncs the fixture's pair in the fixture's databases.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>

#include "cli/cli_process.h"
#include "db/accounts.h"
#include "db/settings.h"
#include "platform/app_paths.h"
#include "platform_base/file_lock.h"
#include "sidecar/ipc_info.h"
#include "sync_engine/core/pair_sync_guard.h"
#include "test_support/sync_fixture.h"

namespace tolvaren::cli {
namespace {

using testing::CliRun;
using testing::CliUser;
using testing::SyncFixture;

// These tests run the built executable against a live rclone and compare exit status, stdout and
// stderr exactly. SyncFixture owns the server, the databases and both sides of one pair; CliUser
// owns the home from which the program starts. SetUp joins them: the user's data folder becomes a
// link to the fixture's store, and the link file there tells the program how to reach rclone. A
// test then shapes the two sides, often after seeding a baseline, runs a sync and checks the
// files. The last tests cover accounts and a program without a link file.
class CliSync : public ::testing::Test {
 protected:
  // Googletest builds a new object for each test, so the folders and the server are not shared
  // between tests. The symlink can be made only while nothing exists yet at the data folder's
  // path.
  void SetUp() override {
    // The program's data folder is the fixture's store.
    std::filesystem::create_symlink(fixture.store().folder(), user.data_folder());
    // The link file carries port, user and password. Without it the program would stop with the
    // message that the application is not running.
    ASSERT_TRUE(sidecar::write_ipc_info(
        user.data_folder() / sidecar::kIpcFileName,
        testing::link_to_own_child(fixture.rclone().port(), fixture.rclone().user(), fixture.rclone().password())));
  }

  // No answer means that the program gets no input; an empty string is a separate case. The flag
  // and an answer are independent, so a test can give either, both or neither.
  CliRun sync(bool auto_confirm, const std::optional<std::string>& answer = std::nullopt) {
    std::vector<std::string> args{"sync", fixture.pair_id()};
    if (auto_confirm) args.emplace_back("--auto-confirm");
    return user.run(args, answer);
  }

  // Members are built in this order and destroyed in reverse, so the store that the user's symlink
  // points to outlives the user.
  SyncFixture fixture;
  CliUser user;
};

// This is a plain pointer: adding the result of changes() works because that is a std::string, but
// before a string literal it has to be wrapped in one.
constexpr const char* kPreview = "Previewing sync changes...\n";

// Conflicts and skipped names are not part of these counts; the program reports them separately.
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
  // Two files are counted though a folder is made as well: docs itself is not a change.
  EXPECT_EQ(first.out, kPreview + changes(2, 0, 0) + "Executing sync...\nSync completed successfully!\n");
  EXPECT_EQ(fixture.remote_tree(), (std::map<std::string, std::string>{{"a.txt", "hello"}, {"docs/b.txt", "world"}}));
  EXPECT_TRUE(fixture.in_sync());

  // The second run starts from what the first one left, so it also shows that a completed sync
  // does not plan its own copies again.
  const auto second = sync(true);
  EXPECT_EQ(second.out, std::string(kPreview) + "Everything is up to date. No changes needed.\n");
  EXPECT_EQ(second.err, "");
}

TEST_F(CliSync, OnlyASingleYProceeds) {
  const std::string question = "\nProceed with sync? [y/N]\n";
  fixture.write_local("a.txt", "hello");
  // The last two are an empty input and none at all: both count as no, so a run without a terminal
  // cannot sync by accident.
  const std::optional<std::string> refusals[] = {"yes\n", "Yes\n", "n\n", "\n", "yy\n", "", std::nullopt};
  for (const auto& answer : refusals) {
    SCOPED_TRACE(answer ? "answer [" + *answer + "]" : "no input");
    const auto run = sync(false, answer);
    EXPECT_EQ(run.out, kPreview + changes(1, 0, 0) + question + "Sync aborted by user.\n");
    EXPECT_EQ(run.err, "");
    // A refusal leaves the remote empty, which is also why each further refusal sees the same
    // single file to create.
    EXPECT_TRUE(fixture.remote_tree().empty());
  }
  int n = 0;
  // Blanks around the letter are ignored, and the last answer ends without a newline.
  for (const std::string answer : {"y\n", "Y\n", "  y  \n", "\ty"}) {
    SCOPED_TRACE("answer [" + answer + "]");
    const std::string file = "f" + std::to_string(++n) + ".txt";
    fixture.write_local(file, "x");
    const auto run = sync(false, answer);
    // The first accepted run also carries a.txt, which every refusal above left waiting: a.txt and
    // f1.txt make 2. Later rounds find just their own new file.
    EXPECT_EQ(run.out, kPreview + changes(n == 1 ? 2 : 1, 0, 0) + question +
                           "Executing sync...\nSync completed successfully!\n");
    EXPECT_EQ(fixture.read_remote(file), "x");
  }
}

TEST_F(CliSync, TheDeletionGuardStopsBothWithAndWithoutAutoConfirm) {
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) fixture.write_both(name, "same");
  // The baseline records the three files as synced. Without it, a file missing on one side would
  // look new on the other and be copied back, not deleted.
  fixture.seed_baseline();
  // The guard allows as many deletions as its number: two are over a limit of 1.
  fixture.set_setting("globalMaxDeletionGuard", "1");
  fixture.remove_local("a.txt");
  fixture.remove_local("b.txt");
  const std::string warning = "WARNING: Deletion guard triggered. Too many deletions!\n";

  // The "y" is there to show that it does not matter: the guard ends the run before the question
  // is put.
  const auto asked = sync(false, "y\n");
  EXPECT_EQ(asked.out, kPreview + changes(0, 0, 2));
  EXPECT_EQ(asked.err, warning + "Aborting due to deletion guard. Override in UI.\n");

  // Auto-confirm goes past the warning, but applying the plan checks the guard again and refuses.
  // Both places must keep the check, since this path does not stop at the first.
  const auto forced = sync(true);
  EXPECT_EQ(forced.out, kPreview + changes(0, 0, 2) + "Executing sync...\n");
  EXPECT_EQ(forced.err, warning + "Sync failed: Config error: Deletion guard: 2 deletions exceeds threshold of 1\n");
  // All three files are still on the remote, so the refusal came before the first deletion and not
  // partway through.
  EXPECT_EQ(fixture.remote_tree().size(), 3u);
}

TEST_F(CliSync, APairTheApplicationIsSyncingIsRefused) {
  fixture.write_local("a.txt", "hello");
  const auto folder = platform::sync_lock_folder(user.data_folder());
  std::filesystem::create_directories(folder);
  // This test process stands for the application holding the pair.
  auto held = platform::FileLock::try_lock(sync_engine::pair_lock_path(folder, fixture.pair_id()));
  // The first test says that the attempt itself worked, the second that the lock was obtained.
  ASSERT_TRUE(held && *held);

  const auto run = sync(true);
  // The preview does not need the lock: the plan is printed in full, and the run is refused only
  // when it comes to execute it.
  EXPECT_EQ(run.out, kPreview + changes(1, 0, 0) + "Executing sync...\n");
  EXPECT_EQ(run.err, "Sync failed: Sync pair " + fixture.pair_id() + " is already syncing\n");
  EXPECT_TRUE(fixture.remote_tree().empty());

  // Dropping the lock is enough for the same command to succeed; no restart or cleanup is needed
  // between the two runs.
  held->reset();
  EXPECT_EQ(sync(true).err, "");
  EXPECT_EQ(fixture.read_remote("a.txt"), "hello");
}

TEST_F(CliSync, FilesItDeletesGoToTheApplicationsTrash) {
  fixture.write_both("old.txt", "keep me");
  fixture.seed_baseline();
  // The file is in the baseline and now missing on the remote, so the plan is to delete the local
  // copy.
  fixture.remove_remote("old.txt");

  const auto run = sync(true);
  EXPECT_EQ(run.out, kPreview + changes(0, 0, 1) + "Executing sync...\nSync completed successfully!\n");
  EXPECT_FALSE(std::filesystem::exists(fixture.local_file("old.txt")));
  std::vector<std::filesystem::path> trashed;
  // The search goes through all levels, so the test does not depend on how the trash arranges its
  // folders, just on the file keeping its name.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(user.home() / ".tolvaren-trash")) {
    if (entry.is_regular_file() && entry.path().filename() == "old.txt") trashed.push_back(entry.path());
  }
  // This has to be an ASSERT, since front() on an empty vector is undefined.
  ASSERT_EQ(trashed.size(), 1u);
  EXPECT_EQ(testing::read_file(trashed.front()), "keep me");
}

TEST_F(CliSync, AnUnknownPairIsAPlanningError) {
  const auto run = user.run({"sync", "no-such-pair", "--auto-confirm"});
  // The preview line is printed before the pair is looked up, so it appears even for an id that
  // does not exist.
  EXPECT_EQ(run.out, kPreview);
  EXPECT_EQ(run.err, "Error previewing sync: Not found: Sync pair no-such-pair\n");
}

// What a script or a timer reads: each outcome's exit status beside exactly
// what it printed. Rows run in order on one pair.
TEST_F(CliSync, EachOutcomeHasItsStatusAndItsLines) {
  const std::string question = "\nProceed with sync? [y/N]\n";
  const std::string not_running =
      "Error: Tolvaren daemon doesn't appear to be running.\n"
      "Please start the Tolvaren application first so rclone RC is active.\n";
  // This user has no link file, which is what the program takes for an application that is not
  // running.
  const CliUser without_application;
  // A link file beside databases that cannot be opened.
  const CliUser broken_store;
  // A folder in place of the database file: SQLite cannot open it, while the data folder itself is
  // there and can hold the link file.
  std::filesystem::create_directories(broken_store.data_folder() / "sync-state.db");
  // With a working link the sync gets past the check for the application and fails at the
  // database, which is the case wanted below.
  ASSERT_TRUE(sidecar::write_ipc_info(
      broken_store.data_folder() / sidecar::kIpcFileName,
      testing::link_to_own_child(fixture.rclone().port(), fixture.rclone().user(), fixture.rclone().password())));

  // The steps are stored as functions and not run while the table is built. Otherwise all the
  // files would be changed before the first row ran, and the rows could not build on one another.
  const struct {
    const char* outcome;
    std::function<void()> prepare;
    std::function<CliRun()> run;
    int status;
    std::string out, err;
  } cases[] = {
      {"success", [&] { fixture.write_local("a.txt", "a"); }, [&] { return sync(true); }, 0,
       kPreview + changes(1, 0, 0) + "Executing sync...\nSync completed successfully!\n", ""},
      {"up to date", [] {}, [&] { return sync(true); }, 0,
       std::string(kPreview) + "Everything is up to date. No changes needed.\n", ""},
      {"aborted by the user", [&] { fixture.write_local("b.txt", "b"); }, [&] { return sync(false, "n\n"); }, 1,
       kPreview + changes(1, 0, 0) + question + "Sync aborted by user.\n", ""},
      {"guard",
       [&] {
         // The row before was refused, so b.txt never reached the remote and its removal leaves
         // nothing to plan. Removing a.txt, synced by the first row, is the one deletion counted.
         fixture.remove_local("b.txt");
         // Zero is a real limit and does not switch the guard off: 1 deletion is more than 0. It
         // stays set for the next row, which meets the same plan with auto-confirm.
         fixture.set_setting("globalMaxDeletionGuard", "0");
         fixture.remove_local("a.txt");
       },
       [&] { return sync(false, "y\n"); }, 1, kPreview + changes(0, 0, 1),
       "WARNING: Deletion guard triggered. Too many deletions!\nAborting due to deletion guard. Override in UI.\n"},
      {"failed apply", [] {}, [&] { return sync(true); }, 1, kPreview + changes(0, 0, 1) + "Executing sync...\n",
       "WARNING: Deletion guard triggered. Too many deletions!\n"
       "Sync failed: Config error: Deletion guard: 1 deletions exceeds threshold of 0\n"},
      {"preview error", [] {},
       [&] {
         return user.run({"sync", "no-such-pair"});
       },
       1, kPreview, "Error previewing sync: Not found: Sync pair no-such-pair\n"},
      {"not running", [] {},
       [&] {
         // The pair id belongs to another store, but the missing link is reported before any pair
         // is looked up.
         return without_application.run({"sync", fixture.pair_id()});
       },
       1, "", not_running},
      {"not running, remove-account", [] {},
       [&] {
         return without_application.run({"remove-account", "a1"});
       },
       1, "", not_running},
      {"database error", [] {}, [&] { return broken_store.run({"list-accounts"}); }, 1, "",
       "Failed to connect to local database.\n"},
      {"database error through the link", [] {},
       [&] {
         // The same broken store gives a longer message here than for list-accounts: the two
         // commands report a failed opening in their own words.
         return broken_store.run({"sync", fixture.pair_id()});
       },
       1, "",
       "Database error: Pool error: timed out waiting for connection: SQLite error: unable to open database file\n"},
      {"parse error", [] {}, [&] { return user.run({"sync"}); }, 2, "",
       "error: PAIR_ID is required\n\nFor more information, try '--help'.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outcome);
    // The preparation must come directly before its own run, because later rows rely on what
    // earlier runs synced or left undone.
    c.prepare();
    const CliRun run = c.run();
    // The statuses fall into three groups: 0 for synced or nothing to do, 1 for a refusal or
    // failure, including the user's own no, and 2 for a wrong command line.
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
  }
}

TEST_F(CliSync, WhatThePlanLeftOutIsSaidBeforeTheQuestion) {
  fixture.write_local("good.txt", "g");
  // The escape ends after 01, because n is not a hexadecimal digit; a letter from a to f there
  // would be taken into the number.
  fixture.write_local("bad\x01name.txt", "b");
  const auto run = sync(false, "n\n");
  EXPECT_EQ(run.status, 1);
  // Two files were written but one is counted: the skipped name is left out of the plan and shows
  // up in the warning on stderr.
  EXPECT_EQ(run.out, kPreview + changes(1, 0, 0) + "\nProceed with sync? [y/N]\n" + "Sync aborted by user.\n");
  EXPECT_EQ(run.err,
            "Warning: Skipped 1 name that rclone cannot sync intact: First: bad\x01name.txt. Names holding control "
            "characters, DEL, U+FFFD or the symbols and quote rclone writes in their place are left out on both "
            "sides.\n");
}

// A pair that leaves every conflict to the user: a change on both sides is
// all such a plan holds.
TEST_F(CliSync, APlanOfOnlyConflictsNamesThemAndIsNotUpToDate) {
  std::vector<std::string> names;
  // Twelve is two more than the ten names the program lists. The leading zero keeps the order of
  // names equal to the order of numbers.
  for (int i = 1; i <= 12; ++i) names.push_back(fmt::format("c{:02}.txt", i));
  for (const auto& name : names) fixture.write_both(name, "base");
  // The baseline is taken while both sides say "base", so the edits that follow are changes on
  // both sides and not two unrelated files.
  fixture.seed_baseline();
  db::SyncPairUpdate update;
  update.conflict_resolution = "manual";
  fixture.update_pair(update);
  const auto later = std::chrono::system_clock::now() + std::chrono::hours(1);
  for (const auto& name : names) {
    fixture.write_local(name, "local edit");
    fixture.write_remote(name, "remote edit!");
    // The time is set after the write, which would otherwise replace it with the present one.
    fixture.set_remote_mtime(name, later);
  }

  const auto run = sync(true);
  std::string listed;
  for (int i = 0; i < 10; ++i) listed += "  " + names[i] + "\n";
  // Auto-confirm does not settle conflicts. Nothing can be applied, so the run fails without an
  // "Executing sync..." line, and a timer that runs it can see that someone is needed.
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, kPreview + std::string("12 conflicts need your decision:\n") + listed +
                         "  and 2 more\nResolve them in the Tolvaren window.\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(fixture.read_remote("c01.txt"), "remote edit!");

  // With one left, and a change beside it, the conflict still shows before the question.
  // The others are made the same on both sides, their times included: a copy
  // written a few seconds after its twin (as long as the first sync took) is
  // another file, and a conflict of its own.
  const auto settled = std::chrono::system_clock::now();
  // The loop starts at 1, so c01.txt keeps its conflict. The remaining eleven get the same text
  // and the same time on both sides and drop out of the plan.
  for (std::size_t i = 1; i < names.size(); ++i) {
    fixture.write_remote(names[i], "local edit");
    fixture.set_remote_mtime(names[i], settled);
    fixture.set_local_mtime(names[i], settled);
  }
  fixture.write_local("new.txt", "n");
  const auto mixed = sync(false, "n\n");
  // The conflict is not counted among the changes, and it is listed ahead of the question. With a
  // single one the wording changes to "1 conflict needs".
  EXPECT_EQ(mixed.out, kPreview + changes(1, 0, 0) + "1 conflict needs your decision:\n  c01.txt\n" +
                           "Resolve them in the Tolvaren window.\n\nProceed with sync? [y/N]\nSync aborted by user.\n");
}

// add-pair stores "newer": the side changed last wins, whichever it is.
TEST_F(CliSync, APairStoredByAddPairLetsTheNewerSideWin) {
  fixture.write_both("remote_newer.txt", "base");
  fixture.write_both("local_newer.txt", "base");
  // Both files must be in the baseline, so that the later edits count as changes on both sides and
  // the conflict rule has to decide.
  fixture.seed_baseline();
  db::SyncPairUpdate update;
  update.conflict_resolution = "newer";
  fixture.update_pair(update);
  const auto now = std::chrono::system_clock::now();
  fixture.write_local("remote_newer.txt", "local edit");
  fixture.write_remote("remote_newer.txt", "remote edit!");
  fixture.set_remote_mtime("remote_newer.txt", now + std::chrono::hours(1));
  fixture.write_local("local_newer.txt", "local edit");
  fixture.write_remote("local_newer.txt", "remote edit!");
  // An hour behind the local edit, but still different from the baseline: the remote side has
  // changed too, and loses because it is older.
  fixture.set_remote_mtime("local_newer.txt", now - std::chrono::hours(1));

  const auto run = sync(true);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  // Two updates, one in each direction: the counts do not tell which side is written, so the
  // contents are checked below.
  EXPECT_EQ(run.out, kPreview + changes(0, 2, 0) + "Executing sync...\nSync completed successfully!\n");
  EXPECT_EQ(fixture.read_local("remote_newer.txt"), "remote edit!");
  EXPECT_EQ(fixture.read_remote("local_newer.txt"), "local edit");
  EXPECT_TRUE(fixture.in_sync());
}

// The stored pause of the application holds for the command line too, with
// the desktop's own words, until it is lifted.
TEST_F(CliSync, TheStoredGlobalPauseRefusesTheSyncUntilItIsLifted) {
  fixture.write_local("a.txt", "hello");
  // Written through the test's own handle; the program finds it because its data folder is a link
  // to the same store.
  ASSERT_TRUE(db::set_setting(fixture.db(), "syncGlobalPaused", "true"));
  const auto paused = sync(true);
  EXPECT_EQ(paused.status, 1);
  // Not even the preview line is printed, so the pause is checked before any planning, and
  // auto-confirm does not get round it.
  EXPECT_EQ(paused.out, "");
  EXPECT_EQ(paused.err, "Sync is paused\n");
  EXPECT_TRUE(fixture.remote_tree().empty());

  ASSERT_TRUE(db::set_setting(fixture.db(), "syncGlobalPaused", "false"));
  const auto resumed = sync(true);
  EXPECT_EQ(resumed.status, 0);
  EXPECT_EQ(fixture.read_remote("a.txt"), "hello");
}

TEST_F(CliSync, ANewPairMakesItsRemoteFolderAndAVanishedOneIsLeftAlone) {
  // The pair has not been synced yet, so there is nothing to lose: a missing remote folder here
  // means one still to be made.
  std::filesystem::remove_all(fixture.remote_root());
  fixture.write_local("a.txt", "a");
  const auto first = sync(true);
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.out, kPreview + changes(1, 0, 0) + "Executing sync...\nSync completed successfully!\n");
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(fixture.read_remote("a.txt"), "a");

  std::filesystem::remove_all(fixture.remote_root());
  // Now a.txt has been synced, and an absent folder could be read as the deletion of everything in
  // it. The preview has to stop, or the plan would delete the local files.
  const auto gone = sync(true);
  EXPECT_EQ(gone.status, 1);
  EXPECT_EQ(gone.out, kPreview);
  EXPECT_EQ(gone.err, "Error previewing sync: Diff error: Remote folder '" + fixture.remote_fs() +
                          "Sync' is missing; nothing was planned, so that the files synced to it are not deleted "
                          "locally\n");
  // The local copy is the last one left at this point, so its survival is what the refusal is for.
  EXPECT_EQ(fixture.read_local("a.txt"), "a");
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
  // The pair goes together with its account, so no pair is left that points to an account that no
  // longer exists.
  EXPECT_FALSE(*db::get_sync_pair(fixture.db(), fixture.pair_id()));
  // The remote is removed from rclone's own configuration file as well, which is why this command
  // needs the running application.
  EXPECT_EQ(testing::read_file(fixture.rclone().config_file()).find("[alias]"), std::string::npos);
}

TEST_F(CliAccounts, AnAccountWhosePairTheApplicationSyncsStays) {
  const auto folder = platform::sync_lock_folder(user.data_folder());
  std::filesystem::create_directories(folder);
  auto held = platform::FileLock::try_lock(sync_engine::pair_lock_path(folder, fixture.pair_id()));
  // The held lock is on the pair, not on the account: removing an account has to respect the lock
  // of the pair that belongs to it.
  ASSERT_TRUE(held && *held);
  const auto run = user.run({"remove-account", fixture.account().id});
  EXPECT_EQ(run.err, "Failed to remove account: Sync pair " + fixture.pair_id() + " is already syncing\n");
  // The refusal leaves the account stored, so the command can be repeated once the sync is over.
  EXPECT_EQ(db::list_accounts(fixture.db())->size(), 1u);
}

// The command line takes no provider settings: it attaches a remote the
// user configured, and refuses to make one that could never connect.
TEST(CliAddAccount, AttachesAConfiguredRemoteOfItsTypeAndRefusesToMakeOneWithoutSettings) {
  // The fixture is built here and not taken from CliSync, because it needs the option that adds an
  // sftp server; the link to the store is then set up by hand in the same way.
  SyncFixture fixture(testing::SyncFixtureOptions{.sftp = true});
  CliUser user;
  std::filesystem::create_symlink(fixture.store().folder(), user.data_folder());
  ASSERT_TRUE(sidecar::write_ipc_info(
      user.data_folder() / sidecar::kIpcFileName,
      testing::link_to_own_child(fixture.rclone().port(), fixture.rclone().user(), fixture.rclone().password())));
  // The user's own remote: the fixture's sftp server under another name.
  auto settings = fixture.rc().call<Json>("config/get", Json{{"name", testing::kSftpRemote}});
  ASSERT_TRUE(settings) << settings.error().message();
  std::map<std::string, std::string> parameters;
  for (const auto& [key, value] : settings->items()) {
    // The type is passed to create_remote as an argument of its own and must not be among the
    // parameters too.
    if (key != "type") parameters[key] = value.get<std::string>();
  }
  ASSERT_TRUE(fixture.rc().create_remote("configured", "sftp", parameters));

  const auto refused = user.run({"add-account", "sftp", "Work", "-r", "new"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "Adding account 'Work' (provider: sftp)...\n");
  EXPECT_EQ(refused.err,
            "Failed to add account: sftp needs settings the command line does not take: add the account in the "
            "Tolvaren window, or configure an rclone remote of type sftp and name it with --remote\n");
  const auto remotes = fixture.rc().list_remotes();
  // The refusal has to come before rclone is asked to make anything; otherwise a remote that
  // cannot connect would stay in the configuration.
  EXPECT_EQ(std::count(remotes->begin(), remotes->end(), "new"), 0) << "no remote made";

  // The remote exists, but its type is compared with the provider asked for, so an sftp remote
  // cannot be attached as s3.
  const auto wrong = user.run({"add-account", "s3", "Work", "-r", "configured"});
  EXPECT_EQ(wrong.err,
            "Failed to add account: Remote 'configured' is a sftp remote, which the provider s3 cannot use\n");
  const auto unknown = user.run({"add-account", "ftp", "Work", "-r", "configured"});
  // A find limited to position 0 is a test for how the text begins; the rest of the list of
  // providers may grow without touching this test.
  EXPECT_EQ(unknown.err.rfind("Failed to add account: Unsupported provider: ftp (accepted: b2, s3, box, ", 0), 0u)
      << unknown.err;

  const auto added = user.run({"add-account", "sftp", "Work", "-r", "configured"});
  EXPECT_EQ(added.status, 0) << added.err;
  const auto accounts = db::list_accounts(fixture.db());
  // The fixture's own account and the new one: the refused attempts above have stored nothing.
  ASSERT_EQ(accounts->size(), 2u);
  // The list is taken to run from the oldest to the newest, so the new account is the last. The
  // reference stays good as long as accounts lives.
  const db::Account& work = accounts->back();
  EXPECT_EQ(work.rclone_remote_name, "configured");
  EXPECT_EQ(added.out, "Adding account 'Work' (provider: sftp)...\nSuccessfully added account. ID: " + work.id + "\n");
  // A remote belongs to one account at most; the error names the account that holds it.
  EXPECT_EQ(user.run({"add-account", "sftp", "Again", "-r", "configured"}).err,
            "Failed to add account: Remote 'configured' already belongs to account 'Work'\n");

  const auto folder = fixture.work_dir() / "work-local";
  std::filesystem::create_directories(folder);
  testing::write_file(folder / "report.txt", "quarterly");
  const auto pair =
      user.run({"add-pair", "-a", work.id, "-l", folder.string(), "-r", "configured:Work", "-m", "two-way"});
  ASSERT_EQ(pair.status, 0) << pair.err;
  // The id follows the last space of the output; taking 36 characters leaves off the newline after
  // it.
  const std::string pair_id = pair.out.substr(pair.out.rfind(' ') + 1, 36);
  const auto synced = user.run({"sync", pair_id, "--auto-confirm"});
  EXPECT_EQ(synced.status, 0) << synced.err;
  EXPECT_EQ(synced.err, "");
  // The remote path configured:Work ends up as the folder Work under the server's root, which
  // shows that the attached remote really connects.
  EXPECT_EQ(testing::read_file(fixture.rclone().sftp_root() / "Work" / "report.txt"), "quarterly");
}

TEST(CliAccountsWithoutApplication, SayOnlyThatTheApplicationIsNotRunning) {
  const CliUser user;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"remove-account", "a1"}, std::vector<std::string>{"sync", "p1"}}) {
    const auto run = user.run(args);
    // The usual first lines, such as "Removing account a1...", are missing too: the link is
    // checked before a command says what it is doing.
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err,
              "Error: Tolvaren daemon doesn't appear to be running.\n"
              "Please start the Tolvaren application first so rclone RC is active.\n");
  }
}

}  // namespace
}  // namespace tolvaren::cli
