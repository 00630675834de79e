/*
 * Exercises the store of per-file sync records: upserts, batches delivered in rounds, listing,
 * streaming, lookup and deletion by path. The fixture provides one pair and a row builder, and
 * results are read back through the store's own list. Writes are expected to be all or nothing, so
 * several tests place an error late in a call and check that the earlier part is gone. A statement
 * trace shows what cannot be seen in the rows: transaction bounds, how deletes are split, and
 * changes of the page cache size.
 */
#include "db/file_metadata.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/uuid.h"
#include "db/sqlite_helpers.h"
#include "db/statement_trace.h"
#include "test_support/db_fixture.h"

namespace tolvaren::db {
namespace {

using tolvaren::testing::TestDb;

class FileMetadataStore : public ::testing::Test {
 protected:
  FileMetadataStore() {
    const Account account = t.add_account();
    pair_id = t.add_pair(account.id, "/home/u/Docs", "gd:Docs").id;
  }

  FileMetadata row(const std::string& path, std::int64_t size = 1) const {
    FileMetadata m;
    // Every built row has a new id, so a second row for the same path shows whether the stored id
    // survives.
    m.id = new_uuid_v4();
    m.sync_pair_id = pair_id;
    m.relative_path = path;
    m.local_hash = std::string(64, 'a');
    m.remote_hash = "md5:0123";
    m.local_size = size;
    m.remote_size = size;
    m.local_mod_time = "2026-01-01T00:00:00+00:00";
    m.remote_mod_time = "2026-01-01T00:00:01+00:00";
    m.synced_at = "2026-01-02T00:00:00+00:00";
    return m;
  }

  std::vector<std::string> stored_paths() const {
    std::vector<std::string> out;
    const auto rows = list_file_metadata(t.db(), pair_id).value();
    for (const auto& m : rows) out.push_back(m.relative_path);
    return out;
  }

