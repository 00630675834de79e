/*
 * Covers the activity log: storing entries, querying them with filters and paging, building the
 * query text, and pruning the log by file size. Numbered entries whose timestamps grow with their
 * number let expected results be written as id ranges, newest first. One fixture owns the database
 * and the pruning fixture extends it with bulk filling and file measurements. Pruning depends on
 * the size of the file on disk, so those tests first grow the file and then compare sizes before
 * and after.
 */
#include "db/activity_log.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/uuid.h"
#include "db/sqlite_helpers.h"
#include "test_support/db_fixture.h"

namespace tolvaren::db {
namespace {

using tolvaren::testing::TestDb;

// Entry number `i`: later numbers are newer.
ActivityEvent entry(int i, const std::string& level = "info", std::optional<std::string> account = std::nullopt) {
  ActivityEvent e;
  e.id = "e" + std::to_string(i);
  char stamp[64];
  // Fixed-width fields make text order equal time order: entry 61 gets 00:01:01 and sorts after
  // entry 59 at 00:00:59. Numbers up to 86399 stay within the one day.
  std::snprintf(stamp, sizeof stamp, "2026-01-01T%02d:%02d:%02d+00:00", i / 3600, (i / 60) % 60, i % 60);
  e.timestamp = stamp;
  e.level = level;
  e.category = "sync";
  e.account_id = std::move(account);
  e.title = "Entry " + std::to_string(i);
  return e;
}

std::vector<std::string> ids(const std::vector<ActivityEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.id);
  return out;
}

std::vector<std::string> id_range(int newest, int oldest) {
  std::vector<std::string> out;
  for (int i = newest; i >= oldest; --i) out.push_back("e" + std::to_string(i));
  return out;
}

class ActivityLog : public ::testing::Test {
 protected:
  // An ASSERT leaves only the function it stands in, so a failed insert is recorded here but the
  // calling test runs on.
  void add(const ActivityEvent& e) { ASSERT_TRUE(insert_activity_event(t.db(), e)); }
  std::vector<std::string> query(const ActivityQuery& q) { return ids(query_activity_events(t.db(), q).value()); }
  TestDb t;
};

TEST_F(ActivityLog, EveryFieldRoundTripsAndAbsentOnesAreJsonNull) {
  ActivityEvent full = entry(1, "error", "acc");
  full.category = "file_change";
  full.sync_pair_id = "pair";
  full.detail = "line one\nline two";
  full.related_batch_id = "batch";
  const ActivityEvent bare = entry(2);
  add(full);
  add(bare);
  // The bare entry has the higher number, hence the later time, and comes first although it was
  // added last only by chance of the order here.
  EXPECT_EQ(query_activity_events(t.db(), {}).value(), (std::vector<ActivityEvent>{bare, full}));
  EXPECT_EQ(to_json(bare).dump(),
            R"({"id":"e2","timestamp":"2026-01-01T00:00:02+00:00","level":"info","category":"sync",)"
            R"("accountId":null,"syncPairId":null,"title":"Entry 2","detail":null,"relatedBatchId":null})");
}

TEST_F(ActivityLog, QueryFiltersPagesAndOrdersNewestFirst) {
  // Even numbers are errors and multiples of three belong to account b. So info entries of b are
  // the odd multiples of three: 117, 111, 105 from the top.
  for (int i = 1; i <= 120; ++i) add(entry(i, i % 2 ? "info" : "error", i % 3 ? "a" : "b"));
  struct Case {
    const char* name;
    ActivityQuery query;
    std::vector<std::string> expected;
  };
  // Offsets count from the newest match after filtering: b holds 120, 117, 114 and so on, so
  // skipping one starts at 117. An offset past the last match gives an empty list, not an error.
  const Case cases[] = {
      {"defaults give the 100 newest", {}, id_range(120, 21)},
      {"limit 10 offset 10", {.limit = 10, .offset = 10}, id_range(110, 101)},
      {"level", {.level = "error", .limit = 3}, {"e120", "e118", "e116"}},
      {"level and account", {.level = "info", .account_id = "b", .limit = 3}, {"e117", "e111", "e105"}},
      {"account with offset", {.account_id = "b", .limit = 2, .offset = 1}, {"e117", "e114"}},
      {"pair and category", {.sync_pair_id = "none", .category = "sync"}, {}},
      {"offset past the end", {.offset = 500}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(query(c.query), c.expected);
  }
}

TEST(ActivityQueryStatement, NumbersParametersOverThePresentFilters) {
  // Parameter numbers are handed out only to filters that are set, then to limit and offset, so
  // the parameter list must have the same order as the placeholders.
  const auto stmt = build_activity_query({.level = "info", .account_id = "a"});
  EXPECT_EQ(stmt.sql,
            "SELECT id, timestamp, level, category, account_id, sync_pair_id, title, detail, related_batch_id "
            "FROM activity_events WHERE level = ?1 AND account_id = ?2 ORDER BY timestamp DESC LIMIT ?3 OFFSET ?4");
  EXPECT_EQ(stmt.params,
            (std::vector<SqlValue>{std::string("info"), std::string("a"), std::int64_t{100}, std::int64_t{0}}));
  EXPECT_TRUE(
      build_activity_query({.category = "sync", .offset = 5})
          .sql.ends_with("FROM activity_events WHERE category = ?1 ORDER BY timestamp DESC LIMIT ?2 OFFSET ?3"));
  // With no filter the WHERE clause is empty and two spaces remain around it; the comparison is
  // exact.
  EXPECT_TRUE(
      build_activity_query({}).sql.ends_with("FROM activity_events  ORDER BY timestamp DESC LIMIT ?1 OFFSET ?2"));
}

TEST_F(ActivityLog, DeleteAndClear) {
  for (int i = 1; i <= 3; ++i) add(entry(i));
  ASSERT_TRUE(delete_activity_event(t.db(), "e2"));
  // Deleting an unknown id succeeds and leaves the other entries alone.
  ASSERT_TRUE(delete_activity_event(t.db(), "no-such-entry"));
  EXPECT_EQ(query({}), (std::vector<std::string>{"e3", "e1"}));
  ASSERT_TRUE(clear_activity_events(t.db()));
  EXPECT_TRUE(query({}).empty());
}

TEST_F(ActivityLog, ManyEntriesGoInTogetherOrNotAtAll) {
  add(entry(1));
  ASSERT_TRUE(insert_activity_events(t.db(), {entry(2), entry(3)}));
  EXPECT_EQ(query({}), (std::vector<std::string>{"e3", "e2", "e1"}));
  // An id already stored breaks the second row: the first must not stay.
  EXPECT_FALSE(insert_activity_events(t.db(), {entry(4), entry(2)}));
  EXPECT_EQ(query({}), (std::vector<std::string>{"e3", "e2", "e1"}));
  // An empty batch is a success, not an error.
  EXPECT_TRUE(insert_activity_events(t.db(), {}));
}

class ActivityPruning : public ActivityLog {
 protected:
  std::uintmax_t file_size() { return std::filesystem::file_size(t.db().logs_db_path()); }
  // Entries with a detail large enough that `n` of them take about n KiB.
  void fill(int n) {
    for (int i = 1; i <= n; ++i) {
      ActivityEvent e = entry(i);
      // A thousand bytes of text per entry outweigh the other columns, which keeps the growth of
      // the file predictable.
      e.detail = std::string(1000, static_cast<char>('a' + i % 26));
      add(e);
    }
  }
  // The explicit limit is needed because a query without one stops at 100 entries.
  std::size_t count() { return query_activity_events(t.db(), {.limit = 1'000'000}).value().size(); }
};

TEST_F(ActivityPruning, AtTheLimitDeletesTheOldestQuarterAndShrinksTheFile) {
  fill(1400);
  const auto before = file_size();
  // The limit passed below is 1, meaning one MiB; the file must have reached it or pruning would
  // do nothing.
  ASSERT_GE(before, 1024u * 1024u);
  ASSERT_TRUE(prune_activity_log(t.db(), 1));
  EXPECT_EQ(count(), 1050u);
  // A quarter of 1400 is 350, leaving 1050. Offset 1049 is then the last remaining row, and e351
  // there shows that the lowest numbers went.
  EXPECT_EQ(query({.limit = 1, .offset = 1049}), std::vector<std::string>{"e351"}) << "the oldest 350 are gone";
  const auto after = file_size();
  // The 350 deleted details alone hold 350,000 bytes, so a drop of 300,000 leaves room for page
  // overhead.
  EXPECT_LT(after, before - 300u * 1000u) << "before " << before << " after " << after;
  // The write-ahead log is measured too, since the space would not really be freed if the
  // rewritten pages stayed there.
  EXPECT_LT(std::filesystem::file_size(t.db().logs_db_path().string() + "-wal"), 64u * 1024u);
}

TEST_F(ActivityPruning, BelowTheLimitNothingHappens) {
  fill(50);
  const auto before = file_size();
  ASSERT_LT(before, 1024u * 1024u);
  ASSERT_TRUE(prune_activity_log(t.db(), 1));
  EXPECT_EQ(count(), 50u);
  ASSERT_TRUE(prune_activity_log(t.db(), 50));
  EXPECT_EQ(count(), 50u);
}

TEST_F(ActivityPruning, FewEntriesAreCompactedButNoneDeleted) {
  // Filling and then clearing leaves a file much larger than its three later rows need, which
  // gives compaction something to reclaim.
  fill(300);
  ASSERT_TRUE(clear_activity_events(t.db()));
  for (int i = 1; i <= 3; ++i) add(entry(i));
  const auto before = file_size();
  // Any file size reaches a limit of 0, so pruning runs. A quarter of three rows is zero in whole
  // numbers, so it deletes nothing and only compacts.
  ASSERT_TRUE(prune_activity_log(t.db(), 0));
  EXPECT_EQ(count(), 3u);
  EXPECT_LT(file_size(), before / 4);
}

TEST_F(ActivityPruning, EmptyLogIsNotCompacted) {
  fill(300);
  ASSERT_TRUE(clear_activity_events(t.db()));
  {
    auto conn = t.db().logs();
    // Moves what the write-ahead log holds into the main file and empties the log, so that a later
    // checkpoint cannot change the size being compared.
    ASSERT_TRUE((*conn)->execute_batch("PRAGMA wal_checkpoint(TRUNCATE)"));
  }
  const auto before = file_size();
  ASSERT_TRUE(prune_activity_log(t.db(), 0));
  EXPECT_EQ(file_size(), before);
}

TEST_F(ActivityPruning, UnreadableFileSizeIsAnIoError) {
  const auto path = t.db().logs_db_path();
  const auto moved = path.string() + ".away";
  // With the file out of the way its size cannot be read, although the open connections still work
  // on it.
  std::filesystem::rename(path, moved);
  auto r = prune_activity_log(t.db(), 0);
  // Put back before the assertions, because a failing ASSERT would leave the test with the file
  // still moved.
  std::filesystem::rename(moved, path);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), DbError::Kind::Io);
  EXPECT_EQ(r.error().message(), "IO error: No such file or directory");
}

}  // namespace
}  // namespace tolvaren::db
