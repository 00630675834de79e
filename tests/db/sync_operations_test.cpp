/*
 * Checks the store of sync operations: inserting batches, listing them in plan order, changing the
 * status of one or many rows, and the questions answered from those rows, such as which batches
 * are pending or which uploads are unfinished. The fixture gives each test a fresh database with
 * one account and one pair, and op() builds rows that differ in id and time. Rows are often
 * inserted out of order and compared whole, so wrong ordering or a lost field shows. Where several
 * ways of writing exist, a StatementTrace tells which one ran.
 */
#include "db/sync_operations.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include "common/time.h"
#include "common/uuid.h"
#include "db/file_metadata.h"
#include "db/statement_trace.h"
#include "test_support/db_fixture.h"

namespace tolvaren::db {
namespace {

using tolvaren::testing::TestDb;

// The planning time of row `i` of a large batch, oldest first.
std::string created_at_of_row(int i) {
  char text[40];
  // Row 75 gets 00:01:15 and row 1099 gets 00:18:19. The fixed width makes text order equal time
  // order, which holds up to row 3599; beyond that the minutes would pass 59.
  std::snprintf(text, sizeof text, "2026-01-01T00:%02d:%02d+00:00", i / 60, i % 60);
  return text;
}

class SyncOperationsStore : public ::testing::Test {
 protected:
  // Operations refer to a pair and pairs to an account, and pooled connections enforce foreign
  // keys, so both must exist before a test inserts rows.
  SyncOperationsStore() {
    const Account account = t.add_account();
    pair_id = t.add_pair(account.id, "/l", "r:x").id;
  }

  // Both paths are derived from the creation time, so rows of different times lie at different
  // paths. A test that needs two operations on one path has to set the paths itself. Error, trash
  // path, execution time and destination stay empty.
  SyncOperation op(const std::string& batch, const std::string& created_at, std::string_view status = "planned") {
    SyncOperation o;
    o.id = new_uuid_v4();
    o.batch_id = batch;
    o.sync_pair_id = pair_id;
    o.operation_type = OperationType::Create;
    o.direction = OperationDirection::ToRemote;
    o.source_path = "a/" + created_at;
    o.target_path = o.source_path;
    o.file_size = 42;
    o.file_hash = std::string(64, 'f');
    o.status = std::string(status);
    o.created_at = created_at;
    return o;
  }

