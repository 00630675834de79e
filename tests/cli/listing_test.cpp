// list-accounts and list-pairs as a user sees them: the built executable over
// the databases of its data folder.
#include <gtest/gtest.h>

#include <thread>

#include "cli/cli_process.h"
#include "cli/listing.h"
#include "db/accounts.h"
#include "db/pool.h"
#include "db/sync_pairs.h"
#include "test_support/db_fixture.h"

namespace tolvaren::cli {
namespace {

using testing::CliUser;

// These tests run the built executable for list-accounts, list-pairs and sync-all and compare its
// printed text with exact strings; the path shortener alone is called directly. A CliUser stands
// for one user with a data folder of their own. A test fills that user's databases through
// open_store, often newest row first, then runs the program as a separate process that reads the
// same databases. Expected output is written out in full, so a change of column width, order or
// wording shows up here.
db::Account stored_account(db::DbPool& db, std::string id, std::string name, std::string provider,
                           std::string created_at) {
  // Members of a braced list are evaluated left to right, so the remote's name is built from
  // created_at before the last member moves it away. Accounts with different times therefore get
  // different remote names.
  db::Account account{std::move(id), std::move(name), std::move(provider),  "remote-" + created_at,
                      "idle",        std::nullopt,    std::move(created_at)};
  EXPECT_TRUE(db::insert_account(db, account));
  return account;
}

// The limit is 30 characters, counting the dots. A path of 30 stays whole; one of 31 becomes three
// dots and its last 27 characters, so the end of the path, which tells folders apart, is what
// remains.
TEST(CliListing, ShortenedLocalPathsCutByCharacters) {
  const std::string thirty(30, 'a');
  const struct {
    std::string path;
    std::string shown;
  } cases[] = {
      {"", ""},
      {"/home/u/Docs", "/home/u/Docs"},
      {thirty, thirty},
      {"b" + thirty, "..." + std::string(27, 'a')},
      // 37 characters in more bytes: cut by characters, never inside one.
      {"/home/jürgen/Dokumente/Bücher/Ärger/ö", "...en/Dokumente/Bücher/Ärger/ö"},
      {"/home/u/" + std::string(10, 'x') + "日本語のフォルダ名前です長い",
       ".../u/xxxxxxxxxx日本語のフォルダ名前です長い"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(shortened_local_path(c.path), c.shown);
  }
}

TEST(CliListing, AccountsPrintAsATableOldestFirst) {
  const CliUser user;
  auto db = user.open_store();
  // The younger account goes in first, so rows printed in order of insertion would fail the test.
  stored_account(*db, "acc-2", "A name longer than twenty characters", "s3", "2026-01-02T00:00:00Z");
  stored_account(*db, "acc-1", "Work", "drive", "2026-01-01T00:00:00Z");

  const auto run = user.run({"list-accounts"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  // Names are padded to 20 characters but not cut: the longer one pushes its own type column to
  // the right and leaves the other row alone.
  EXPECT_EQ(run.out, "ID                                       | Name                 | Type\n" + std::string(80, '-') +
                         "\n"
                         "acc-1                                    | Work                 | drive\n"
                         "acc-2                                    | A name longer than twenty characters | s3\n");
}

TEST(CliListing, NoAccountsPrintsTheHeaderOnlyAndMakesTheDatabases) {
  const CliUser user;
  const auto run = user.run({"list-accounts"});
  EXPECT_EQ(run.out,
            "ID                                       | Name                 | Type\n" + std::string(80, '-') + "\n");
  // This test does not call open_store, so the file can only come from the run itself.
  EXPECT_TRUE(std::filesystem::exists(user.data_folder() / "sync-state.db"));
}

TEST(CliListing, PairsPrintWithTheirActiveFlagAndShortenedPath) {
  const CliUser user;
  auto db = user.open_store();
  const auto work = stored_account(*db, "acc-1", "Work", "drive", "2026-01-01T00:00:00Z");
  const auto home = stored_account(*db, "acc-2", "Home", "drive", "2026-01-02T00:00:00Z");
  auto first = testing::sample_pair(work.id, "/home/jürgen/Dokumente/Bücher/Ärger/ö", "remote-1:Books");
  first.id = "pair-1";
  first.created_at = "2026-01-01T00:00:00Z";
  auto second = testing::sample_pair(home.id, "/srv/x", "remote-2:X");
  second.id = "pair-2";
  second.is_active = false;
  second.created_at = "2026-01-02T00:00:00Z";
  // Inserted in reverse of their creation times, so that the expected order has to come from
  // created_at.
  ASSERT_TRUE(db::insert_sync_pair(*db, second));
  ASSERT_TRUE(db::insert_sync_pair(*db, first));

  const std::string header =
      "Pair ID                                  | Account ID                               | "
      "Active     | Local Path\n" +
      std::string(110, '-') + "\n";
  const std::string row1 =
      "pair-1                                   | acc-1                                    | true       | "
      "...en/Dokumente/Bücher/Ärger/ö\n";
  const std::string row2 =
      "pair-2                                   | acc-2                                    | false      | /srv/x\n";
  EXPECT_EQ(user.run({"list-pairs"}).out, header + row1 + row2);
  // The filter compares account ids, not names, and an id that matches nothing prints the bare
  // header.
  EXPECT_EQ(user.run({"list-pairs", "--account-id", "acc-2"}).out, header + row2);
  EXPECT_EQ(user.run({"list-pairs", "--account-id", "nobody"}).out, header);
}

// No link file to a running application is written here, yet sync-all gives its answer: with no
// pair switched on it ends before it needs one.
TEST(CliListing, SyncAllWithOnlySwitchedOffPairsSyncsNothing) {
  const CliUser user;
  auto db = user.open_store();
  const auto work = stored_account(*db, "acc-1", "Work", "drive", "2026-01-01T00:00:00Z");
  auto pair = testing::sample_pair(work.id, "/srv/x", "remote-1:X");
  pair.is_active = false;
  ASSERT_TRUE(db::insert_sync_pair(*db, pair));
  const auto run = user.run({"sync-all", "--auto-confirm"});
  EXPECT_EQ(run.out, "No active sync pairs found.\n");
  EXPECT_EQ(run.err, "");
}

TEST(CliListing, AStoreThatCannotBeOpenedIsSaidOnce) {
  const CliUser user;
  // A file where the data folder should be.
  std::filesystem::create_directories(user.xdg_data_home());
  testing::write_file(user.data_folder(), "not a folder");
  const auto run = user.run({"list-pairs"});
  // Nothing goes to stdout, so the table header must not be printed until the store is open.
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "Failed to connect to local database.\n");
}

}  // namespace
}  // namespace tolvaren::cli
