/*
 * Checks how stored file conflicts are reconciled with a newly found set, resolved, listed and
 * deleted. The fixture creates two pairs under one account, so tests can show that work on one
 * pair leaves the other alone. Reconciling takes the full set found within a scope: unresolved
 * rows missing from it go, known ones are refreshed, and new ones are added and reported.
 * Resolving a conflict moves it from the unresolved list to the resolutions of its pair, so the
 * tests read both sides. Failures are checked by comparing the table with its state before the
 * call.
 */
#include "db/conflicts.h"

#include <gtest/gtest.h>

#include "common/uuid.h"
#include "test_support/db_fixture.h"

namespace tolvaren::db {
namespace {

using tolvaren::testing::TestDb;

class ConflictsStore : public ::testing::Test {
 protected:
  ConflictsStore() {
    const Account account = t.add_account();
    pair_id = t.add_pair(account.id, "/l", "r:x").id;
    other_pair_id = t.add_pair(account.id, "/m", "r:y").id;
  }

  Conflict conflict(const std::string& path, const std::string& detected_at = "2026-01-01T00:00:00+00:00",
                    std::int64_t size = 1) const {
    Conflict c;
    c.id = new_uuid_v4();
    c.sync_pair_id = pair_id;
    c.relative_path = path;
    c.local_size = size;
    c.local_mod_time = "2026-01-01T00:00:00+00:00";
    c.local_hash = std::string(64, 'a');
    // The sides differ in size, time and hash, so a mix-up between local and remote columns would
    // show in a comparison.
    c.remote_size = size + 1;
    c.remote_mod_time = "2026-01-01T00:00:05+00:00";
    c.remote_hash = "md5:ff";
    c.detected_at = detected_at;
    return c;
  }

  // Unresolved conflicts of the pair by path, as stored.
  std::map<std::string, Conflict> unresolved() const {
    std::map<std::string, Conflict> out;
    const auto rows = list_unresolved_conflicts(t.db()).value();
    for (const auto& c : rows) {
      // The store lists conflicts of every pair, so the other pair's rows are filtered out here. A
      // path occurring twice would keep only the last row read.
      if (c.sync_pair_id == pair_id) out[c.relative_path] = c;
    }
    return out;
  }