  TestDb t;
  std::string pair_id;
};

TEST_F(SyncOperationsStore, BatchComesBackInPlanOrderWithEveryField) {
  SyncOperation second = op("b1", "2026-01-01T00:00:02+00:00");
  second.operation_type = "rename";
  second.direction = "to_local";
  second.source_path = "old";
  second.target_path = "new";
  second.file_hash.reset();
  second.error_message = "boom";
  second.trash_path = "/trash/x";
  second.executed_at = "2026-01-01T00:00:03+00:00";
  second.destination = SeenDestination{true, 7, "2026-01-01T00:00:00.25+00:00", "md5:abc"};
  SyncOperation first = op("b1", "2026-01-01T00:00:01+00:00");
  first.destination = SeenDestination{};  // nothing there; `third` keeps none at all
  // Planned between the other two. As plain text it also sorts after the whole second, because '+'
  // comes before '.' in ASCII.
  const SyncOperation third = op("b1", "2026-01-01T00:00:01.5+00:00");
  const SyncOperation other = op("b2", "2026-01-01T00:00:00+00:00");
  {
    StatementTrace trace(t.db());
    // The list is neither in plan order nor limited to one batch, so the result below cannot come
    // from insertion order, and b2 must not show up in it.
    ASSERT_TRUE(insert_sync_operations(t.db(), {second, first, third, other}));
    const auto statements = trace.statements();
    // Six are BEGIN, four INSERTs and COMMIT.
    ASSERT_EQ(statements.size(), 6u) << "one transaction around the four rows";
    EXPECT_EQ(statements.front(), "BEGIN DEFERRED");
    EXPECT_EQ(trace.count_starting_with("INSERT INTO sync_operations"), 4u);
    EXPECT_EQ(statements.back(), "COMMIT");
  }
  EXPECT_EQ(list_batch_operations(t.db(), "b1").value(), (std::vector<SyncOperation>{first, third, second}));
  EXPECT_TRUE(list_batch_operations(t.db(), "no-batch").value().empty());
}

TEST_F(SyncOperationsStore, FailureOnTheThirdRowLeavesNoRowOfTheBatch) {
  SyncOperation a = op("b", "2026-01-01T00:00:01+00:00");
  SyncOperation b = op("b", "2026-01-01T00:00:02+00:00");
  SyncOperation c = op("b", "2026-01-01T00:00:03+00:00");
  // The repeated id makes the third insert fail after two have succeeded, so the empty batch below
  // shows that those two were rolled back.
  c.id = a.id;
  auto r = insert_sync_operations(t.db(), {a, b, c});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "SQLite error: UNIQUE constraint failed: sync_operations.id");
  EXPECT_TRUE(list_batch_operations(t.db(), "b").value().empty());
}

TEST_F(SyncOperationsStore, PendingBatchesAreThoseWithARowNeitherCompletedNorFailed) {
  ASSERT_TRUE(insert_sync_operations(t.db(), {
                                                 op("mixed", "2026-01-01T00:00:02+00:00", "completed"),
                                                 op("mixed", "2026-01-01T00:00:03+00:00", "planned"),
                                                 op("done", "2026-01-01T00:00:01+00:00", "completed"),
                                                 op("done", "2026-01-01T00:00:01.1+00:00", "failed"),
                                                 op("undone", "2026-01-01T00:00:00+00:00", "rolled_back"),
                                                 op("running", "2026-01-01T00:00:05+00:00", "in_progress"),
                                             }));
  // A rolled-back row counts as open, so "undone" is listed; "mixed" needs just its one planned
  // row. Batches come by planning time, not by insertion or name: "undone" was inserted after
  // "mixed" but planned first.
  EXPECT_EQ(list_pending_batch_ids(t.db()).value(), (std::vector<std::string>{"undone", "mixed", "running"}));
}

TEST(LatestLocalChangeBatch, IsTheLastAppliedBatchWithCompletedLocalRowsCountedByType) {
  const std::string t1 = "2026-01-02T10:00:01+00:00";
  const std::string t2 = "2026-01-02T10:00:02+00:00";
  const std::string t3 = "2026-01-02T10:00:03+00:00";
  struct Row {
    std::string batch;
    std::string type;
    std::string status;
    std::string executed_at;
    // The default lets the rows below name a direction just where it is the other one.
    std::string direction = "to_local";
  };
  // Of every kind, beside rows that changed nothing here or never ran.
  const std::vector<Row> mixed{
      {"mixed", "create", "completed", t1},
      {"mixed", "create", "completed", t1},
      {"mixed", "delete", "completed", t1},
      {"mixed", "update", "completed", t1},
      {"mixed", "rename", "completed", t1},
      {"mixed", "move", "completed", t1},
      {"mixed", "create", "completed", t3, "to_remote"},
      {"mixed", "create", "failed", t3},
      {"mixed", "delete", "planned", t3},
      {"mixed", "update", "rolled_back", t3},
  };
  // Both batches carry the later time t3, yet neither may hide an older batch that changed local
  // files.
  const std::vector<Row> later_uploads_and_undone{
      {"uploads", "create", "completed", t3, "to_remote"},
      {"undone", "create", "rolled_back", t3},
  };
  // The four numbers of a LocalChangeBatch count creates, deletes, updates, and renames with moves
  // together. For "mixed" that is 2, 1, 1 and 2, at time t1: its rows at t3 were uploads or not
  // completed, so they affect neither the counts nor the time.
  const struct {
    const char* name;
    std::vector<std::vector<Row>> rows;  // inserted one list after the other
    std::optional<LocalChangeBatch> latest;
  } cases[] = {
      {"nothing stored", {}, std::nullopt},
      {"only uploads and a batch undone whole", {later_uploads_and_undone}, std::nullopt},
      {"local rows of every kind", {mixed}, LocalChangeBatch{"mixed", t1, 2, 1, 1, 2}},
      {"an older batch under later uploads and an undone batch",
       {mixed, later_uploads_and_undone},
       LocalChangeBatch{"mixed", t1, 2, 1, 1, 2}},
      {"the batch whose last local row completed last, though planned first",
       {{{"late", "create", "completed", t1}, {"late", "create", "completed", t3}},
        {{"other", "delete", "completed", t2}}},
       LocalChangeBatch{"late", t3, 2, 0, 0, 0}},
      {"of two applied at the same moment, the one planned last",
       {{{"early", "update", "completed", t2}}, {{"planned-last", "delete", "completed", t2}}},
       LocalChangeBatch{"planned-last", t2, 0, 1, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs an empty database, since a batch left by the case before could be the latest
    // one.
    TestDb t;
    const std::string pair_id = t.add_pair(t.add_account().id, "/l", "r:x").id;
    // Counts on across the lists, so every row has its own path and a later list is also planned
    // later. The case with two batches applied at the same moment depends on that.
    int row = 0;
    for (const auto& rows : c.rows) {
      std::vector<SyncOperation> ops;
      for (const Row& r : rows) {
        SyncOperation o;
        o.id = new_uuid_v4();
        o.batch_id = r.batch;
        o.sync_pair_id = pair_id;
        o.operation_type = r.type;
        o.direction = r.direction;
        o.source_path = o.target_path = "f" + std::to_string(row);
        o.status = r.status;
        o.created_at = created_at_of_row(row++);
        // Set even on planned rows, so the status alone has to keep them out of the result.
        o.executed_at = r.executed_at;
        ops.push_back(std::move(o));
      }
      ASSERT_TRUE(insert_sync_operations(t.db(), ops));
    }
    EXPECT_EQ(latest_local_change_batch(t.db()).value(), c.latest);
  }
}

TEST_F(SyncOperationsStore, PlannedRowsComeInPlanOrderInAListOfTheirExactSize) {
  const SyncOperation late = op("b", "2026-01-01T00:00:03+00:00");
  const SyncOperation done = op("b", "2026-01-01T00:00:02+00:00", "completed");
  const SyncOperation early = op("b", "2026-01-01T00:00:01+00:00");
  const SyncOperation running = op("b", "2026-01-01T00:00:04+00:00", "in_progress");
  ASSERT_TRUE(insert_sync_operations(t.db(), {late, done, early, running, op("other", "2026-01-01T00:00:00+00:00")}));
  const auto planned = list_planned_batch_operations(t.db(), "b").value();
  EXPECT_EQ(planned, (std::vector<SyncOperation>{early, late}));
  // The list is sized for the two planned rows and not for the four rows of the batch.
  EXPECT_EQ(planned.capacity(), 2u);
  EXPECT_TRUE(list_planned_batch_operations(t.db(), "no-batch").value().empty());
  EXPECT_EQ(batch_pair_id(t.db(), "b").value(), pair_id);
  // An unknown batch gives an empty value and not an error.
  EXPECT_EQ(batch_pair_id(t.db(), "no-batch").value(), std::nullopt);
}

TEST_F(SyncOperationsStore, StatusUpdatesReplaceTheErrorAndStampTheTime) {
  const SyncOperation o = op("b", "2026-01-01T00:00:01+00:00");
  ASSERT_TRUE(insert_sync_operations(t.db(), {o}));
  // Taken before the update, so the stamped time must not be earlier. Both are compared as text.
  const std::string before = now_rfc3339();

  ASSERT_TRUE(update_operation_status(t.db(), o.id, OperationStatus::Failed, "disk full"));
  SyncOperation stored = list_batch_operations(t.db(), "b").value().at(0);
  EXPECT_EQ(stored.status, "failed");
  EXPECT_EQ(stored.error_message, "disk full");
  ASSERT_TRUE(stored.executed_at.has_value());
  EXPECT_GE(*stored.executed_at, before);

  ASSERT_TRUE(set_operation_trash_path(t.db(), o.id, "/trash/2026-01-01/a"));
  // No error is passed this time, so the earlier "disk full" has to disappear, while the trash
  // path set in between must stay.
  ASSERT_TRUE(update_operation_status(t.db(), o.id, OperationStatus::Completed));
  stored = list_batch_operations(t.db(), "b").value().at(0);
  EXPECT_EQ(stored.status, "completed");
  EXPECT_EQ(stored.error_message, std::nullopt);
  EXPECT_EQ(stored.trash_path, "/trash/2026-01-01/a");
}

TEST_F(SyncOperationsStore, EachStatusIsWrittenWithItsTextAndCountsAsPendingByIt) {
  const struct {
    OperationStatus status;
    const char* text;
    bool pending;
  } cases[] = {
      {OperationStatus::Planned, "planned", true},        {OperationStatus::InProgress, "in_progress", true},
      {OperationStatus::Completed, "completed", false},   {OperationStatus::Failed, "failed", false},
      {OperationStatus::RolledBack, "rolled_back", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The cases share one database and the pending list grows with them. A new batch id for each
    // lets the check look for its own batch instead of comparing the whole list.
    const std::string batch = new_uuid_v4();
    const SyncOperation o = op(batch, now_rfc3339());
    ASSERT_TRUE(insert_sync_operations(t.db(), {o}));
    ASSERT_TRUE(update_operation_status(t.db(), o.id, c.status));
    const SyncOperation stored = list_batch_operations(t.db(), batch).value().at(0);
    EXPECT_EQ(stored.status.text(), c.text);
    EXPECT_EQ(stored.status.value(), c.status);
    const auto pending = list_pending_batch_ids(t.db()).value();
    EXPECT_EQ(std::find(pending.begin(), pending.end(), batch) != pending.end(), c.pending);
  }
}

TEST_F(SyncOperationsStore, TextsOutsideTheTablesReadAsUnknownAndComeBackAsStored) {
  // "Planned" with a capital is not one of the known texts, so it must read as Unknown and still
  // come back unchanged.
  SyncOperation odd = op("b", "2026-01-01T00:00:01+00:00", "Planned");
  odd.operation_type = "copy";
  odd.direction = "sideways";
  SyncOperation move = op("b", "2026-01-01T00:00:02+00:00");
  move.operation_type = "move";
  ASSERT_TRUE(insert_sync_operations(t.db(), {odd, move}));
  const auto rows = list_batch_operations(t.db(), "b").value();
  ASSERT_EQ(rows, (std::vector<SyncOperation>{odd, move}));
  EXPECT_EQ(rows[0].operation_type.value(), OperationType::Unknown);
  EXPECT_EQ(rows[0].direction.value(), OperationDirection::Unknown);
  EXPECT_EQ(rows[0].status.value(), OperationStatus::Unknown) << "letter case counts";
  EXPECT_EQ(rows[0].operation_type.text(), "copy");
  EXPECT_EQ(rows[1].operation_type.value(), OperationType::Move);
  EXPECT_EQ(rows[1].direction.value(), OperationDirection::ToRemote);
}

TEST_F(SyncOperationsStore, TrashPathLeavesStatusAndTimeAlone) {
  const SyncOperation o = op("b", "2026-01-01T00:00:01+00:00", "in_progress");
  ASSERT_TRUE(insert_sync_operations(t.db(), {o}));
  ASSERT_TRUE(set_operation_trash_path(t.db(), o.id, "/t"));
  SyncOperation expected = o;
  expected.trash_path = "/t";
  // Comparing the whole row shows that the status is still in_progress and that no execution time
  // was stamped.
  EXPECT_EQ(list_batch_operations(t.db(), "b").value(), std::vector<SyncOperation>{expected});
}

TEST_F(SyncOperationsStore, UnknownOperationIsNotFound) {
  // An update that matches no row has to be reported as NotFound with the id; it must not pass as
  // a success.
  auto status = update_operation_status(t.db(), "ghost-1", OperationStatus::Completed);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().kind(), DbError::Kind::NotFound);
  EXPECT_EQ(status.error().message(), "Not found: SyncOperation ghost-1");
  auto trash = set_operation_trash_path(t.db(), "ghost-2", "/t");
  ASSERT_FALSE(trash.has_value());
  EXPECT_EQ(trash.error().message(), "Not found: SyncOperation ghost-2");
}

TEST_F(SyncOperationsStore, ManyStatusesAtOnceWriteExactlyTheNamedRowsOfTheBatch) {
  SyncOperation failed = op("b", "2026-01-01T00:00:01+00:00", "failed");
  failed.error_message = "disk full";
  const SyncOperation named = op("b", "2026-01-01T00:00:02+00:00");
  const SyncOperation left = op("b", "2026-01-01T00:00:03+00:00");
  const SyncOperation elsewhere = op("other", "2026-01-01T00:00:04+00:00");
  ASSERT_TRUE(insert_sync_operations(t.db(), {failed, named, left, elsewhere}));

  // One id is given twice. That makes three ids for two rows, so the repeated one must not be
  // taken for an id missing from the batch. The failed row also has to lose its old error.
  ASSERT_TRUE(update_operation_statuses(t.db(), "b", {failed.id, named.id, named.id}, OperationStatus::Completed));
  const auto rows = list_batch_operations(t.db(), "b").value();
  ASSERT_EQ(rows.size(), 3u);
  for (const SyncOperation& row : {rows[0], rows[1]}) {
    EXPECT_EQ(row.status, OperationStatus::Completed) << row.id;
    EXPECT_FALSE(row.error_message) << row.id;
    EXPECT_TRUE(row.executed_at) << row.id;
  }
  EXPECT_EQ(rows[2], left);
  EXPECT_EQ(list_batch_operations(t.db(), "other").value().at(0), elsewhere);
}

// A few rows of the batch are written by their ids, many in one pass over
// the batch; either way exactly the named ones, on both sides of each run of
// rows the pass writes in one statement.
TEST_F(SyncOperationsStore, ManyStatusesAtOnceReachTheNamedRowsOfALargeBatchWhereverTheyLie) {
  struct Case {
    const char* batch;
    int every;            // every so many rows named, beside the bounds of the runs
    const char* written;  // what the statements that wrote them hold
    bool reads_runs;      // whether the batch's rowids are read to cut it into runs
  };
  // "few" names 164 of the 1100 rows and is written by id; "many" names 555 and is written in one
  // pass. The counts are the stepped rows plus the bounds that the step does not already hit.
  for (const Case c : {Case{"few", 7, "WHERE id = ?3", false}, Case{"many", 2, "tolvaren_named_operation(id)", true}}) {
    SCOPED_TRACE(c.batch);
    std::vector<SyncOperation> rows;
    for (int i = 0; i < 1100; ++i) rows.push_back(op(c.batch, created_at_of_row(i)));
    const SyncOperation elsewhere = op(std::string("other-") + c.batch, "2026-01-02T00:00:00+00:00");
    rows.push_back(elsewhere);
    ASSERT_TRUE(insert_sync_operations(t.db(), rows));
    std::set<std::string> named;
    // Positions 511 and 512, and 1023 and 1024, lie on the two sides of a cut between runs; 0 and
    // 1099 are the ends of the batch. The set drops positions that the step below adds again.
    for (int i : {0, 1, 511, 512, 513, 1023, 1024, 1098, 1099}) named.insert(rows[i].id);
    for (int i = 0; i < 1100; i += c.every) named.insert(rows[i].id);
    // The views point into the strings held by `named`, which must outlive them. Going backwards
    // through the sorted random ids gives an order unrelated to the plan, so the update cannot
    // rely on sorted input.
    const std::vector<std::string_view> ids(named.rbegin(), named.rend());

    // Hooked in after the inserts, so they are not recorded. It needs both sync-state connections
    // for a moment, so no connection may be held here.
    StatementTrace trace(t.db());
    ASSERT_TRUE(update_operation_statuses(t.db(), c.batch, ids, OperationStatus::Completed));
    // A copy, so the statements of the listing further down do not enter the search for the
    // written form.
    const auto statements = trace.statements();
    EXPECT_TRUE(std::any_of(statements.begin(), statements.end(),
                            [&](const std::string& sql) { return sql.find(c.written) != std::string::npos; }));
    EXPECT_EQ(trace.count_starting_with("SELECT rowid FROM sync_operations WHERE batch_id"), c.reads_runs ? 1u : 0u);
    const auto batch = list_batch_operations(t.db(), c.batch).value();
    ASSERT_EQ(batch.size(), 1100u);
    for (const SyncOperation& row : batch) {
      // Checks the rows that were not named as well: a run written whole would complete rows that
      // must stay planned.
      EXPECT_EQ(row.status, named.contains(row.id) ? OperationStatus::Completed : OperationStatus::Planned) << row.id;
    }
    EXPECT_EQ(list_batch_operations(t.db(), elsewhere.batch_id).value().at(0), elsewhere);
  }
}

// A listed part of an upload job names a stretch of the batch: written over
// that stretch of the table, across the statements it is cut into, exactly
// the named rows (a hole in the stretch included), and none by its id.
TEST_F(SyncOperationsStore, ManyStatusesAtOnceOfOneStretchOfABatchAreWrittenOverIt) {
  std::vector<SyncOperation> rows;
  for (int i = 0; i < 1100; ++i) rows.push_back(op("b", created_at_of_row(i)));
  ASSERT_TRUE(insert_sync_operations(t.db(), rows));
  std::set<std::string> named;
  std::vector<std::string_view> ids;  // in batch order, as a part names them
  // The stretch covers 520 positions, 290 to 809, of which 519 are named. Row 500 is the hole: an
  // update by range alone would complete it too.
  for (int i = 290; i < 810; ++i) {
    if (i == 500) continue;
    named.insert(rows[i].id);
    // Points into `rows`, which must not change before the update has run.
    ids.emplace_back(rows[i].id);
  }

  StatementTrace trace(t.db());
  ASSERT_TRUE(update_operation_statuses(t.db(), "b", ids, OperationStatus::Completed));
  const auto statements = trace.statements();
  EXPECT_TRUE(std::any_of(statements.begin(), statements.end(), [](const std::string& sql) {
    return sql.find("tolvaren_named_operation(id)") != std::string::npos;
  }));
  EXPECT_TRUE(std::none_of(statements.begin(), statements.end(),
                           [](const std::string& sql) { return sql.find("WHERE id = ?3") != std::string::npos; }));
  // No read of the batch's rowids is expected here, unlike for the ids scattered over the large
  // batch above.
  EXPECT_EQ(trace.count_starting_with("SELECT rowid FROM sync_operations WHERE batch_id"), 0u);
  const auto batch = list_batch_operations(t.db(), "b").value();
  ASSERT_EQ(batch.size(), rows.size());
  for (const SyncOperation& row : batch) {
    EXPECT_EQ(row.status, named.contains(row.id) ? OperationStatus::Completed : OperationStatus::Planned) << row.id;
  }
}

TEST_F(SyncOperationsStore, ManyStatusesAtOnceLeaveTheConnectionsCacheAsItWas) {
  const SyncOperation first = op("b", "2026-01-01T00:00:01+00:00");
  ASSERT_TRUE(insert_sync_operations(t.db(), {first}));
  // One call that succeeds and one that fails, because a changed cache size has to be put back on
  // both ways out.
  ASSERT_TRUE(update_operation_statuses(t.db(), "b", {first.id}, OperationStatus::InProgress));
  ASSERT_FALSE(update_operation_statuses(t.db(), "b", {first.id, "ghost"}, OperationStatus::Completed));
  // Holding both connections at once makes sure that whichever one did the writes is among those
  // checked. The cache size is a setting of the connection, so a new connection would show
  // nothing.
  auto one = t.db().sync_state();
  auto other = t.db().sync_state();
  ASSERT_TRUE(one && other);
  for (Connection* conn : {&**one, &**other}) {
    auto stmt = conn->prepare("PRAGMA cache_size");
    ASSERT_TRUE(stmt && stmt->step().value_or(false));
    // -2000 is SQLite's default; a negative value gives the size in KiB instead of pages.
    EXPECT_EQ(stmt->integer(0), -2000);
  }
}

// Whether the rows are written in one pass (two of a batch of two) or by id
// (two of a batch of twenty).
TEST_F(SyncOperationsStore, ManyStatusesWithAnIdOutsideTheBatchWriteNothing) {
  const SyncOperation first = op("b", "2026-01-01T00:00:01+00:00");
  const SyncOperation second = op("b", "2026-01-01T00:00:02+00:00");
  const SyncOperation elsewhere = op("other", "2026-01-01T00:00:03+00:00");
  std::vector<SyncOperation> large;
  for (int i = 0; i < 20; ++i) large.push_back(op("large", created_at_of_row(i)));
  ASSERT_TRUE(insert_sync_operations(t.db(), {first, second, elsewhere}));
  ASSERT_TRUE(insert_sync_operations(t.db(), large));

  struct Case {
    std::string batch;
    std::string_view one, two;
  };
  // The ids are views into rows declared above, which outlive the loop.
  for (const Case& c : {Case{"b", first.id, second.id}, Case{"large", large[0].id, large[1].id}}) {
    const auto before = list_batch_operations(t.db(), c.batch).value();
    // One stranger exists nowhere; the other is a real row of another batch, so a check that the
    // id exists somewhere would not be enough.
    for (const std::string& stranger : {std::string("ghost-3"), elsewhere.id}) {
      SCOPED_TRACE(c.batch + " " + stranger);
      // The stranger stands between two valid ids, so a write that stops at the first bad id would
      // already have changed a row. The comparison with `before` would show it.
      auto written = update_operation_statuses(t.db(), c.batch, {c.one, stranger, c.two}, OperationStatus::InProgress);
      ASSERT_FALSE(written.has_value());
      EXPECT_EQ(written.error().message(), "Not found: SyncOperation " + stranger);
      EXPECT_EQ(list_batch_operations(t.db(), c.batch).value(), before);
      EXPECT_EQ(list_batch_operations(t.db(), "other").value().at(0), elsewhere);
    }
  }
}

// An upload that did not complete stays unfinished until a later plan of the
// pair settles its path: a baseline row written after it, or a later
// operation that was taken up.
TEST_F(SyncOperationsStore, AnUnfinishedUploadEndsWhenALaterPlanSettlesItsPath) {
  struct Case {
    std::string name;
    std::string status;
    std::optional<std::string> error;
    std::optional<std::string> synced_at;  // of the path's baseline row
    std::optional<std::string> later;      // status of a later operation of the path
    bool unfinished;
  };
  const std::string planned = "2026-01-01T00:00:10+00:00";
  // A failed upload counts as unfinished when its error contains one of the given texts, which
  // need not stand at the start: "Copy failed after" follows "rclone error: ". The plan is made at
  // second 10, so a baseline of second 9 settles nothing and one of 10.5 does. A later operation
  // counts once it was taken up, not while it is just planned.
  const std::vector<Case> cases = {
      {"in progress", "in_progress", {}, {}, {}, true},
      {"closed for a run that ended", "failed", "Interrupted by crash", {}, {}, true},
      {"copy failed", "failed", "rclone error: Copy failed after 3 retries: x", {}, {}, true},
      {"left alone", "failed", "changed after the plan and was left alone", {}, {}, false},
      {"baseline older than the plan", "in_progress", {}, "2026-01-01T00:00:09+00:00", {}, true},
      {"baseline written after the plan", "in_progress", {}, "2026-01-01T00:00:10.5+00:00", {}, false},
      {"closed, then settled", "failed", "Interrupted by crash", "2026-01-01T00:01:00+00:00", {}, false},
      {"a later completed operation", "in_progress", {}, {}, "completed", false},
      {"a later preview not applied", "in_progress", {}, {}, "planned", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A database for each case, so that baselines and later operations of one case do not settle
    // the upload of the next.
    TestDb db;
    const Account account = db.add_account();
    // Replaces the fixture's pair id, which op() puts into its rows, by the pair of this database.
    pair_id = db.add_pair(account.id, "/l", "r:x").id;
    SyncOperation upload = op("b1", planned, c.status);
    // The upload, the later operation and the baseline have to share one path to be matched; op()
    // would give each operation a path of its own.
    upload.target_path = upload.source_path = "f.txt";
    upload.error_message = c.error;
    std::vector<SyncOperation> rows{upload};
    if (c.later) {
      SyncOperation later = op("b2", "2026-01-01T00:00:20+00:00", *c.later);
      later.target_path = later.source_path = "f.txt";
      rows.push_back(later);
    }
    ASSERT_TRUE(insert_sync_operations(db.db(), rows));
    // The foreign key needs only the pair, but the row must be there before the query, which
    // weighs synced_at against the upload's planning time.
    if (c.synced_at) {
      FileMetadata row;
      row.id = new_uuid_v4();
      row.sync_pair_id = pair_id;
      row.relative_path = "f.txt";
      row.synced_at = c.synced_at;
      ASSERT_TRUE(upsert_file_metadata(db.db(), {row}));
    }
    auto found = list_unfinished_uploads(db.db(), pair_id, {"Copy failed after", kInterruptedByCrash});
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(found->size(), c.unfinished ? 1u : 0u);
  }
}

TEST_F(SyncOperationsStore, ClosingABatchFailsOnlyItsOpenRows) {
  std::vector<SyncOperation> rows{
      op("b1", "2026-01-01T00:00:01+00:00", "completed"), op("b1", "2026-01-01T00:00:02+00:00", "in_progress"),
      op("b1", "2026-01-01T00:00:03+00:00", "planned"), op("b2", "2026-01-01T00:00:04+00:00", "planned")};
  ASSERT_TRUE(insert_sync_operations(t.db(), rows));
  auto open = list_in_progress_batches(t.db(), pair_id);
  ASSERT_TRUE(open);
  // "b2" holds just a planned row, so it is pending but not in progress and is not listed.
  ASSERT_EQ(open->size(), 1u);
  EXPECT_EQ((*open)[0].batch_id, "b1");
  // The time is that of the batch's earliest row, although that row is already completed and
  // another one is in progress.
  EXPECT_EQ((*open)[0].created_at, "2026-01-01T00:00:01+00:00");

  auto closed = fail_open_batch_operations(t.db(), "b1", kInterruptedByCrash);
  ASSERT_TRUE(closed);
  // The result counts the rows changed: the in-progress one and the planned one.
  EXPECT_EQ(*closed, 2);
  const auto after = list_batch_operations(t.db(), "b1");
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)[0].status, OperationStatus::Completed);
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_EQ((*after)[i].status, OperationStatus::Failed);
    EXPECT_EQ((*after)[i].error_message, std::optional<std::string>(kInterruptedByCrash));
  }
  // The same kind of open row in another batch has to stay planned.
  EXPECT_EQ((*list_planned_batch_operations(t.db(), "b2")).size(), 1u);
  // With its in-progress row failed, "b1" drops out of the list as well.
  EXPECT_TRUE(list_in_progress_batches(t.db(), pair_id)->empty());
}

}  // namespace
}  // namespace tolvaren::db
