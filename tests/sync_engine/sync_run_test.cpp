// One sync run as its callers make it: the pause and batch checks before the
// holds, the pair's guard and the keep-awake hold around the apply, the hooks,
// and the plan's own paths.
#include "sync_engine/sync_run.h"

#include <gtest/gtest.h>

#include "db/activity_log.h"
#include "test_support/sync_fixture.h"

namespace tolvaren::sync_engine {
namespace {

using tolvaren::testing::SyncFixture;

// The two hooks bracket the holds: before_apply runs while the pair counts as active and one
// keep-awake hold is taken, after_apply once both are gone. Moving either hook across that
// boundary fails this test.
TEST(SyncRun, TheBatchIsAppliedUnderTheGuardAndTheKeepAwakeHoldAndBothAreReleased) {
  SyncFixture f;
  f.write_local("a.txt", "a");
  bool applied_under_holds = false;
  f.run_hooks().before_apply = [&](const std::vector<db::SyncOperation>& operations) {
    applied_under_holds = operations.size() == 1 &&
                          f.orchestrator().active_pair_ids() == std::vector<std::string>{f.pair_id()} &&
                          f.keep_awake_holds() == 1 && operations[0].status == "planned";
  };
  // Optional, so that a hook that never ran (empty) is told apart from one that was handed a
  // failed result.
  std::optional<SyncResult<void>> seen_after;
  f.run_hooks().after_apply = [&](const SyncResult<void>& result) {
    seen_after = result;
    EXPECT_TRUE(f.orchestrator().active_pair_ids().empty());
    EXPECT_EQ(f.keep_awake_holds(), 0u);
  };
  auto plan = f.sync();
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_TRUE(applied_under_holds);
  ASSERT_TRUE(seen_after);
  EXPECT_TRUE(*seen_after);
  EXPECT_TRUE(f.in_sync());
}

TEST(SyncRun, ASecondRunOfTheSamePairIsRefusedAndTouchesNothing) {
  SyncFixture f;
  f.write_local("a.txt", "a");
  auto first = f.plan();
  ASSERT_TRUE(first);
  f.write_local("b.txt", "b");
  auto second = f.plan();  // a.txt again, and b.txt
  ASSERT_TRUE(second);

  std::optional<SyncResult<void>> inner;
  f.run_hooks().before_apply = [&](const std::vector<db::SyncOperation>&) {
    // The first run holds the pair's guard here and cannot go on until this hook returns, so the
    // nested apply has to be refused at once; waiting for the guard would hang.
    if (!inner) inner = apply_plan(f.orchestrator(), *second);
  };
  ASSERT_TRUE(f.apply(*first));
  ASSERT_TRUE(inner);
  ASSERT_FALSE(*inner);
  EXPECT_EQ(inner->error(), SyncError::already_syncing(f.pair_id()));
  // Both operations of the second batch keep their status, a.txt too, although the first run has
  // uploaded that file by now.
  for (const auto& op : f.batch(second->batch_id)) EXPECT_EQ(op.status, "planned") << op.target_path;
}

TEST(SyncRun, RefusalsBeforeTheHoldsLeaveTheBatchAsPlanned) {
  SyncFixture f;
  f.write_local("a.txt", "a");
  auto plan = f.plan();
  ASSERT_TRUE(plan);
  bool hooks_called = false;
  f.run_hooks().before_apply = [&](const std::vector<db::SyncOperation>&) { hooks_called = true; };
  f.run_hooks().after_apply = [&](const SyncResult<void>&) { hooks_called = true; };

  f.orchestrator().set_paused(true);
  auto paused = f.apply(*plan);
  ASSERT_FALSE(paused);
  EXPECT_EQ(paused.error(), SyncError::paused());
  f.orchestrator().set_paused(false);

  SyncPlan nothing = *plan;
  // Only the batch id differs from a good plan, so the refusal can come only from finding no
  // operations under that id. An empty batch is an error, not a success with nothing done.
  nothing.batch_id = "no-such-batch";
  auto empty = f.apply(nothing);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "Not found: Empty batch");

  EXPECT_FALSE(hooks_called);
  EXPECT_EQ(f.keep_awake_holds(), 0u);
  EXPECT_TRUE(db::query_activity_events(f.db(), {})->empty());
  EXPECT_EQ(f.batch(plan->batch_id).at(0).status, "planned");
}

TEST(SyncRun, APlanIsAppliedAtThePathsItResolvedAndABatchIdAloneResolvesThemAgain) {
  SyncFixture f;
  f.write_local("a.txt", "a");
  auto plan = f.plan();
  ASSERT_TRUE(plan);
  f.write_local("b.txt", "b");
  auto later = f.plan();
  ASSERT_TRUE(later);
  // Breaking the stored remote path after both plans separates the two roads: the first apply uses
  // the paths its plan carries and still uploads, while apply_batch has only an id, reads the pair
  // again and meets the bad value.
  db::SyncPairUpdate broken;
  broken.remote_path = "no-colon-here";
  f.update_pair(broken);

  ASSERT_TRUE(f.apply(*plan));
  EXPECT_EQ(f.read_remote("a.txt"), "a");
  auto by_id = apply_batch(f.orchestrator(), later->batch_id);
  ASSERT_FALSE(by_id);
  EXPECT_EQ(by_id.error().message(),
            "Config error: Invalid remote path format (expected 'remote:path'): no-colon-here");
}

TEST(SyncRun, ThePlanHookCanEndTheRunAndAPlanThatStoredNothingIsNotApplied) {
  SyncFixture f;
  f.write_local("a.txt", "a");
  SyncRunHooks stop_at_plan{.after_plan = [](const SyncPlan&) { return false; }};
  PairSyncOutcome stopped = sync_pair(f.orchestrator(), f.pair_id(), std::nullopt, stop_at_plan);
  ASSERT_TRUE(stopped.plan);
  EXPECT_FALSE(stopped.applied);
  EXPECT_EQ(f.batch(stopped.plan->batch_id).at(0).status, "planned");

  // This sync plans afresh and applies, which leaves both sides equal. The run after it has a plan
  // without operations, so its `applied` is empty although no hook stopped it.
  ASSERT_TRUE(f.sync());
  PairSyncOutcome again = sync_pair(f.orchestrator(), f.pair_id(), std::nullopt);
  ASSERT_TRUE(again.plan);
  EXPECT_EQ(again.plan->total_creates + again.plan->total_updates + again.plan->total_deletes, 0u);
  EXPECT_FALSE(again.applied);
}

}  // namespace
}  // namespace tolvaren::sync_engine