  // Mutable so that the const helper can still reach the database.
  mutable TestDb t;
  std::string pair_id;
  std::string other_pair_id;
};

TEST_F(ConflictsStore, ReconcileReportsOnlyNewPathsAndKeepsIdsOfStoredOnes) {
  const Conflict kept = conflict("kept.txt", "2026-01-01T00:00:00+00:00");
  const Conflict stale = conflict("stale.txt");
  const Conflict resolved = conflict("resolved.txt");
  // In an empty table every path is new, so all three are reported.
  ASSERT_EQ(reconcile_conflicts(t.db(), pair_id, std::nullopt, {kept, stale, resolved}).value().size(), 3u);
  ASSERT_TRUE(resolve_conflict(t.db(), resolved.id, "keep_local"));

  // Same path but a new id, a later detection time, other sizes and no local hash, to tell which
  // columns are replaced and which are kept.
  Conflict again = conflict("kept.txt", "2026-02-01T00:00:00+00:00", 100);
  again.local_hash.reset();
  const Conflict fresh = conflict("fresh.txt", "2026-02-01T00:00:00+00:00");
  const Conflict resolved_again = conflict("resolved.txt", "2026-02-01T00:00:00+00:00");
  auto added = reconcile_conflicts(t.db(), pair_id, std::nullopt, {fresh, again, resolved_again});
  ASSERT_TRUE(added.has_value()) << added.error().message();
  // The kept path is not reported, as it was already open. The resolved one is, because a resolved
  // row does not count as known.
  EXPECT_EQ(*added, (std::vector<std::string>{"fresh.txt", "resolved.txt"}));

  const auto now = unresolved();
  ASSERT_EQ(now.size(), 3u);
  EXPECT_FALSE(now.count("stale.txt"));
  // A known conflict takes the new sizes, times and hashes, including the hash that is now absent,
  // but keeps its id and first detection time.
  Conflict refreshed = again;
  refreshed.id = kept.id;
  refreshed.detected_at = kept.detected_at;
  EXPECT_EQ(now.at("kept.txt"), refreshed);
  EXPECT_EQ(now.at("fresh.txt"), fresh);
  EXPECT_EQ(now.at("resolved.txt"), resolved_again);
  // The earlier choice survives beside the new open conflict for the same path, so both rows exist
  // at once.
  EXPECT_EQ(list_conflict_resolutions(t.db(), pair_id).value(),
            (std::map<std::string, std::string>{{"resolved.txt", "keep_local"}}));
}

TEST_F(ConflictsStore, ScopeLimitsWhichStoredConflictsTakePart) {
  struct Case {
    std::optional<std::string> scope;
    std::vector<std::string> left;
  };
  // Slashes at either end are ignored in paths and scopes alike. Scope docs covers docs itself,
  // docs/a.txt and /docs/b/, but not docs2/a.txt, which merely shares the letters, nor a/docs/x,
  // which has docs further down.
  const std::vector<std::string> paths = {"docs", "docs/a.txt", "/docs/b/", "docs2/a.txt", "a/docs/x"};
  for (const Case& c : {
           Case{"docs", {"a/docs/x", "docs2/a.txt"}},
           Case{"/docs/", {"a/docs/x", "docs2/a.txt"}},
           Case{"/", {}},
           Case{std::nullopt, {}},
           Case{"a", {"/docs/b/", "docs", "docs/a.txt", "docs2/a.txt"}},
       }) {
    SCOPED_TRACE(c.scope.value_or("(none)"));
    std::vector<Conflict> rows;
    for (const auto& p : paths) rows.push_back(conflict(p));
    ASSERT_TRUE(reconcile_conflicts(t.db(), pair_id, std::nullopt, rows));
    Conflict elsewhere = conflict("docs/a.txt");
    elsewhere.sync_pair_id = other_pair_id;
    ASSERT_TRUE(reconcile_conflicts(t.db(), other_pair_id, std::nullopt, {elsewhere}));

    // An empty found set means that nothing in the scope conflicts any more, so the stored rows in
    // it are removed.
    EXPECT_TRUE(reconcile_conflicts(t.db(), pair_id, c.scope, {}).value().empty());
    std::vector<std::string> left;
    for (const auto& [path, _] : unresolved()) left.push_back(path);
    // The paths come out of a map, so the expected lists are in byte order, with the leading slash
    // first.
    EXPECT_EQ(left, c.left);
    EXPECT_EQ(list_unresolved_conflicts(t.db()).value().size(), c.left.size() + 1) << "other pair untouched";

    // Both pairs are emptied because the next case stores the same paths again in the same
    // database.
    ASSERT_TRUE(reconcile_conflicts(t.db(), pair_id, std::nullopt, {}));
    ASSERT_TRUE(reconcile_conflicts(t.db(), other_pair_id, std::nullopt, {}));
  }
}

TEST_F(ConflictsStore, FailedReconcileLeavesTheTableAsItWas) {
  const Conflict stale = conflict("stale.txt");
  ASSERT_TRUE(reconcile_conflicts(t.db(), pair_id, std::nullopt, {stale}));
  Conflict clash = conflict("new.txt");
  clash.id = stale.id;  // the stale row is deleted first, so this insert alone would succeed
  // The second row names a pair that does not exist. Its failure has to undo the first insert and
  // the removal of the stale row as well.
  Conflict orphan = conflict("orphan.txt");
  orphan.sync_pair_id = "no-such-pair";
  auto r = reconcile_conflicts(t.db(), pair_id, std::nullopt, {clash, orphan});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "SQLite error: FOREIGN KEY constraint failed");
  const auto left = unresolved();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left.at("stale.txt"), stale);
}

