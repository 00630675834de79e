// add-pair and remove-pair from the command line, straight in the databases.
#include <gtest/gtest.h>

#include "cli/cli_process.h"
#include "cli/pairs.h"
#include "db/accounts.h"
#include "db/pool.h"
#include "db/sync_pairs.h"
#include "test_support/db_fixture.h"

namespace tolvaren::cli {
namespace {

using testing::CliUser;

// These tests run add-pair and remove-pair through the built executable and then look into the
// databases with the db functions to see what was really stored. An account has to be inserted
// first, since add-pair refuses an unknown one, and a local folder has to exist on disk for the
// same reason. The new pair's id is known only from the printed text, so id_after cuts it out and
// the stored row is fetched by it. Refusals are checked both for their exact message and for
// leaving no pair behind.
std::string id_after(const std::string& out, const std::string& prefix) {
  const auto at = out.find(prefix);
  // Without the prefix the id is empty, and the caller's comparison of the whole output then fails
  // and shows what was printed.
  if (at == std::string::npos) return {};
  const auto start = at + prefix.size();
  // If no newline follows, find gives npos; npos minus start is still larger than what remains,
  // and substr stops at the end of the text.
  return out.substr(start, out.find('\n', start) - start);
}

TEST(CliPairs, AddPairStoresTheMappedModeAndTheCommandLinesDefaults) {
  const CliUser user;
  auto db = user.open_store();
  const auto account = testing::sample_account("work");
  ASSERT_TRUE(db::insert_account(*db, account));
  const struct {
    const char* typed;
    // The words typed by the user differ from the words in the database. The stored ones are what
    // the rest of the program reads, so changing the right column would break pairs that already
    // exist.
    const char* stored;
  } modes[] = {{"two-way", "bidirectional"}, {"local-to-cloud", "push"}, {"cloud-to-local", "pull"}};
  for (const auto& mode : modes) {
    SCOPED_TRACE(mode.typed);
    const std::string local = (user.home() / mode.typed).string();
    // add-pair refuses a folder that does not exist. Each mode gets its own folder, so the three
    // pairs do not share a local path.
    std::filesystem::create_directories(local);
    const auto run = user.run({"add-pair", "-a", account.id, "-l", local, "-r", "work:Docs", "-m", mode.typed});
    EXPECT_EQ(run.err, "");
    const std::string id = id_after(run.out, "Successfully created sync pair. ID: ");
    EXPECT_EQ(run.out, "Adding sync pair...\nSuccessfully created sync pair. ID: " + id + "\n");
    auto stored = db::get_sync_pair(*db, id);
    // The outer test is for a query that failed, the inner one for a pair that was not found; both
    // must pass before the double dereference.
    ASSERT_TRUE(stored && *stored);
    const db::SyncPair& pair = **stored;
    EXPECT_EQ(pair.sync_mode.text(), mode.stored);
    EXPECT_EQ(pair.account_id, account.id);
    EXPECT_EQ(pair.local_path, local);
    EXPECT_EQ(pair.remote_path, "work:Docs");
    EXPECT_EQ(pair.deletion_policy, "prompt");
    EXPECT_EQ(pair.change_detection.text(), "mtime");
    EXPECT_EQ(pair.conflict_resolution.text(), "newer");
    // The stored text stays "newer" while the parsed value is Newest, so reading a pair must
    // accept this spelling.
    EXPECT_EQ(pair.conflict_resolution.value(), db::ConflictResolution::Newest);  // the newer side wins
    EXPECT_TRUE(pair.is_active);
    EXPECT_EQ(pair.max_deletion_guard, 50);
    EXPECT_EQ(pair.sync_interval_seconds, 0);
    EXPECT_FALSE(pair.performance_profile);
    EXPECT_FALSE(pair.versioning_enabled);
    EXPECT_EQ(pair.versioning_max_versions, 5);
  }
}

TEST(CliPairs, AnUnknownModeIsRefusedBeforeAnythingIsStored) {
  const CliUser user;
  // The stored names are refused as input, and matching is by exact case: "Two-Way" is as unknown
  // as an empty mode.
  for (const char* mode : {"push", "bidirectional", "Two-Way", "upload", ""}) {
    SCOPED_TRACE(mode);
    // Neither the account nor the folder exists, yet the mode is the error reported, so it is
    // checked first. Even the "Adding sync pair..." line does not appear.
    const auto run = user.run({"add-pair", "-a", "A", "-l", "/home/u/x", "-r", "work:x", "-m", mode});
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, std::string("Failed to create sync pair: Unknown sync mode '") + mode +
                           "': use two-way, local-to-cloud or cloud-to-local\n");
  }
  // The mode is refused before the store is opened, because opening it would have made this file.
  EXPECT_FALSE(std::filesystem::exists(user.data_folder() / "sync-state.db"));
}

TEST(CliPairs, AddPairRefusesFoldersItMustNotSyncAndStoresNothing) {
  const CliUser user;
  auto db = user.open_store();
  const auto account = testing::sample_account("work");
  ASSERT_TRUE(db::insert_account(*db, account));
  const std::string home = user.home().string();
  std::filesystem::create_directories(user.home() / "docs");
  // The trash folder has to exist here; otherwise the case below could be refused as a missing
  // folder and would not show the rule for the trash.
  std::filesystem::create_directories(user.home() / ".tolvaren-trash");
  const struct {
    std::string local;
    std::string remote;
    std::string error;
  } cases[] = {
      {"/", "work:x", "Local folder must not be the root folder '/'"},
      {"docs", "work:x", "Local folder must be an absolute path: 'docs'"},
      {"~", "work:x", "Local folder must be an absolute path: '~'"},
      {home + "/docs/../docs", "work:x",
       "Local folder must be written in normal form, '" + home + "/docs' instead of '" + home + "/docs/../docs'"},
      {home + "/missing", "work:x", "Local folder does not exist or is not a folder: '" + home + "/missing'"},
      {user.data_folder().string(), "work:x",
       "Local folder must not be the application's data folder or inside it: '" + user.data_folder().string() + "'"},
      {home + "/.tolvaren-trash", "work:x",
       "Local folder must not be the trash folder or inside it: '" + home + "/.tolvaren-trash'"},
      {home + "/docs", "work:Docs/../..", "Remote path must not contain a '..' segment"},
      {home + "/docs", "Docs", "Remote path must start with the remote's name and a colon, as in 'remote:folder'"},
  };
  // Each row breaks one rule and keeps to the others, so the message shows which check refused it.
  // For example, docs exists, and docs/../docs is refused for its form alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.local + " " + c.remote);
    const auto run = user.run({"add-pair", "-a", account.id, "-l", c.local, "-r", c.remote, "-m", "two-way"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "Adding sync pair...\n");
    EXPECT_EQ(run.err, "Failed to create sync pair: " + c.error + "\n");
  }
  // One look after the loop covers all the rows, since they share a database.
  EXPECT_TRUE(db::list_sync_pairs(*db)->empty());
}

TEST(CliPairs, AddPairForAnUnknownAccountSaysSo) {
  const CliUser user;
  // With a real folder and a well-formed remote path, the account is the one thing left to refuse.
  std::filesystem::create_directories(user.home() / "x");
  const auto run =
      user.run({"add-pair", "-a", "nobody", "-l", (user.home() / "x").string(), "-r", "work:x", "-m", "two-way"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "Adding sync pair...\n");
  EXPECT_EQ(run.err, "Failed to create sync pair: Account not found: nobody\n");
  EXPECT_TRUE(db::list_sync_pairs(*user.open_store())->empty());
}

TEST(CliPairs, RemovePairRemovesAndAnUnknownIdIsNoError) {
  const CliUser user;
  auto db = user.open_store();
  const auto account = testing::sample_account("work");
  ASSERT_TRUE(db::insert_account(*db, account));
  // Inserted straight through the db layer, so the folder need not exist; the checks on paths
  // belong to add-pair.
  const auto pair = testing::sample_pair(account.id, "/home/u/x", "work:x");
  ASSERT_TRUE(db::insert_sync_pair(*db, pair));

  const auto removed = user.run({"remove-pair", pair.id});
  EXPECT_EQ(removed.out, "Removing sync pair " + pair.id + "...\nSuccessfully removed sync pair.\n");
  // The single dereference opens the query's result; what is tested is the optional pair inside,
  // which must be empty.
  EXPECT_FALSE(*db::get_sync_pair(*db, pair.id));

  // Removal is reported the same way whether or not the pair was there, so a script may repeat it.
  const auto unknown = user.run({"remove-pair", "no-such-pair"});
  EXPECT_EQ(unknown.out, "Removing sync pair no-such-pair...\nSuccessfully removed sync pair.\n");
  EXPECT_EQ(unknown.err, "");
}

}  // namespace
}  // namespace tolvaren::cli
