// A plan during which another run of the same pair applies, interleaved at
// the moment between the plan's local walk and its read of the baseline,
// against a real rclone (alias and sftp).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "test_support/sync_fixture.h"

namespace tolvaren::sync_engine {
namespace {

using tolvaren::testing::SyncFixture;
using tolvaren::testing::SyncFixtureOptions;

class StraddledPlan : public ::testing::TestWithParam<bool> {};

TEST_P(StraddledPlan, ASyncAppliedBetweenTheWalkAndTheBaselineReadLeavesNothingToDelete) {
  SyncFixture f(SyncFixtureOptions{.sftp = GetParam()});
  f.write_local("kept.txt", "kept");
  ASSERT_TRUE(f.sync());
  f.write_remote("new.txt", "from the remote");

  // The walk has not seen the download that the other run makes now; the
  // baseline read next holds its row.
  // Once: the other run's own plan passes here too.
  bool interleaved = false;
  std::optional<SyncResult<SyncPlan>> other;
  f.orchestrator().set_before_baseline_read([&](const std::string&) {
    if (!std::exchange(interleaved, true)) other.emplace(f.sync());
  });
  auto plan = f.plan();
  ASSERT_TRUE(other);
  ASSERT_TRUE(*other) << other->error().message();
  ASSERT_EQ(f.batch((*other)->batch_id).size(), 1u);
  ASSERT_TRUE(plan) << plan.error().message();
  for (const auto& op : f.batch(plan->batch_id)) {
    ADD_FAILURE() << "planned " << op.operation_type.text() << " " << op.direction.text() << " " << op.target_path;
  }
  EXPECT_EQ(f.read_remote("new.txt"), "from the remote");
  EXPECT_EQ(f.read_local("new.txt"), "from the remote");
  EXPECT_TRUE(f.in_sync());
}

TEST_P(StraddledPlan, APlanStraddledOnEveryAttemptStoresNothing) {
  SyncFixture f(SyncFixtureOptions{.sftp = GetParam()});
  f.write_local("kept.txt", "kept");
  ASSERT_TRUE(f.sync());
  const std::size_t stored = f.all_operations().size();

  int straddles = 0;
  bool inside = false;
  f.orchestrator().set_before_baseline_read([&](const std::string&) {
    if (std::exchange(inside, true)) return;
    f.write_remote("new-" + std::to_string(++straddles) + ".txt", "from the remote");
    ASSERT_TRUE(f.sync());
    inside = false;
  });
  auto plan = f.plan();
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().message(),
            "Diff error: The pair kept being synced while it was compared; nothing was planned");
  EXPECT_EQ(straddles, 3);
  // Only the other runs' own downloads were stored.
  EXPECT_EQ(f.all_operations().size(), stored + 3);
  EXPECT_TRUE(f.in_sync());
}

INSTANTIATE_TEST_SUITE_P(AliasAndSftp, StraddledPlan, ::testing::Bool(),
                         [](const auto& test) { return test.param ? "sftp" : "alias"; });

}  // namespace
}  // namespace tolvaren::sync_engine