TEST_F(ConflictsStore, ResolutionTextsAreStoredAsSent) {
  const std::vector<std::string> texts = {"keep_local", "Remote-Priority ", "", "ours ✓", "newest"};
  std::vector<Conflict> rows;
  for (std::size_t i = 0; i < texts.size(); ++i) rows.push_back(conflict("f" + std::to_string(i)));
  rows.push_back(conflict("open"));
  ASSERT_TRUE(reconcile_conflicts(t.db(), pair_id, std::nullopt, rows));
  for (std::size_t i = 0; i < texts.size(); ++i) ASSERT_TRUE(resolve_conflict(t.db(), rows[i].id, texts[i]));
  ASSERT_TRUE(resolve_conflict(t.db(), rows[0].id, "keep_remote")) << "an earlier choice is overwritten";

  // The text comes back unaltered, trailing space and capitals included. The conflict f2, resolved
  // with an empty text, has no entry here and yet is not in the unresolved list either.
  EXPECT_EQ(list_conflict_resolutions(t.db(), pair_id).value(),
            (std::map<std::string, std::string>{
                {"f0", "keep_remote"}, {"f1", "Remote-Priority "}, {"f3", "ours ✓"}, {"f4", "newest"}}));
  const auto left = unresolved();
  ASSERT_EQ(left.size(), 1u) << "the empty text counts as resolved";
  EXPECT_TRUE(left.count("open"));

  auto missing = resolve_conflict(t.db(), "ghost", "local");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "Not found: Conflict ghost");
}

TEST_F(ConflictsStore, UnresolvedListSpansPairsNewestFirst) {
  Conflict old_one = conflict("a", "2026-01-01T00:00:00+00:00");
  Conflict newest = conflict("b", "2026-03-01T00:00:00+00:00");
  newest.sync_pair_id = other_pair_id;
  // Carries a fraction of a second, so the order is also checked with timestamps of unequal
  // length.
  Conflict middle = conflict("c", "2026-02-01T00:00:00.5+00:00");
  ASSERT_TRUE(reconcile_conflicts(t.db(), pair_id, std::nullopt, {old_one, middle}));
  ASSERT_TRUE(reconcile_conflicts(t.db(), other_pair_id, std::nullopt, {newest}));
  EXPECT_EQ(list_unresolved_conflicts(t.db()).value(), (std::vector<Conflict>{newest, middle, old_one}));
}

TEST_F(ConflictsStore, PathDeleteRemovesResolvedAndUnresolvedOfThePairOnly) {
  const Conflict a = conflict("a");
  const Conflict b = conflict("b");
  const Conflict c = conflict("c");
  ASSERT_TRUE(reconcile_conflicts(t.db(), pair_id, std::nullopt, {a, b, c}));
  Conflict other = conflict("a");
  other.sync_pair_id = other_pair_id;
  ASSERT_TRUE(reconcile_conflicts(t.db(), other_pair_id, std::nullopt, {other}));
  // Resolved before the delete, so the call has to remove one open and one resolved row.
  ASSERT_TRUE(resolve_conflict(t.db(), b.id, "local"));

  ASSERT_TRUE(delete_conflicts_by_paths(t.db(), pair_id, {"a", "b", "A"}));
  EXPECT_TRUE(list_conflict_resolutions(t.db(), pair_id).value().empty());
  EXPECT_EQ(list_unresolved_conflicts(t.db()).value(), (std::vector<Conflict>{c, other}));
}

TEST(ConflictItem, AbsentSideValuesReadAsZeroAndEmptyText) {
  // Only the remote side is filled in; the local size, time and hash stay absent. The resolution
  // is set but does not appear in the JSON.
  Conflict c;
  c.id = "id-1";
  c.sync_pair_id = "p";
  c.relative_path = "x";
  c.remote_size = 7;
  c.remote_mod_time = "2026-01-01T00:00:00+00:00";
  c.remote_hash = "md5:aa";
  c.resolution = "local";
  c.detected_at = "2026-01-02T00:00:00+00:00";
  EXPECT_EQ(to_conflict_item(c).dump(),
            R"({"id":"id-1","syncPairId":"p","relativePath":"x","localSize":0,"localModTime":"","localHash":"",)"
            R"("remoteSize":7,"remoteModTime":"2026-01-01T00:00:00+00:00","remoteHash":"md5:aa",)"
            R"("detectedAt":"2026-01-02T00:00:00+00:00"})");
}

}  // namespace
}  // namespace tolvaren::db
