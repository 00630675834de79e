// When a delete and a create on one side are taken for a rename, against a
// real rclone (alias and sftp, fast and safe change detection): only when the
// new file is known to be the old one's content, never for a new file that
// merely has the same size and a time close by.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <tuple>

#include "test_support/sync_fixture.h"

namespace tolvaren::sync_engine {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using tolvaren::testing::SyncFixture;
using tolvaren::testing::SyncFixtureOptions;

const auto kSynced = std::chrono::floor<seconds>(std::chrono::system_clock::now()) - seconds(300);

std::set<std::string> types_of(const std::vector<db::SyncOperation>& ops) {
  std::set<std::string> out;
  for (const auto& op : ops) {
    out.insert(op.operation_type.text() + " " + op.direction.text() + " " + op.target_path +
               (op.source_path != op.target_path ? " from " + op.source_path : ""));
  }
  return out;
}

class RenamePairing : public ::testing::TestWithParam<std::tuple<bool, const char*>> {};

TEST_P(RenamePairing, OnlyAMovedFileIsARenameNotANewFileOfTheSameSize) {
  const auto& [sftp, detection] = GetParam();
  SyncFixture f(SyncFixtureOptions{.sftp = sftp, .change_detection = detection});
  // Every file has the same size and time, so that only content tells them apart.
  for (const char* name : {"gone-remote.txt", "gone-local.txt", "moved-remote.txt", "moved-local.txt"}) {
    f.write_local(name, "old content!");
    f.set_local_mtime(name, kSynced);
  }
  ASSERT_TRUE(f.sync());
  ASSERT_TRUE(f.in_sync());

  // Deleted, and a new file of the same size made a second later.
  f.remove_remote("gone-remote.txt");
  f.write_remote("new-remote.txt", "new content!");
  f.set_remote_mtime("new-remote.txt", kSynced + seconds(1));
  f.remove_local("gone-local.txt");
  f.write_local("new-local.txt", "NEW CONTENT!");
  f.set_local_mtime("new-local.txt", kSynced + seconds(1));
  // Moved: the same file under a new name.
  f.rename_remote("moved-remote.txt", "sub/moved-remote2.txt");
  f.rename_local("moved-local.txt", "sub/moved-local2.txt");

  auto plan = f.sync();
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(types_of(f.batch(plan->batch_id)),
            (std::set<std::string>{"delete to_local gone-remote.txt", "create to_local new-remote.txt",
                                   "delete to_remote gone-local.txt", "create to_remote new-local.txt",
                                   "rename to_local sub/moved-remote2.txt from moved-remote.txt",
                                   "rename to_remote sub/moved-local2.txt from moved-local.txt"}));
  EXPECT_EQ(f.read_local("new-remote.txt"), "new content!");
  EXPECT_EQ(f.read_remote("new-local.txt"), "NEW CONTENT!");
  EXPECT_EQ(f.read_local("sub/moved-remote2.txt"), "old content!");
  EXPECT_EQ(f.read_remote("sub/moved-local2.txt"), "old content!");
  EXPECT_TRUE(f.in_sync());
  auto settled = f.plan();
  ASSERT_TRUE(settled);
  EXPECT_TRUE(f.batch(settled->batch_id).empty());
}

INSTANTIATE_TEST_SUITE_P(AliasAndSftp, RenamePairing,
                         ::testing::Combine(::testing::Bool(), ::testing::Values("fast", "safe")),
                         [](const auto& test) {
                           return std::string(std::get<0>(test.param) ? "sftp_" : "alias_") + std::get<1>(test.param);
                         });

}  // namespace
}  // namespace tolvaren::sync_engine
