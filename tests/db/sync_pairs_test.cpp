/*
 * Checks how sync pairs are stored, partly updated, deleted and turned to and from JSON. Each
 * database test makes its own TestDb, adds an account first because pairs refer to one by foreign
 * key, then writes through the calls under test or raw SQL and reads the result back. The update
 * statement is also checked as plain SQL and parameters without a database. The choice tests cover
 * fields that keep their stored text and give it a meaning only when read.
 */
#include "db/sync_pairs.h"

#include <gtest/gtest.h>

#include "test_support/db_fixture.h"

namespace tolvaren::db {
namespace {

using tolvaren::testing::sample_pair;
using tolvaren::testing::TestDb;

// Each value set here differs from what sample_pair leaves, which the key order test spells out
// (active, guard 50, interval 0, custom fields null). A column skipped on the way through the
// database therefore can't pass by matching a default. 8, 16 and 10 also differ from each other,
// so swapped columns show.
SyncPair full_pair(const std::string& account_id) {
  SyncPair p = sample_pair(account_id, "/home/u/Docs", "gd:Docs");
  p.sync_mode = "push";
  p.is_active = false;
  p.max_deletion_guard = 7;
  p.conflict_resolution = "keep_local";
  p.sync_interval_seconds = 600;
  p.performance_profile = "Aggressive";
  p.custom_transfers = 8;
  p.custom_checkers = 16;
  p.custom_tps_limit = 10;
  p.custom_bw_limit = "10M";
  p.custom_buffer_size = "32M";
  p.versioning_enabled = true;
  p.versioning_max_versions = 3;
  return p;
}

TEST(SyncPairs, RoundTripOfEveryFieldAndListsByAccount) {
  TestDb t;
  const Account a = t.add_account();
  const Account b = t.add_account();
  SyncPair full = full_pair(a.id);
  full.created_at = "2026-01-01T00:00:00+00:00";
  ASSERT_TRUE(insert_sync_pair(t.db(), full));
  SyncPair older = sample_pair(b.id, "/x", "y:z");
  // Inserted second but created a year earlier, so the expected order {older, full} can't come
  // from insertion order.
  older.created_at = "2025-01-01T00:00:00+00:00";
  ASSERT_TRUE(insert_sync_pair(t.db(), older));
  EXPECT_EQ(get_sync_pair(t.db(), full.id).value(), full);
  EXPECT_EQ(list_sync_pairs(t.db()).value(), (std::vector<SyncPair>{older, full}));
  EXPECT_EQ(list_sync_pairs(t.db(), a.id).value(), std::vector<SyncPair>{full});
  // An unknown id is a successful read holding an empty optional, not an error.
  EXPECT_EQ(get_sync_pair(t.db(), "none").value(), std::nullopt);
}

TEST(SyncPairs, ConstraintsRejectDuplicatesAndMissingAccounts) {
  TestDb t;
  const Account a = t.add_account();
  t.add_pair(a.id, "/l", "r:x");
  // The constraint covers the two paths without the account, so another account could not reuse
  // this path pair either.
  auto dup = insert_sync_pair(t.db(), sample_pair(a.id, "/l", "r:x"));
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().message(),
            "SQLite error: UNIQUE constraint failed: sync_pairs.local_path, sync_pairs.remote_path");
  // "/m" is a new local path, which keeps the unique constraint out of play and leaves the missing
  // account as the reason for the failure.
  auto orphan = insert_sync_pair(t.db(), sample_pair("no-account", "/m", "r:x"));
  ASSERT_FALSE(orphan.has_value());
  EXPECT_EQ(orphan.error().message(), "SQLite error: FOREIGN KEY constraint failed");
}

TEST(SyncPairUpdateStatement, OnlyIsActiveGivesTwoAssignments) {
  SyncPairUpdate u;
  u.is_active = false;
  const auto stmt = build_sync_pair_update("id-1", u, "T");
  EXPECT_EQ(stmt.sql, "UPDATE sync_pairs SET updated_at = ?, is_active = ? WHERE id = ?");
  // Placeholders are positional, so the parameters must follow the SQL exactly: the time first,
  // the given fields next, the id last. SQLite has no boolean type, hence false is bound as
  // integer 0.
  EXPECT_EQ(stmt.params, (std::vector<SqlValue>{std::string("T"), std::int64_t{0}, std::string("id-1")}));
}

TEST(SyncPairUpdateStatement, EveryFieldGivesEighteenAssignmentsInOrder) {
  SyncPairUpdate u;
  u.local_path = "a";
  u.remote_path = "b";
  u.sync_mode = "c";
  u.deletion_policy = "d";
  u.change_detection = "e";
  u.is_active = true;
  u.max_deletion_guard = 1;
  u.conflict_resolution = "f";
  u.sync_interval_seconds = 2;
  // Clear{} is a given value that writes NULL. A field left unset is dropped from the statement
  // instead, so its column keeps what it had.
  u.performance_profile = Clear{};
  u.custom_transfers = std::variant<Clear, std::int64_t>(3);
  u.custom_checkers = Clear{};
  u.custom_tps_limit = std::variant<Clear, std::int64_t>(4);
  u.custom_bw_limit = std::variant<Clear, std::string>("5M");
  u.custom_buffer_size = Clear{};
  u.versioning_enabled = false;
  u.versioning_max_versions = 9;
  const auto stmt = build_sync_pair_update("id", u, "T");
  EXPECT_EQ(stmt.sql,
            "UPDATE sync_pairs SET updated_at = ?, local_path = ?, remote_path = ?, sync_mode = ?, "
            "deletion_policy = ?, change_detection = ?, is_active = ?, max_deletion_guard = ?, "
            "conflict_resolution = ?, sync_interval_seconds = ?, performance_profile = ?, custom_transfers = ?, "
            "custom_checkers = ?, custom_tps_limit = ?, custom_bw_limit = ?, custom_buffer_size = ?, "
            "versioning_enabled = ?, versioning_max_versions = ? WHERE id = ?");
  // Seventeen fields and updated_at make 18 assignments, and the id for WHERE makes 19 parameters.
  // With the time at index 0, the tenth field, performance_profile, lands at index 10.
  ASSERT_EQ(stmt.params.size(), 19u);
  EXPECT_EQ(stmt.params[10], SqlValue{});  // performance_profile cleared
  EXPECT_EQ(stmt.params[11], SqlValue{std::int64_t{3}});
  EXPECT_EQ(stmt.params.back(), SqlValue{std::string("id")});
}

TEST(SyncPairs, UpdateChangesGivenFieldsClearsTriStatesAndStampsTime) {
  TestDb t;
  const Account a = t.add_account();
  SyncPair p = full_pair(a.id);
  // Far enough back that the stamp taken by the update is later even when insert and update fall
  // in the same clock tick.
  p.updated_at = "2000-01-01T00:00:00+00:00";
  ASSERT_TRUE(insert_sync_pair(t.db(), p));
  SyncPairUpdate u;
  u.sync_mode = "pull";
  u.custom_transfers = Clear{};
  ASSERT_TRUE(update_sync_pair(t.db(), p.id, u));
  const SyncPair stored = get_sync_pair(t.db(), p.id).value().value();
  EXPECT_EQ(stored.sync_mode, "pull");
  EXPECT_EQ(stored.custom_transfers, std::nullopt);
  // The update doesn't mention this field, so the 16 from full_pair must survive beside
  // custom_transfers, which went from 8 to NULL.
  EXPECT_EQ(stored.custom_checkers, 16);
  EXPECT_GT(stored.updated_at, p.updated_at);
  ASSERT_TRUE(update_sync_pair(t.db(), p.id, SyncPairUpdate{})) << "an empty update still stamps the time";
  // Updating an unknown id is an error, while deleting one succeeds and reading one gives an empty
  // optional.
  EXPECT_EQ(update_sync_pair(t.db(), "ghost", u).error().message(), "Not found: SyncPair ghost");
}

TEST(SyncPairs, DeleteRemovesHistoryAtomicallyAndMissingIsFine) {
  TestDb t;
  const Account a = t.add_account();
  const SyncPair p = t.add_pair(a.id, "/l", "r:x");
  t.add_history(p.id);
  {
    // The inner block ends this connection handle's life before delete_sync_pair runs, so the test
    // holds none during the call.
    auto conn = t.db().sync_state();
    ASSERT_TRUE((*conn)->execute("INSERT INTO file_metadata (id, sync_pair_id, relative_path) VALUES (?1, ?2, ?3)",
                                 {std::string("m"), p.id, std::string("x")}));
  }
  ASSERT_TRUE(delete_sync_pair(t.db(), p.id));
  auto conn = t.db().sync_state();
  // The database has had only one pair, so counting whole tables is enough: a single row left
  // behind makes the count non-zero.
  for (const char* table : {"sync_pairs", "sync_operations", "conflicts", "file_metadata"}) {
    auto stmt = (*conn)->prepare(std::string("SELECT COUNT(*) FROM ") + table);
    ASSERT_TRUE(stmt && stmt->step().value());
    EXPECT_EQ(stmt->integer(0), 0) << table;
  }
  EXPECT_TRUE(delete_sync_pair(t.db(), "ghost").has_value());
}

TEST(SyncPairs, UnreadableRowsAndColumnFallbacks) {
  TestDb t;
  const Account a = t.add_account();
  const SyncPair p = t.add_pair(a.id, "/l", "r:x");
  const SyncPair q = t.add_pair(a.id, "/m", "r:x");
  {
    auto conn = t.db().sync_state();
    ASSERT_TRUE(
        (*conn)->execute_batch("UPDATE sync_pairs SET versioning_max_versions = 'lots', "
                               "versioning_enabled = X'01' WHERE id = '" +
                               p.id +
                               "';"
                               "PRAGMA ignore_check_constraints = 1;"));
    // is_active is NOT NULL; recreate the state of an old, damaged row through a writable schema.
    ASSERT_TRUE(
        (*conn)->execute_batch("PRAGMA writable_schema = 1; UPDATE sync_pairs SET is_active = X'00' "
                               "WHERE id = '" +
                               q.id + "'; PRAGMA writable_schema = 0;"));
  }
  const SyncPair stored = get_sync_pair(t.db(), p.id).value().value();
  // A wrong type in these two columns doesn't spoil the row. They fall back to 5 and false, the
  // same values that JSON input gets when it omits the keys.
  EXPECT_EQ(stored.versioning_max_versions, 5);
  EXPECT_FALSE(stored.versioning_enabled);
  // The damaged row exists: it reads as an error naming it, not as no pair.
  const auto damaged = get_sync_pair(t.db(), q.id);
  ASSERT_FALSE(damaged.has_value());
  EXPECT_EQ(damaged.error().message(),
            "SQLite error: cannot read sync pair " + q.id + ": a column holds a value of the wrong type");
  EXPECT_EQ(get_sync_pair(t.db(), "no-such-pair").value(), std::nullopt);
  // Two pairs are stored but one is listed: an unreadable row is left out of the list rather than
  // failing it, though reading it by id is an error.
  EXPECT_EQ(list_sync_pairs(t.db()).value().size(), 1u);
}

TEST(SyncPairJson, WrittenWithTwentyOneKeysInOrder) {
  SyncPair p = sample_pair("acc", "/l", "r:x");
  p.id = "pid";
  p.created_at = p.updated_at = "T";
  EXPECT_EQ(to_json(p).dump(),
            R"({"id":"pid","accountId":"acc","localPath":"/l","remotePath":"r:x","syncMode":"bidirectional",)"
            R"("deletionPolicy":"archive","changeDetection":"safe","isActive":true,"maxDeletionGuard":50,)"
            R"("conflictResolution":"newest","syncIntervalSeconds":0,"performanceProfile":null,)"
            R"("customTransfers":null,"customCheckers":null,"customTpsLimit":null,"customBwLimit":null,)"
            R"("customBufferSize":null,"versioningEnabled":false,"versioningMaxVersions":5,"createdAt":"T",)"
            R"("updatedAt":"T"})");
  EXPECT_EQ(sync_pair_from_json(to_json(p)).value(), p);
}

TEST(SyncPairChoices, EachTextTableReadsExactTextsAndFallsBack) {
  // One text with its meaning in all three tables. Where a table doesn't know the text, the
  // fallback stands: "safe" is Safe for detection but TwoWay and Manual in the other two. Case and
  // spaces count, so "Push" and "safe " fall back as well.
  struct Case {
    const char* text;
    SyncMode mode;
    ChangeDetection detection;
    ConflictResolution resolution;
  } cases[] = {
      {"push", SyncMode::Push, ChangeDetection::Fast, ConflictResolution::Manual},
      {"push-only", SyncMode::Push, ChangeDetection::Fast, ConflictResolution::Manual},
      {"pull", SyncMode::Pull, ChangeDetection::Fast, ConflictResolution::Manual},
      {"pull-only", SyncMode::Pull, ChangeDetection::Fast, ConflictResolution::Manual},
      {"bidirectional", SyncMode::TwoWay, ChangeDetection::Fast, ConflictResolution::Manual},
      {"Push", SyncMode::TwoWay, ChangeDetection::Fast, ConflictResolution::Manual},
      {"", SyncMode::TwoWay, ChangeDetection::Fast, ConflictResolution::Manual},
      {"safe", SyncMode::TwoWay, ChangeDetection::Safe, ConflictResolution::Manual},
      {"Safe", SyncMode::TwoWay, ChangeDetection::Fast, ConflictResolution::Manual},
      {"safe ", SyncMode::TwoWay, ChangeDetection::Fast, ConflictResolution::Manual},
      {"local", SyncMode::TwoWay, ChangeDetection::Fast, ConflictResolution::KeepLocal},
      {"keep_local", SyncMode::TwoWay, ChangeDetection::Fast, ConflictResolution::KeepLocal},
      {"local-priority", SyncMode::TwoWay, ChangeDetection::Fast, ConflictResolution::KeepLocal},
      {"remote", SyncMode::TwoWay, ChangeDetection::Fast, ConflictResolution::KeepRemote},
      {"keep_remote", SyncMode::TwoWay, ChangeDetection::Fast, ConflictResolution::KeepRemote},
      {"remote-priority", SyncMode::TwoWay, ChangeDetection::Fast, ConflictResolution::KeepRemote},
      {"newest", SyncMode::TwoWay, ChangeDetection::Fast, ConflictResolution::Newest},
      {"Newest", SyncMode::TwoWay, ChangeDetection::Fast, ConflictResolution::Manual},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(choice_from_text<SyncMode>(c.text), c.mode);
    EXPECT_EQ(choice_from_text<ChangeDetection>(c.text), c.detection);
    EXPECT_EQ(choice_from_text<ConflictResolution>(c.text), c.resolution);
  }
}

TEST(SyncPairChoices, AliasesAndUnknownTextsComeBackByteForByte) {
  TestDb t;
  const Account a = t.add_account();
  SyncPair p = sample_pair(a.id, "/l", "r:x");
  // An alias, an unknown text and an empty one, one per field. Reading gives each a meaning, but
  // the row and the JSON must keep the text, so "push-only" may not turn into "push".
  p.sync_mode = "push-only";
  p.change_detection = "mtime";
  p.conflict_resolution = "";
  ASSERT_TRUE(insert_sync_pair(t.db(), p));
  const SyncPair stored = get_sync_pair(t.db(), p.id).value().value();
  EXPECT_EQ(stored.sync_mode.value(), SyncMode::Push);
  EXPECT_EQ(stored.change_detection.value(), ChangeDetection::Fast);
  EXPECT_EQ(stored.conflict_resolution.value(), ConflictResolution::Manual);
  const std::string json = to_json(stored).dump();
  EXPECT_NE(json.find(R"("syncMode":"push-only")"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("changeDetection":"mtime")"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("conflictResolution":"")"), std::string::npos) << json;
  EXPECT_EQ(sync_pair_from_json(to_json(stored)).value(), stored);

  // Built from a meaning, a field takes that meaning's first text.
  SyncPair fresh;
  fresh.sync_mode = SyncMode::Pull;
  fresh.change_detection = ChangeDetection::Safe;
  EXPECT_EQ(fresh.sync_mode.text(), "pull");
  EXPECT_EQ(fresh.change_detection.text(), "safe");
  // Nothing set this field, so it shows the default, "newest". That differs from the Manual which
  // an unknown or empty text means.
  EXPECT_EQ(fresh.conflict_resolution.text(), "newest");
  EXPECT_EQ(fresh.sync_mode, "pull");
  // Two stored choices compare by text, which lets the equality checks on whole pairs notice an
  // alias that was rewritten. Against an enum value only the meaning counts.
  EXPECT_FALSE(StoredChoice<SyncMode>("pull-only") == StoredChoice<SyncMode>("pull")) << "texts differ";
  EXPECT_TRUE(StoredChoice<SyncMode>("pull-only") == SyncMode::Pull) << "meanings agree";
}

TEST(SyncPairJson, CreationDefaultsAndErrors) {
  // Leaves out conflictResolution, syncIntervalSeconds and both versioning keys to show their
  // defaults. The unknown key is ignored, and a null custom field reads as empty.
  Json j = Json::parse(R"({"id":"i","accountId":"a","localPath":"/l","remotePath":"r:x","syncMode":"m",
      "deletionPolicy":"d","changeDetection":"c","isActive":true,"maxDeletionGuard":3,"createdAt":"C",
      "updatedAt":"U","unknownKey":[1],"customTransfers":null,"customBwLimit":"1M"})");
  const SyncPair p = sync_pair_from_json(j).value();
  EXPECT_EQ(p.conflict_resolution, "newest");
  EXPECT_EQ(p.sync_interval_seconds, 0);
  EXPECT_FALSE(p.versioning_enabled);
  EXPECT_EQ(p.versioning_max_versions, 5);
  EXPECT_EQ(p.custom_transfers, std::nullopt);
  EXPECT_EQ(p.custom_bw_limit, "1M");