  mutable TestDb t;
  std::string pair_id;
};

TEST_F(FileMetadataStore, UpsertKeepsTheFirstIdAndReplacesEveryValueColumn) {
  const FileMetadata first = row("a.txt", 10);
  ASSERT_TRUE(upsert_file_metadata(t.db(), {first}));

  // Clears two columns as well as changing others, so a merge that kept old values in place of
  // absent ones would fail.
  FileMetadata changed = row("a.txt", 20);
  changed.local_hash.reset();
  changed.remote_mod_time.reset();
  changed.status = "stale";
  FileMetadata later = changed;
  later.id = new_uuid_v4();
  later.local_size = 30;
  // Two rows for one path in one call: the later values win under the stored id.
  ASSERT_TRUE(upsert_file_metadata(t.db(), {changed, later}));

  // Expected is the last row given, size 30 included, under the id of the very first insert.
  FileMetadata expected = later;
  expected.id = first.id;
  EXPECT_EQ(list_file_metadata(t.db(), pair_id).value(), std::vector<FileMetadata>{expected});
}

TEST_F(FileMetadataStore, ListIsInByteOrderAndLeavesOutUnreadableRows) {
  ASSERT_TRUE(upsert_file_metadata(t.db(), {row("b"), row("B"), row("a/x"), row("bad")}));
  {
    auto conn = t.db().sync_state();
    // SQLite keeps text that is not a number as text even in an integer column, so the row exists
    // but its size cannot be read.
    ASSERT_TRUE((*conn)->execute("UPDATE file_metadata SET local_size = 'many' WHERE relative_path = 'bad'"));
  }
  // Bytes are compared, not letters: B is 0x42 and sorts before a at 0x61. The damaged row is
  // missing without an error.
  EXPECT_EQ(stored_paths(), (std::vector<std::string>{"B", "a/x", "b"}));
  EXPECT_TRUE(list_file_metadata(t.db(), "other-pair").value().empty());
}

TEST_F(FileMetadataStore, BaselineRowsComeOneByOneAsTheListHasThemWithoutIds) {
  FileMetadata unhashed = row("a/x");
  // Absent values must arrive as absent in the streamed row, not as empty text.
  unhashed.local_hash = unhashed.remote_hash = unhashed.synced_at = std::nullopt;
  ASSERT_TRUE(upsert_file_metadata(t.db(), {row("b"), row("B"), unhashed, row("bad")}));
  {
    auto conn = t.db().sync_state();
    ASSERT_TRUE((*conn)->execute("UPDATE file_metadata SET local_size = 'many' WHERE relative_path = 'bad'"));
  }
  std::vector<FileMetadata> expected = list_file_metadata(t.db(), pair_id).value();
  // The streamed rows carry neither id nor pair id, so both are blanked before comparing.
  for (FileMetadata& m : expected) m.id = m.sync_pair_id = {};
  // Copied out during the call: the views are the statement's and go with the next row.
  std::vector<FileMetadata> streamed;
  ASSERT_TRUE(for_each_file_baseline(t.db(), pair_id, [&](const FileBaselineRow& r) {
    // Makes an owned string from a view while keeping absent apart from empty.
    const auto copy = [](std::optional<std::string_view> text) {
      return text ? std::optional<std::string>(*text) : std::nullopt;
    };
    streamed.push_back(FileMetadata{{}, {}, std::string(r.relative_path), copy(r.local_hash), copy(r.remote_hash),
                                    r.local_size, r.remote_size, copy(r.local_mod_time), copy(r.remote_mod_time),
                                    copy(r.synced_at), std::string(r.status)});
  }));
  EXPECT_EQ(streamed, expected);
  // Guards against two equally empty lists: four rows were stored and one is unreadable.
  EXPECT_EQ(expected.size(), 3u);
}

TEST_F(FileMetadataStore, FailedBatchLeavesNoRowOfTheCall) {
  const FileMetadata kept = row("kept", 5);
  ASSERT_TRUE(upsert_file_metadata(t.db(), {kept}));
  FileMetadata orphan = row("orphan");
  orphan.sync_pair_id = "no-such-pair";
  // The failing row comes last, after one insert and one update. Both must be undone, so the kept
  // row still has size 5 and not 99.
  auto r = upsert_file_metadata(t.db(), {row("new"), row("kept", 99), orphan});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "SQLite error: FOREIGN KEY constraint failed");
  EXPECT_EQ(list_file_metadata(t.db(), pair_id).value(), std::vector<FileMetadata>{kept});
}

// Rows handed over round by round: every round's rows land, and an error in a
// later round, the store's own or the caller's, leaves none of the call.
TEST_F(FileMetadataStore, RoundsAreOneTransaction) {
  const FileMetadata kept = row("kept", 5);
  ASSERT_TRUE(upsert_file_metadata(t.db(), {kept}));
  FileMetadata orphan = row("orphan");
  orphan.sync_pair_id = "no-such-pair";
  // In the good set, the path kept appears again with size 7, which proves that an update in a
  // round is committed too. In the bad set, the orphan sits in the second round, after a whole
  // round has been handed over.
  const std::vector<std::vector<FileMetadata>> written{{row("a"), row("kept", 7)}, {row("b")}, {row("c")}};
  const std::vector<std::vector<FileMetadata>> bad_row{{row("a")}, {row("b"), orphan}};
  const std::vector<std::vector<FileMetadata>> refused{{row("a")}, {row("b")}};
  struct Case {
    const char* name;
    // A reference, so the identity of the set can be tested by address below; the vectors outlive
    // the cases.
    const std::vector<std::vector<FileMetadata>>& rounds;
    bool caller_fails_after;  // the caller answers an error once its rounds are handed over
    std::vector<std::string> paths_after;
  };
  // The failing cases run first, while the table holds only the kept row. After the successful one
  // the table would no longer match their expectations.
  for (const Case& c : {Case{"bad row", bad_row, false, {"kept"}}, Case{"caller's error", refused, true, {"kept"}},
                        Case{"written", written, false, {"a", "b", "c", "kept"}}}) {
    SCOPED_TRACE(c.name);
    std::size_t next = 0;
    // The callback is asked again and again: true means it filled in a round, false means there
    // are no more, and an error abandons the whole call.
    auto r = upsert_file_metadata_rounds(t.db(), 4, [&](std::vector<FileMetadata>& rows) -> DbResult<bool> {
      // The vector must be handed over empty each time, otherwise rows of the previous round could
      // be written twice.
      EXPECT_TRUE(rows.empty());
      if (next == c.rounds.size()) {
        if (c.caller_fails_after) return fail(DbError::io("scan failed"));
        return false;
      }
      rows = c.rounds[next++];
      return true;
    });
    // Success is expected only for the written set: the caller reports no error and the rounds are
    // not the ones with the orphan.
    EXPECT_EQ(r.has_value(), !c.caller_fails_after && &c.rounds != &bad_row);
    EXPECT_EQ(stored_paths(), c.paths_after);
  }
  EXPECT_EQ(get_file_metadata_by_paths(t.db(), pair_id, {"kept"}).value().at(0).local_size, 7);
}

// A large write raises the page cache of its connection for itself only. A
// small one keeps it in a large table, whose indexes its rows land all over,
// and lowers it in a table that, rows and all, fits a smaller cache.
TEST_F(FileMetadataStore, BulkWritesLeaveTheConnectionsCacheAsItWas) {
  const struct {
    const char* name;
    std::size_t expected_rows;
    // A single row at a high rowid makes the table look large to an estimate based on the highest
    // rowid, without inserting thousands of rows.
    std::int64_t table_rowid;  // a row of the pair at that rowid first; 0: none
    std::optional<std::string> cache_set;
  } cases[] = {
      {"a large write", 1'000'000, 0, "PRAGMA cache_size = -16384"},
      {"a small write into a small table", 10, 0, "PRAGMA cache_size = -256"},
      {"a small write into a large table", 10, 30'000, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.table_rowid > 0) {
      auto conn = t.db().sync_state();
      ASSERT_TRUE(conn);
      ASSERT_TRUE((*conn)->execute_batch(
          "INSERT INTO file_metadata (rowid, id, sync_pair_id, relative_path, local_size, remote_size, status) "
          "VALUES (" +
          std::to_string(c.table_rowid) + ", 'far-id', '" + pair_id + "', 'far', 1, 1, 'synced')"));
    }
    // Started after the preparing insert, so only statements of the call under test are counted.
    StatementTrace trace(t.db());
    bool handed = false;
    ASSERT_TRUE(
        upsert_file_metadata_rounds(t.db(), c.expected_rows, [&](std::vector<FileMetadata>& rows) -> DbResult<bool> {
          // The second request ends the call. Just one row is written, since the expected row
          // count and not the real one selects the cache size.
          if (handed) return false;
          rows = {row("a")};
          handed = true;
          return true;
        }));
    if (c.cache_set) {
      EXPECT_EQ(trace.count_starting_with(*c.cache_set), 1u);
    }
    // Set and put back, or neither.
    EXPECT_EQ(trace.count_starting_with("PRAGMA cache_size = -"), c.cache_set ? 2u : 0u);
    // Both connections are held together so that they are two different ones; whichever did the
    // write must be back at its former size.
    auto first = t.db().sync_state();
    auto second = t.db().sync_state();
    ASSERT_TRUE(first && second);
    for (Connection* conn : {&**first, &**second}) {
      auto stmt = conn->prepare("PRAGMA cache_size");
      ASSERT_TRUE(stmt && stmt->step().value_or(false));
      // SQLite reads a negative cache size as KiB, so this is 2000 KiB, its usual default.
      EXPECT_EQ(stmt->integer(0), -2000);
    }
  }
}

TEST_F(FileMetadataStore, EmptyListsSucceedWithoutAConnection) {
  // Two connections stay held during the calls, since an empty list should return before one is
  // asked for.
  auto first = t.db().sync_state();
  auto second = t.db().sync_state();
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(upsert_file_metadata(t.db(), {}));
  EXPECT_TRUE(delete_file_metadata_by_paths(t.db(), pair_id, {}));
}

TEST_F(FileMetadataStore, LookupByPathsFindsExactPathsOfThePairInTheGivenOrder) {
  const FileMetadata a = row("a.txt", 1);
  const FileMetadata b = row("dir/b.txt", 2);
  ASSERT_TRUE(upsert_file_metadata(t.db(), {a, b, row("A.TXT", 3)}));
  FileMetadata other_pair = row("c.txt");
  // Stored under a second pair, so the lookup of c.txt below must not find it.
  other_pair.sync_pair_id = t.add_pair(t.add_account().id, "/home/u/Other", "gd:Other").id;
  ASSERT_TRUE(upsert_file_metadata(t.db(), {other_pair}));

  // Results follow the order of the request, not that of the table, and paths without a row are
  // skipped, so the result can be shorter than the request. The directory name dir does not match
  // the file beneath it, and A.TXT is not taken for a.txt.
  EXPECT_EQ(get_file_metadata_by_paths(t.db(), pair_id, {"dir/b.txt", "missing", "c.txt", "a.txt", "dir"}).value(),
            (std::vector<FileMetadata>{b, a}));
  EXPECT_TRUE(get_file_metadata_by_paths(t.db(), pair_id, {}).value().empty());
}

TEST_F(FileMetadataStore, DeleteMatchesPathsExactly) {
  ASSERT_TRUE(upsert_file_metadata(t.db(), {row("Docs/A.txt"), row("docs/a.txt"), row("docs/a.txt.bak")}));
  // DOCS/A.TXT differs in case from both stored spellings and deletes neither; the missing path is
  // no error.
  ASSERT_TRUE(delete_file_metadata_by_paths(t.db(), pair_id, {"docs/a.txt", "DOCS/A.TXT", "missing"}));
  EXPECT_EQ(stored_paths(), (std::vector<std::string>{"Docs/A.txt", "docs/a.txt.bak"}));
}

// An empty table is no error, and rows deleted below the highest one still
// count: the bound never falls below the rows there are.
TEST_F(FileMetadataStore, RowsBoundIsZeroForAnEmptyTableAndNeverBelowTheRows) {
  EXPECT_EQ(file_metadata_rows_bound(t.db()).value(), 0u);
  ASSERT_TRUE(upsert_file_metadata(t.db(), {row("a"), row("b"), row("c")}));
  EXPECT_EQ(file_metadata_rows_bound(t.db()).value(), 3u);
  ASSERT_TRUE(delete_file_metadata_by_paths(t.db(), pair_id, {"a"}));
  // Only a lower limit is checked here: after the delete two rows remain, and a bound of three
  // would still be correct.
  EXPECT_GE(file_metadata_rows_bound(t.db()).value(), count_file_metadata(t.db(), pair_id).value());
}

std::vector<std::string> numbered_paths(std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back("f/" + std::to_string(i));
  return out;
}

TEST_F(FileMetadataStore, DeleteRunsOneStatementPer998PathsInOneTransaction) {
  struct Case {
    std::size_t paths;
    std::size_t statements;
  };
  // The pair id takes the first parameter, so 998 paths fill a statement up to ?999. One path more
  // needs a second statement, and 2000 split into 998, 998 and 4.
  for (const Case c : {Case{1, 1}, Case{998, 1}, Case{999, 2}, Case{2000, 3}}) {
    SCOPED_TRACE(c.paths);
    std::vector<FileMetadata> rows;
    for (const auto& p : numbered_paths(c.paths)) rows.push_back(row(p));
    rows.push_back(row("other"));
    ASSERT_TRUE(upsert_file_metadata(t.db(), rows));

    StatementTrace trace(t.db());
    ASSERT_TRUE(delete_file_metadata_by_paths(t.db(), pair_id, numbered_paths(c.paths)));
    const auto statements = trace.statements();
    // The two extra statements are the begin and the commit, so the chunks share one transaction.
    ASSERT_EQ(statements.size(), c.statements + 2);
    EXPECT_EQ(statements.front(), "BEGIN DEFERRED");
    EXPECT_EQ(statements.back(), "COMMIT");
    EXPECT_EQ(trace.count_starting_with("DELETE FROM file_metadata WHERE sync_pair_id = ?1 AND relative_path IN (?2"),
              c.statements);
    // Paths are numbered from ?2, so the last placeholder is one above the path count: 2000 paths
    // give ?999 in the first chunk. A lone path has no comma before it and needs its own form.
    const std::string first_chunk_end =
        c.paths == 1 ? "(?2)" : ",?" + std::to_string(std::min<std::size_t>(c.paths, 998) + 1) + ")";
    EXPECT_TRUE(statements[1].ends_with(first_chunk_end)) << statements[1].substr(statements[1].size() - 20);
    EXPECT_EQ(stored_paths(), std::vector<std::string>{"other"});
    // Clears the last row, so the next case starts with an empty table.
    ASSERT_TRUE(delete_file_metadata_by_paths(t.db(), pair_id, {"other"}));
  }
}

TEST_F(FileMetadataStore, FailureInALaterChunkUndoesTheEarlierOnes) {
  auto paths = numbered_paths(1500);
  // Index 1200 lies in the second chunk, which starts at 998, so the first chunk has already
  // deleted its rows when the failure comes.
  paths[1200] = "poison";
  std::vector<FileMetadata> rows;
  for (const auto& p : paths) rows.push_back(row(p));
  ASSERT_TRUE(upsert_file_metadata(t.db(), rows));
  {
    auto conn = t.db().sync_state();
    // The trigger makes SQLite refuse the delete of that one row, which brings about a failure in
    // the middle of the transaction.
    ASSERT_TRUE(
        (*conn)->execute_batch("CREATE TRIGGER poison BEFORE DELETE ON file_metadata WHEN OLD.relative_path = 'poison' "
                               "BEGIN SELECT RAISE(ABORT, 'poisoned row'); END"));
  }
  auto r = delete_file_metadata_by_paths(t.db(), pair_id, paths);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "SQLite error: poisoned row");
  // All rows are back, including the 998 that the first statement had removed.
  EXPECT_EQ(stored_paths().size(), 1500u);
}

}  // namespace
}  // namespace tolvaren::db
