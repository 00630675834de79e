// A stored batch is history once applied: running it again, or part of it,
// must not repeat an operation.
#include <gtest/gtest.h>

#include "db/sync_operations.h"
#include "sync_engine/sync_run.h"
#include "test_support/sync_fixture.h"

namespace tolvaren::sync_engine {
namespace {

using tolvaren::testing::SyncFixture;

// Plans a sync, applies the batch and checks that only operations still in the planned state are
// ever carried out. The plan hands over a batch id, and apply_batch works from the operations
// stored under it, so their status decides what happens. A batch with none left is refused, not
// treated as an empty success.
TEST(ApplyOnce, AnAppliedBatchIsRefusedAndLeavesLaterEditsAlone) {
  SyncFixture f;
  f.write_local("a.txt", "local");
  auto plan = f.plan();
  ASSERT_TRUE(plan) << plan.error().message();
  ASSERT_TRUE(apply_batch(f.orchestrator(), plan->batch_id));
  // Makes a repeated upload visible: it would put `local` back over this edit.
  f.write_remote("a.txt", "edited in the cloud");

  auto again = apply_batch(f.orchestrator(), plan->batch_id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "Not found: Batch " + plan->batch_id + " has no planned operations left to apply");
  EXPECT_EQ(f.read_remote("a.txt"), "edited in the cloud");
}

TEST(ApplyOnce, OnlyTheOperationsStillPlannedAreApplied) {
  SyncFixture f;
  f.write_local("done.txt", "done");
  f.write_local("todo.txt", "todo");
  auto plan = f.plan();
  ASSERT_TRUE(plan) << plan.error().message();
  for (const auto& op : f.batch(plan->batch_id)) {
    if (op.target_path == "done.txt") {
      // Takes one operation out of the planned state by hand, as if an earlier run had stopped
      // partway. Failed counts as finished with, so it is not retried.
      ASSERT_TRUE(db::update_operation_status(f.db(), op.id, db::OperationStatus::Failed, "earlier run"));
    }
  }
  std::vector<std::string> applied;
  SyncRunHooks hooks;
  // Records what the run is about to apply.
  hooks.before_apply = [&](const std::vector<db::SyncOperation>& operations) {
    for (const auto& op : operations) applied.push_back(op.target_path);
  };
  ASSERT_TRUE(apply_batch(f.orchestrator(), plan->batch_id, hooks));
  EXPECT_EQ(applied, std::vector<std::string>{"todo.txt"});
  EXPECT_EQ(f.read_remote("todo.txt"), "todo");
  // The file's absence confirms that the skipped operation had no effect on the remote either.
  EXPECT_FALSE(std::filesystem::exists(f.remote_file("done.txt")));
}

}  // namespace
}  // namespace tolvaren::sync_engine
