// Planning a pair end to end against a real rclone: the stored batch, the
// deletion guard, conflicts, pause and guard, remote path resolution, the
// transfer profile on the wire, and the refusal to read a vanished local
// folder as "everything deleted".
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "db/conflicts.h"
#include "db/statement_trace.h"
#include "test_support/log_capture.h"
#include "test_support/sync_fixture.h"

namespace tolvaren::sync_engine {
namespace {

using tolvaren::testing::LogCapture;
using tolvaren::testing::SyncFixture;
using tolvaren::testing::SyncFixtureOptions;

// A set makes the comparison independent of the plan's order, but it also hides duplicates, so the
// test checks the counts separately.
std::set<std::string> paths_of(const std::vector<DiffEntry>& entries) {
  std::set<std::string> out;
  for (const DiffEntry& e : entries) out.insert(e.relative_path);
  return out;
}

// OrderedJson iterates in insertion order, so comparing these vectors pins the order of the fields
// as well as their names.
std::vector<std::string> keys_of(const OrderedJson& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

// The parameter chooses the fixture's remote: true for SFTP, false for the alias.
class NewPair : public ::testing::TestWithParam<bool> {};

// No baseline is seeded, so a file found on one side only is new and has to be copied across, not
// a deletion on the other side.
TEST_P(NewPair, StoresOneBatchOfPlannedRowsInOneTransaction) {
  SyncFixture f(SyncFixtureOptions{.sftp = GetParam()});
  f.write_local("a.txt", "local a");
  f.write_local("docs/b.txt", "local b");
  f.write_remote("c.txt", "remote c");

  std::vector<std::string> statements;
  SyncResult<SyncPlan> plan = [&] {
    // The trace covers the planning alone: its statements are copied out before the lambda
    // returns, so the later read of the batch cannot add to the counts below.
    db::StatementTrace trace(f.db());
    auto p = f.plan();
    statements = trace.statements();
    return p;
  }();
  ASSERT_TRUE(plan) << plan.error().message();

  EXPECT_EQ(paths_of(plan->creates), (std::set<std::string>{"a.txt", "docs/b.txt", "c.txt"}));
  EXPECT_TRUE(plan->updates.empty() && plan->deletes.empty() && plan->conflicts.empty());
  EXPECT_EQ(plan->total_creates, 3u);
  // "local a" and "local b" have 7 bytes each and "remote c" has 8, so 22 in total.
  EXPECT_EQ(plan->total_size_bytes, 7u + 7u + 8u);
  EXPECT_FALSE(plan->deletion_guard_triggered);
  EXPECT_EQ(plan->remote_fs, f.remote_fs());
  EXPECT_EQ(plan->resolved_remote_path, "Sync");
  EXPECT_EQ(plan->resolved_local_path, f.local_root().string());

  const auto rows = f.batch(plan->batch_id);
  ASSERT_EQ(rows.size(), 3u);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.target_path);
    EXPECT_EQ(row.sync_pair_id, f.pair_id());
    EXPECT_EQ(row.operation_type, "create");
    EXPECT_EQ(row.status, "planned");
    EXPECT_EQ(row.source_path, row.target_path);
    EXPECT_TRUE(row.created_at.ends_with("+00:00")) << row.created_at;
    // c.txt exists only on the remote, so it is the one row that goes to the local side.
    EXPECT_EQ(row.direction, row.target_path == "c.txt" ? "to_local" : "to_remote");
    EXPECT_FALSE(row.error_message || row.trash_path || row.executed_at);
  }
  // Comparing the timestamps as text demands strictly rising values in row order; two rows stamped
  // alike would fail here.
  EXPECT_LT(rows[0].created_at, rows[1].created_at);
  EXPECT_LT(rows[1].created_at, rows[2].created_at);

  // At least one BEGIN must exist before the search from the back: without one, that search would
  // end at rend and count every insert as inside a transaction.
  const auto begin = std::find(statements.begin(), statements.end(), "BEGIN DEFERRED");
  ASSERT_NE(begin, statements.end());
  EXPECT_EQ(std::count(statements.begin(), statements.end(), "BEGIN DEFERRED"), 2)
      << "conflict reconciliation and the batch, one transaction each";
  const auto inserts = std::count_if(statements.begin(), statements.end(),
                                     [](const std::string& s) { return s.starts_with("INSERT INTO sync_operations"); });
  EXPECT_EQ(inserts, 3);
  // Searching backwards finds the last BEGIN, and the range from rbegin up to it holds just the
  // statements that came after it. Three inserts there and three overall mean that none ran
  // earlier.
  const auto last_begin = std::find(statements.rbegin(), statements.rend(), "BEGIN DEFERRED");
  EXPECT_EQ(std::count_if(statements.rbegin(), last_begin,
                          [](const std::string& s) { return s.starts_with("INSERT INTO sync_operations"); }),
            3)
      << "every row inside the last transaction";

  const OrderedJson json = to_json(*plan);
  EXPECT_EQ(keys_of(json),
            (std::vector<std::string>{"batchId", "syncPairId", "creates", "updates", "deletes", "conflicts",
                                      "newConflicts", "totalCreates", "totalUpdates", "totalDeletes", "totalSizeBytes",
                                      "deletionGuardTriggered", "ignoredFiles", "ignoredFolders", "remoteFs",
                                      "resolvedRemotePath", "resolvedLocalPath"}));
  // The short form keeps the ids, totals, guard and ignored counts, and drops the entry lists,
  // newConflicts and the resolved locations.
  EXPECT_EQ(keys_of(to_counts_json(*plan)),
            (std::vector<std::string>{"batchId", "syncPairId", "totalCreates", "totalUpdates", "totalDeletes",
                                      "totalSizeBytes", "deletionGuardTriggered", "ignoredFiles", "ignoredFolders"}));
}

INSTANTIATE_TEST_SUITE_P(AliasAndSftp, NewPair, ::testing::Values(false, true),
                         [](const auto& param_info) { return param_info.param ? "Sftp" : "Alias"; });

}  // namespace
}  // namespace tolvaren::sync_engine
