// A pair inside another pair's folders, against a real rclone: the outer
// pair's sync leaves the inner pair's files alone on both sides, whether the
// inner pair is switched on or off and whichever side it is nested on.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "db/sync_pairs.h"
#include "test_support/db_fixture.h"
#include "test_support/sync_fixture.h"

namespace tolvaren::sync_engine {
namespace {

namespace fs = std::filesystem;
using tolvaren::testing::SyncFixture;

enum class Nesting { BothSides, LocalOnly, RemoteOnly };

struct NestedCase {
  const char* name;
  Nesting nesting;
  bool inner_active;
};

class NestedPair : public ::testing::TestWithParam<NestedCase> {};

// The inner pair owns "inner" of the outer pair: on the local side, the
// remote side or both. The other side points somewhere else.
void add_inner_pair(SyncFixture& f, const NestedCase& c) {
  const std::string outer_remote = f.remote_fs() + "Sync";
  const fs::path local = c.nesting == Nesting::RemoteOnly ? f.work_dir() / "elsewhere" : f.local_root() / "inner";
  const std::string remote = c.nesting == Nesting::LocalOnly ? f.remote_fs() + "Elsewhere" : outer_remote + "/inner";
  db::SyncPair inner = testing::sample_pair(f.account().id, local.string(), remote);
  inner.is_active = c.inner_active;
  ASSERT_TRUE(db::insert_sync_pair(f.db(), inner));
}

TEST_P(NestedPair, TheOuterSyncLeavesTheInnerFilesAloneInEveryDirection) {
  SyncFixture f;
  // The outer pair synced the folder before the inner pair was made, so its
  // baseline knows the files that are gone from one side now.
  f.write_both("inner/kept.txt", "both");
  f.write_both("inner/gone-locally.txt", "both");
  f.write_both("inner/gone-remotely.txt", "both");
  f.seed_baseline();
  f.remove_local("inner/gone-locally.txt");
  f.remove_remote("inner/gone-remotely.txt");
  f.write_local("inner/new-local.txt", "inner's own");
  f.write_remote("inner/new-remote.txt", "inner's own");
  f.write_local("inner-notes/a.txt", "outer's");
  f.write_local("top.txt", "outer's");
  ASSERT_NO_FATAL_FAILURE(add_inner_pair(f, GetParam()));

  auto plan = f.sync();
  ASSERT_TRUE(plan) << plan.error().message();
  std::set<std::string> targets;
  for (const auto& op : f.batch(plan->batch_id)) targets.insert(op.target_path);
  EXPECT_EQ(targets, (std::set<std::string>{"inner-notes/a.txt", "top.txt"}));

  EXPECT_FALSE(fs::exists(f.remote_file("inner/new-local.txt")));
  EXPECT_FALSE(fs::exists(f.local_file("inner/new-remote.txt")));
  EXPECT_EQ(f.read_remote("inner/gone-locally.txt"), "both");
  EXPECT_EQ(f.read_local("inner/gone-remotely.txt"), "both");
  EXPECT_EQ(f.read_remote("top.txt"), "outer's");
  EXPECT_EQ(f.read_remote("inner-notes/a.txt"), "outer's");

  auto settled = f.plan();
  ASSERT_TRUE(settled) << settled.error().message();
  EXPECT_TRUE(f.batch(settled->batch_id).empty());
}

INSTANTIATE_TEST_SUITE_P(Nestings, NestedPair,
                         ::testing::Values(NestedCase{"BothSidesActive", Nesting::BothSides, true},
                                           NestedCase{"BothSidesInactive", Nesting::BothSides, false},
                                           NestedCase{"LocalOnlyInactive", Nesting::LocalOnly, false},
                                           NestedCase{"RemoteOnlyActive", Nesting::RemoteOnly, true}),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace tolvaren::sync_engine