  // Each change is laid over a copy of the valid object, with "delete" as the marker for removing
  // a key. Null is not the same as absent for conflictResolution: absent gives "newest", null is
  // an error. 9223372036854775808 is 2^63, one more than the largest signed 64-bit integer. The
  // misspelt customChecker is skipped, so the error comes from customCheckers.
  struct Case {
    const char* change;
    const char* error;
  } cases[] = {
      {R"({"isActive":"delete"})", "missing field `isActive`"},
      {R"({"conflictResolution":null})", "invalid type: null, expected a string"},
      {R"({"maxDeletionGuard":1.5})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"maxDeletionGuard":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"customChecker":"x","customCheckers":"8"})", "invalid type: string \"8\", expected i64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    Json changed = j;
    const Json change = Json::parse(c.change);
    for (auto& [key, value] : change.items()) {
      if (value == "delete") {
        changed.erase(key);
      } else {
        changed[key] = value;
      }
    }
    EXPECT_EQ(sync_pair_from_json(changed).error(), c.error);
  }
  EXPECT_EQ(sync_pair_from_json(Json("x")).error(), "invalid type: string \"x\", expected struct SyncPair");
}

TEST(SyncPairJson, UpdateTreatsNullAsAbsent) {
  const auto u = sync_pair_update_from_json(Json::parse(R"({"customTransfers":null,"customCheckers":4,
      "isActive":false,"other":1})"))
                     .value();
  // Null leaves the field unset rather than Clear{}, so an update read from this JSON would not
  // touch the stored value.
  EXPECT_FALSE(u.custom_transfers.has_value());
  ASSERT_TRUE(u.custom_checkers.has_value());
  EXPECT_EQ(std::get<std::int64_t>(*u.custom_checkers), 4);
  // An empty optional doesn't equal false, so this also proves that the field was given.
  EXPECT_EQ(u.is_active, false);
  EXPECT_EQ(sync_pair_update_from_json(Json::parse(R"({"isActive":1})")).error(),
            "invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(sync_pair_update_from_json(Json(3)).error(), "invalid type: integer `3`, expected struct SyncPairUpdate");
}

}  // namespace
}  // namespace tolvaren::db
