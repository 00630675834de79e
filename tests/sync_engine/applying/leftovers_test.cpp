// What a killed run leaves in the app data folder goes at the next start; what
// a live run still uses, and what belongs to a pair that exists, stays.
#include "sync_engine/applying/leftovers.h"

#include <gtest/gtest.h>

#include "platform_base/file_lock.h"
#include "sync_engine/core/pair_sync_guard.h"
#include "test_support/db_fixture.h"
#include "test_support/temp_dir.h"

namespace tolvaren::sync_engine {
namespace {

namespace fs = std::filesystem;

// Moves the file's last write time back. Call it after the file is written, since writing sets the
// time to now again.
void age(const fs::path& file, std::chrono::minutes by) {
  fs::last_write_time(file, fs::file_time_type::clock::now() - by);
}

TEST(Leftovers, OldTransferListsAndLocksOfRemovedPairsGo) {
  testing::TestDb store;
  const fs::path data = store.folder();
  const fs::path locks = data / "sync-locks";
  fs::create_directories(locks);
  const auto account = store.add_account();
  const auto pair = store.add_pair(account.id, (data / "local").string(), "r:x");

  // A list goes only if both its name and its age fit: 11 minutes is old enough and 2 are not,
  // while notes.txt stays although it is a day old.
  const fs::path old_list = data / "transfer-list-1.txt";
  const fs::path fresh_list = data / "transfer-list-2.txt";
  const fs::path not_a_list = data / "notes.txt";
  for (const auto& file : {old_list, fresh_list, not_a_list}) testing::write_file(file, "a.txt\n");
  age(old_list, std::chrono::minutes(11));
  age(not_a_list, std::chrono::hours(24));
  age(fresh_list, std::chrono::minutes(2));

  // Of these three locks only live_lock belongs to a pair in the database. All are freshly
  // written, so removed_lock goes because its pair is missing, not because of its age.
  const fs::path live_lock = pair_lock_path(locks, pair.id);
  const fs::path removed_lock = pair_lock_path(locks, "gone-pair");
  const fs::path held_lock = pair_lock_path(locks, "gone-but-held");
  const fs::path other_file = locks / "readme";
  for (const auto& file : {live_lock, removed_lock, held_lock, other_file}) testing::write_file(file, "");
  // Keep this variable alive past the call to remove_leftovers: the lock being held is all that
  // sets this file apart from removed_lock.
  auto held = platform::FileLock::try_lock(held_lock);
  ASSERT_TRUE(held && *held);

  const RemovedLeftovers removed = remove_leftovers(store.db(), data, locks);
  EXPECT_EQ(removed.transfer_lists, 1u);
  EXPECT_EQ(removed.pair_locks, 1u);
  EXPECT_FALSE(fs::exists(old_list));
  EXPECT_FALSE(fs::exists(removed_lock));
  for (const auto& kept : {fresh_list, not_a_list, live_lock, held_lock, other_file}) {
    EXPECT_TRUE(fs::exists(kept)) << kept;
  }
}

TEST(Leftovers, MissingFoldersAreNothingToDo) {
  testing::TestDb store;
  // The test creates neither folder. The call must still return normally, with both counts at 0.
  const RemovedLeftovers removed = remove_leftovers(store.db(), store.folder() / "none", store.folder() / "no-locks");
  EXPECT_EQ(removed.transfer_lists + removed.pair_locks, 0u);
}

}  // namespace
}  // namespace tolvaren::sync_engine
