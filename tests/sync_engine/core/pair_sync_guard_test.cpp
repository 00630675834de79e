// The pair's sync guard across processes: a lock file per pair beside the
// in-process set. Two sets over one lock folder stand for two processes
// (flock excludes two open files of one process just as it does two processes).
#include <gtest/gtest.h>

#include "sync_engine/core/pair_sync_guard.h"
#include "test_support/temp_dir.h"

namespace tolvaren::sync_engine {
namespace {

// Each call returns a separate set of ids, so two results share nothing but the lock files in the
// folder.
std::shared_ptr<ActivePairs> pairs_locking_in(const std::filesystem::path& folder) {
  auto pairs = std::make_shared<ActivePairs>();
  pairs->lock_folder = folder;
  return pairs;
}

TEST(PairSyncGuardAcrossProcesses, AHeldPairIsRefusedElsewhereUntilReleased) {
  const testing::TempDir dir;
  auto application = pairs_locking_in(dir / "sync-locks");
  auto command_line = pairs_locking_in(dir / "sync-locks");

  auto held = try_begin_pair_sync("p1", application, nullptr);
  ASSERT_TRUE(held);
  EXPECT_FALSE(try_begin_pair_sync("p1", command_line, nullptr));
  // The in-process reservation has to be undone when the lock file is refused, or the pair would
  // stay blocked in this process even after the other holder lets go.
  EXPECT_TRUE(command_line->ids.empty()) << "a refused guard leaves nothing reserved";
  EXPECT_TRUE(try_begin_pair_sync("p2", command_line, nullptr)) << "other pairs are not held";

  held.reset();
  EXPECT_TRUE(try_begin_pair_sync("p1", command_line, nullptr));
}

// With lock_folder left at its default no file is involved, so two separate sets can both hold
// "p1".
TEST(PairSyncGuardAcrossProcesses, WithoutALockFolderOnlyTheProcessCounts) {
  auto one = std::make_shared<ActivePairs>();
  auto other = std::make_shared<ActivePairs>();
  auto held = try_begin_pair_sync("p1", one, nullptr);
  ASSERT_TRUE(held);
  EXPECT_FALSE(try_begin_pair_sync("p1", one, nullptr));
  EXPECT_TRUE(try_begin_pair_sync("p1", other, nullptr));
}

// Whatever the id holds, the lock file's name must be a single component directly in the folder.
// The 300-character id has to be shortened, as common file systems limit a name to 255 bytes.
TEST(PairSyncGuardAcrossProcesses, EveryIdNamesAFileInsideTheFolder) {
  const std::filesystem::path folder = "/data/sync-locks";
  const std::string ids[] = {"0b9f2c1e-5d4a-4c3b-9a8f-1e2d3c4b5a69", "../../etc/passwd", "a/b", ".", "..", "",
                             std::string(300, 'x'), "p\n1"};
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    const auto path = pair_lock_path(folder, id);
    EXPECT_EQ(path.parent_path(), folder);
    EXPECT_LE(path.filename().string().size(), 255u);
    EXPECT_EQ(path.filename().string().find('/'), std::string::npos);
  }
  // Different ids need different files. Merely replacing the slash with an underscore would make
  // these two pairs block each other.
  EXPECT_NE(pair_lock_path(folder, "a/b"), pair_lock_path(folder, "a_b"));
  EXPECT_EQ(pair_lock_path(folder, "p1").filename(), "pair-p1.lock");
}

TEST(PairSyncGuardAcrossProcesses, ALockFolderThatCannotBeMadeKeepsTheProcessGuard) {
  const testing::TempDir dir;
  // A regular file where a parent folder is needed makes creating the lock folder fail. The sync
  // must still start, guarded by the in-process set alone.
  testing::write_file(dir / "in-the-way", "a file");
  auto pairs = pairs_locking_in(dir / "in-the-way" / "sync-locks");
  auto held = try_begin_pair_sync("p1", pairs, nullptr);
  ASSERT_TRUE(held);
  EXPECT_FALSE(try_begin_pair_sync("p1", pairs, nullptr));
}

}  // namespace
}  // namespace tolvaren::sync_engine
