// Planning a pair end to end against a real rclone: the stored batch, the
// deletion guard, conflicts, pause and guard, remote path resolution, the
// transfer profile on the wire, the refusal to read a vanished local
// folder as "everything deleted"; and a local side large enough to be walked
// in rounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "db/conflicts.h"
#include "db/statement_trace.h"
#include "sync_engine/planning/preview_sync.h"
#include "test_support/log_capture.h"
#include "test_support/sync_fixture.h"

namespace tolvaren::sync_engine {
namespace {

using app_events::TrayImage;
using tolvaren::testing::LogCapture;
using tolvaren::testing::paths_of;
using tolvaren::testing::SyncFixture;
using tolvaren::testing::SyncFixtureOptions;

// Keys are returned in iteration order, so comparing them with a vector pins the order of the JSON
// members as well as their names.
std::vector<std::string> keys_of(const OrderedJson& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

// The parameter goes to the fixture's sftp option, so the same expectations run against the alias
// remote (false) and the sftp one (true).
class NewPair : public ::testing::TestWithParam<bool> {};

TEST_P(NewPair, StoresOneBatchOfPlannedRowsInOneTransaction) {
  SyncFixture f(SyncFixtureOptions{.sftp = GetParam()});
  f.write_local("a.txt", "local a");
  f.write_local("docs/b.txt", "local b");
  f.write_remote("c.txt", "remote c");

  std::vector<std::string> statements;
  // The lambda limits the trace to the planning call. The statements are copied out while the
  // trace is alive, and the test's own queries further down stay out of the counts.
  SyncResult<SyncPlan> plan = [&] {
    db::StatementTrace trace(f.db());
    auto p = f.plan();
    statements = trace.statements();
    return p;
  }();
  ASSERT_TRUE(plan) << plan.error().message();

  EXPECT_EQ(paths_of(plan->creates), (std::set<std::string>{"a.txt", "docs/b.txt", "c.txt"}));
  EXPECT_TRUE(plan->updates.empty() && plan->deletes.empty() && plan->conflicts.empty());
  EXPECT_EQ(plan->total_creates, 3u);
  // Sizes are added over both directions: "local a" and "local b" have 7 bytes each and "remote c"
  // has 8.
  EXPECT_EQ(plan->total_size_bytes, 7u + 7u + 8u);
  EXPECT_FALSE(plan->deletion_guard_triggered);
  EXPECT_EQ(plan->paths.remote_fs, f.remote_fs());
  EXPECT_EQ(plan->paths.remote_path, "Sync");
  EXPECT_EQ(plan->paths.local_root, f.local_root().string());

  const auto rows = f.batch(plan->batch_id);
  ASSERT_EQ(rows.size(), 3u);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.target_path);
    EXPECT_EQ(row.sync_pair_id, f.pair_id());
    EXPECT_EQ(row.operation_type, "create");
    EXPECT_EQ(row.status, "planned");
    EXPECT_EQ(row.source_path, row.target_path);
    EXPECT_TRUE(row.created_at.ends_with("+00:00")) << row.created_at;
    EXPECT_EQ(row.direction, row.target_path == "c.txt" ? "to_local" : "to_remote");
    // These fields belong to execution, so a row that is merely planned must leave them empty.
    EXPECT_FALSE(row.error_message || row.trash_path || row.executed_at);
  }
  // The times must differ strictly, even for rows stored in one go, so that ordering by created_at
  // gives back the planned order.
  EXPECT_LT(rows[0].created_at, rows[1].created_at);
  EXPECT_LT(rows[1].created_at, rows[2].created_at);

  const auto begin = std::find(statements.begin(), statements.end(), "BEGIN DEFERRED");
  ASSERT_NE(begin, statements.end());
  EXPECT_EQ(std::count(statements.begin(), statements.end(), "BEGIN DEFERRED"), 2)
      << "conflict reconciliation and the batch, one transaction each";
  const auto inserts = std::count_if(statements.begin(), statements.end(),
                                     [](const std::string& s) { return s.starts_with("INSERT INTO sync_operations"); });
  EXPECT_EQ(inserts, 3);
  // Searching backwards finds the last BEGIN, so the range from rbegin up to it holds the
  // statements issued after it. Finding 3 inserts there and 3 in the whole trace means none ran in
  // an earlier transaction.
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
  // The short form leaves out the entry lists, the new conflicts and the resolved paths, and keeps
  // the identifiers, the totals, the guard flag and the ignored counts.
  EXPECT_EQ(keys_of(to_counts_json(*plan)),
            (std::vector<std::string>{"batchId", "syncPairId", "totalCreates", "totalUpdates", "totalDeletes",
                                      "totalSizeBytes", "deletionGuardTriggered", "ignoredFiles", "ignoredFolders"}));
}

INSTANTIATE_TEST_SUITE_P(AliasAndSftp, NewPair, ::testing::Values(false, true),
                         [](const auto& param_info) { return param_info.param ? "Sftp" : "Alias"; });

// Adding 1000 gives every index the tests use four digits, so names sort in index order: 7 becomes
// f1007.txt.
std::string numbered(int i) { return "f" + std::to_string(1000 + i) + ".txt"; }

// A pair whose `count` files have been synced (the baseline says so).
void synced_files(SyncFixture& f, int count, bool remote_hashes = true) {
  for (int i = 0; i < count; ++i) f.write_both(numbered(i), "content " + std::to_string(i));
  // The baseline is recorded after the files are written, so anything a test changes later counts
  // as a change since the last sync. Its argument says whether remote hashes are recorded too.
  f.seed_baseline(remote_hashes);
}

// Sets one field of the update and leaves the others at their defaults, so that the rest of the
// pair's settings are not part of the change.
db::SyncPairUpdate with_guard(std::int64_t guard) {
  db::SyncPairUpdate u;
  u.max_deletion_guard = guard;
  return u;
}

// The guard trips when deletions exceed the smaller of the global and the pair threshold; reaching
// it exactly is still allowed. A tripped plan reports its deletions but stores no row, so there is
// nothing that could be executed.
TEST(DeletionGuard, TripsAboveTheThresholdAndTheSmallerThresholdCounts) {
  SyncFixture f(SyncFixtureOptions{.change_detection = "fast"});
  synced_files(f, 51, false);
  for (int i = 0; i < 51; ++i) f.remove_local(numbered(i));

  auto tripped = f.plan();
  ASSERT_TRUE(tripped) << tripped.error().message();
  EXPECT_TRUE(tripped->deletion_guard_triggered);
  EXPECT_EQ(tripped->total_deletes, 51u);
  EXPECT_EQ(tripped->deletes.size(), 51u) << "the plan still lists every entry";
  EXPECT_TRUE(f.batch(tripped->batch_id).empty());
  EXPECT_TRUE(f.all_operations().empty());

  struct Case {
    const char* name;
    std::optional<std::string> global;
    // Worked through: global 10 and pair 50 give a limit of 10, so 11 deletions trip and 10 pass.
    // A pair value of -1 leaves the default 50 in force, while 0 is a real limit that a single
    // deletion exceeds. The text "lots" counts as 50, so 51 trips in spite of the pair's 1000.
    std::int64_t pair;
    int deletes;
    bool trips;
  } cases[] = {
      {"50 of the default 50 are stored", std::nullopt, 50, 50, false},
      {"a smaller global wins", "10", 50, 11, true},
      {"exactly the global", "10", 50, 10, false},
      {"a smaller pair value wins", "100", 5, 6, true},
      {"a pair guard of 0 trips on one delete", std::nullopt, 0, 1, true},
      {"a negative pair value never lowers it", std::nullopt, -1, 50, false},
      {"an unreadable global reads as 50", "lots", 1000, 51, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The setting is written in each round, also when the case names none, because the value of
    // the previous case would otherwise still be stored.
    f.set_setting("globalMaxDeletionGuard", c.global.value_or("50"));
    f.update_pair(with_guard(c.pair));
    // Bring back every file, then take `deletes` of them away again.
    for (int i = 0; i < 51; ++i) f.write_both(numbered(i), "content " + std::to_string(i));
    // Without a fresh baseline, the files taken away in the previous case would not be known as
    // synced, and the deletion count would be wrong.
    f.seed_baseline(false);
    for (int i = 0; i < c.deletes; ++i) f.remove_local(numbered(i));
    // Operations of earlier cases stay in the database, so the check is on growth: by the number
    // of deletions, or by nothing when the guard trips.
    const auto before = f.all_operations().size();
    auto plan = f.plan();
    ASSERT_TRUE(plan) << plan.error().message();
    EXPECT_EQ(plan->total_deletes, static_cast<std::uint64_t>(c.deletes));
    EXPECT_EQ(plan->deletion_guard_triggered, c.trips);
    EXPECT_EQ(f.batch(plan->batch_id).size(), c.trips ? 0u : static_cast<std::size_t>(c.deletes));
    EXPECT_EQ(f.all_operations().size(), before + (c.trips ? 0 : c.deletes));
    for (const auto& row : f.batch(plan->batch_id)) {
      EXPECT_EQ(row.operation_type, "delete");
      EXPECT_EQ(row.direction, "to_remote");
    }
  }
}

// One path goes through three plans: it is detected as a conflict, found again without becoming a
// new one, and finally settled by a stored choice. Each plan starts from the conflict row the
// previous one left in the database.
TEST(Conflicts, KeepTheirRowIdAndStoredResolutionsWinOverThePolicy) {
  SyncFixture f;
  db::SyncPairUpdate ask;
  ask.conflict_resolution = "ask";
  f.update_pair(ask);
  f.write_local("both.txt", "local side");
  f.write_remote("both.txt", "the remote side");

  auto first = f.plan();
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(paths_of(first->conflicts), std::set<std::string>{"both.txt"});
  EXPECT_EQ(first->conflicts[0].direction, Direction::Conflict);
  EXPECT_EQ(first->new_conflicts, std::vector<std::string>{"both.txt"});
  auto stored = db::list_unresolved_conflicts(f.db()).value();
  ASSERT_EQ(stored.size(), 1u);
  const db::Conflict conflict = stored[0];
  EXPECT_EQ(conflict.local_size, 10);
  EXPECT_EQ(conflict.remote_size, 15);
  // A BLAKE3 digest has 32 bytes, which makes 64 hexadecimal digits.
  EXPECT_EQ(conflict.local_hash->size(), 64u) << "the local BLAKE3 digest";

  auto second = f.plan();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_TRUE(second->new_conflicts.empty());
  stored = db::list_unresolved_conflicts(f.db()).value();
  ASSERT_EQ(stored.size(), 1u);
  // The row is kept and not replaced. A changed id would break the resolution further down, which
  // refers to the conflict by the id read from the first plan.
  EXPECT_EQ(stored[0].id, conflict.id);
  EXPECT_EQ(stored[0].detected_at, conflict.detected_at);

  // The user's choice for the path beats the pair's policy, which says "remote".
  db::SyncPairUpdate remote_wins;
  // The policy is chosen to disagree with the stored choice: "remote" would copy towards the local
  // side, so the ToRemote direction below can come from keep_local alone.
  remote_wins.conflict_resolution = "remote";
  f.update_pair(remote_wins);
  ASSERT_TRUE(db::resolve_conflict(f.db(), conflict.id, "keep_local"));
  auto resolved = f.plan();
  ASSERT_TRUE(resolved) << resolved.error().message();
  EXPECT_TRUE(resolved->conflicts.empty());
  ASSERT_EQ(resolved->updates.size(), 1u);
  EXPECT_EQ(resolved->updates[0].relative_path, "both.txt");
  EXPECT_EQ(resolved->updates[0].direction, Direction::ToRemote);
  const auto rows = f.batch(resolved->batch_id);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].operation_type, "update");
}

TEST(PauseAndGuard, PausedPlanningRefusesBeforeReadingThePair) {
  SyncFixture f;
  f.orchestrator().set_paused(true);
  db::StatementTrace trace(f.db());
  // The pair id does not exist, so the error tells which check ran first: paused planning answers
  // "Sync is paused" without a single statement, and after resuming the same call gets as far as
  // the lookup and says "Not found".
  auto plan = preview_sync(f.orchestrator(), "no-such-pair", std::nullopt);
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().message(), "Sync is paused");
  EXPECT_TRUE(trace.statements().empty());
  f.orchestrator().set_paused(false);
  EXPECT_EQ(preview_sync(f.orchestrator(), "no-such-pair", std::nullopt).error().message(),
            "Not found: Sync pair no-such-pair");
}

TEST(PauseAndGuard, PlanningDoesNotTakeTheGuardWhichSwitchesTheTray) {
  SyncFixture f;
  f.write_local("a.txt", "a");
  // The guard marks the pair as being synced for as long as the object lives. A second attempt
  // meanwhile gets nothing, whereas planning still works because it does not ask for the guard.
  auto guard = f.orchestrator().try_begin_pair_sync(f.pair_id());
  ASSERT_TRUE(guard);
  EXPECT_TRUE(f.tray().busy.load());
  EXPECT_EQ(f.app().tray_images(), std::vector<TrayImage>{TrayImage::Busy});
  EXPECT_FALSE(f.orchestrator().try_begin_pair_sync(f.pair_id()));
  EXPECT_EQ(SyncError::already_syncing(f.pair_id()).message(), "Sync pair " + f.pair_id() + " is already syncing");
  auto plan = f.plan();
  ASSERT_TRUE(plan) << "a pair may be planned while a batch of it is applied: " << plan.error().message();
  EXPECT_EQ(f.orchestrator().active_pair_ids(), std::vector<std::string>{f.pair_id()});
  // Releasing the guard is what ends the busy state: the tray goes back to idle, and the image
  // list shows exactly one switch each way, so the plan in between caused none.
  guard.reset();
  EXPECT_FALSE(f.tray().busy.load());
  EXPECT_EQ(f.app().tray_images(), (std::vector<TrayImage>{TrayImage::Busy, TrayImage::Idle}));
}

// A pair onto a remote folder not made yet syncs into it; one whose remote
// folder went away after a sync must not read that as every file deleted.
TEST(RemoteSide, AMissingFolderIsEmptyUntilThePairHasSynced) {
  for (const bool sftp : {false, true}) {
    SCOPED_TRACE(sftp ? "sftp" : "alias");
    SyncFixture f(SyncFixtureOptions{.sftp = sftp});
    // The first removal comes before any sync, so no baseline exists and the missing folder can be
    // taken as empty. The sync then creates it along with docs.
    std::filesystem::remove_all(f.remote_root());
    f.write_local("docs/a.txt", "a");
    auto first = f.sync();
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(paths_of(first->creates), std::set<std::string>{"docs/a.txt"});
    EXPECT_EQ(f.remote_tree(), (std::map<std::string, std::string>{{"docs/a.txt", "a"}}));
    EXPECT_TRUE(f.in_sync());

    std::filesystem::remove_all(f.remote_root());
    // The first sync has already stored operations, so the refusal is checked by an unchanged
    // count and not by an empty table.
    const std::size_t operations = f.all_operations().size();
    auto gone = f.plan();
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message(),
              "Diff error: Remote folder '" + f.remote_fs() +
                  "Sync' is missing; nothing was planned, so that the files synced to it are not deleted locally");
    EXPECT_EQ(f.all_operations().size(), operations);
    EXPECT_EQ(f.read_local("docs/a.txt"), "a");
  }
}

TEST(RemoteSide, APathWithoutColonGivesItsText) {
  SyncFixture f;
  f.write_local("a.txt", "a");
  db::SyncPairUpdate no_colon;
  // Without a colon there is no point at which to split the remote name from the path, so planning
  // stops before anything is stored.
  no_colon.remote_path = "alias/Sync";
  f.update_pair(no_colon);
  auto plan = f.plan();
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().message(), "Config error: Invalid remote path format (expected 'remote:path'): alias/Sync");
  EXPECT_TRUE(f.all_operations().empty());
}

TEST(RemoteSide, RemoteRootPlansTheWholeRemote) {
  // An empty folder makes the pair cover the whole remote: the remote name stays "alias:" and the
  // path within it is empty.
  SyncFixture f(SyncFixtureOptions{.remote_folder = ""});
  f.write_remote("top.txt", "t");
  auto plan = f.plan();
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(plan->paths.remote_fs, "alias:");
  EXPECT_EQ(plan->paths.remote_path, "");
  EXPECT_EQ(paths_of(plan->creates), std::set<std::string>{"top.txt"});
}

// When both ends name a file, each root becomes the file's parent folder and the comparison is
// narrowed to that name. The neighbours in both docs folders must therefore not show up as
// creates.
TEST(RemoteSide, SingleFilePairResolvesToTheFilesFolderOnBothSides) {
  SyncFixture f;
  f.write_remote("docs/report.txt", "remote report");
  f.write_remote("docs/other.txt", "not part of the pair");
  f.write_local("docs/report.txt", "local report, newer");
  f.write_local("docs/unrelated.txt", "not part of the pair either");
  db::SyncPairUpdate single;
  single.remote_path = f.remote_fs() + "Sync/docs/report.txt";
  single.local_path = (f.local_root() / "docs" / "report.txt").string();
  f.update_pair(single);

  // The check path names nothing that exists. A single-file pair disregards it; were it applied,
  // report.txt would fall outside the scope and the plan would be empty.
  auto plan = f.plan("ignored/by/a/single/file/pair");
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(plan->paths.remote_path, "Sync/docs");
  EXPECT_EQ(plan->paths.local_root, (f.local_root() / "docs").string());
  const auto all = paths_of(plan->creates);
  auto touched = paths_of(plan->updates);
  // The two versions differ and have no baseline, so the outcome is an update or a conflict
  // depending on the policy. Merging both sets keeps the test independent of that choice.
  touched.merge(paths_of(plan->conflicts));
  EXPECT_TRUE(all.empty()) << "only the one file is compared";
  EXPECT_EQ(touched, std::set<std::string>{"report.txt"});
}

TEST(RemoteSide, ScopeOutsideThePairIsRefused) {
  SyncFixture f;
  // The second path starts inside the pair: docs/.. returns to its root and the next ".." leaves
  // it. A check of the first component alone would let it through.
  for (const char* path : {"../elsewhere", "docs/../../x", ".."}) {
    SCOPED_TRACE(path);
    auto plan = f.plan(path);
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().message(),
              std::string("Config error: Invalid sync path (it must stay inside the pair's folder): ") + path);
  }
  EXPECT_TRUE(f.plan("docs/..x/a").has_value()) << "only whole \"..\" components leave the pair";
}

// The `_config` of the run's listing request, as the request log writes it;
// for a listing through `rclone lsjson`, the flags it became.
std::string listing_config(const LogCapture& logs) {
  // The first log line that belongs to a listing decides the result. "none" means a listing was
  // sent without settings and "no listing" that none was found, so a failed comparison shows which
  // of the two happened.
  for (const std::string& line : logs.messages("rclone_rc")) {
    if (line.find("core/command params:") != std::string::npos ||
        line.find("rclone lsjson params:") != std::string::npos) {
      const auto at = line.find("\"--checkers=");
      if (at == std::string::npos) return "none";
      // The flags run from --checkers up to the lone "--" argument that ends the options, so the
      // result is the quoted, comma-separated text between them, such as
      // "--checkers=4","--tpslimit=10".
      return line.substr(at, line.find(",\"--\",", at) - at);
    }
    if (line.find("operations/list params:") == std::string::npos) continue;
    const auto at = line.find("\"_config\":");
    if (at == std::string::npos) return "none";
    // The text is cut at the first closing brace, which is enough as long as the _config object
    // holds plain values and no nested object.
    return line.substr(at, line.find('}', at) - at + 1);
  }
  return "no listing";
}

// On a provider that counts requests, where the profile's request limit stays.
TEST(TransferProfileOnTheWire, ListingCarriesTheProfilesConfig) {
  {
    SyncFixture f(SyncFixtureOptions{.provider = "drive", .change_detection = "fast"});
    // The capture starts after the fixture is set up, so requests made during the setup cannot be
    // mistaken for the plan's listing.
    LogCapture logs;
    ASSERT_TRUE(f.plan());
    EXPECT_EQ(listing_config(logs), R"("_config":{"BufferSize":"16M","Checkers":4,"TPSLimit":10,"Transfers":2})");
    EXPECT_TRUE(logs.contains("Previewing sync for pair: " + f.pair_id() + ", path: none"));
  }
  {
    // The safe mode's listing by `rclone lsjson` gets what bears on a listing.
    SyncFixture f(SyncFixtureOptions{.provider = "drive", .streamed_listing_floor = 0});
    LogCapture logs;
    ASSERT_TRUE(f.plan());
    // The same profile as above, reduced to two values: buffer size and transfers concern the
    // copying of files and are not passed on here.
    EXPECT_EQ(listing_config(logs), R"("--checkers=4","--tpslimit=10")");
  }
  {
    SyncFixture f(SyncFixtureOptions{.provider = "drive", .change_detection = "fast", .on_battery = true});
    LogCapture logs;
    ASSERT_TRUE(f.plan());
    // On battery each value falls below those of the mains profile, for example from 4 checkers to
    // 2 and from a request limit of 10 to 2.
    EXPECT_EQ(listing_config(logs), R"("_config":{"BufferSize":"8M","Checkers":2,"TPSLimit":2,"Transfers":1})");
    EXPECT_TRUE(logs.contains("On battery / low-power mode \u2014 using Power Saving sync profile"));
  }
  {
    SyncFixture f(SyncFixtureOptions{.provider = "drive", .change_detection = "fast"});
    // The values come from two places: checkers from the global setting, transfers and buffer size
    // from the pair. The request limit is set in neither and stays at 10.
    f.set_setting("customCheckers", "7");
    db::SyncPairUpdate custom;
    custom.performance_profile = std::variant<db::Clear, std::string>("custom");
    custom.custom_transfers = std::variant<db::Clear, std::int64_t>(3);
    custom.custom_buffer_size = std::variant<db::Clear, std::string>("4M");
    f.update_pair(custom);
    LogCapture logs;
    ASSERT_TRUE(f.plan());
    EXPECT_EQ(listing_config(logs), R"("_config":{"BufferSize":"4M","Checkers":7,"TPSLimit":10,"Transfers":3})");
  }
}

TEST(VanishedRoot, ARenamedAwayFolderPlansToAnErrorAndStoresNothing) {
  SyncFixture f;
  synced_files(f, 5);
  const auto moved = f.local_root().parent_path() / (f.local_root().filename().string() + "-moved");
  std::filesystem::rename(f.local_root(), moved);

  auto plan = f.plan();
  // The folder is moved back before the first assertion, because a failing ASSERT returns from the
  // test at once and would leave it under the other name. The checks after it also rely on the
  // original path.
  std::filesystem::rename(moved, f.local_root());
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().message(),
            "Diff error: Local folder '" + f.local_root().string() +
                "' is missing or cannot be read; nothing was planned, so that the files synced from it are not "
                "deleted on the remote");
  EXPECT_TRUE(f.all_operations().empty());
  EXPECT_EQ(db::list_unresolved_conflicts(f.db()).value().size(), 0u);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(std::filesystem::exists(f.remote_file(numbered(i))));
  // The user-facing translation must hand this text back unchanged, since a generic phrase would
  // hide the reason for the refusal.
  EXPECT_EQ(friendly_error_message(plan.error().message()), plan.error().message())
      << "no user-facing message hides what happened";
}

TEST(VanishedRoot, ALinkedRootIsRefusedOnceThePairHasSynced) {
  SyncFixture f;
  synced_files(f, 2);
  const auto real = f.local_root().parent_path() / (f.local_root().filename().string() + "-real");
  std::filesystem::rename(f.local_root(), real);
  // The link leads to the complete tree, so every file could still be reached by following it. The
  // refusal therefore rests on the root being a link and not on missing files.
  std::filesystem::create_directory_symlink(real, f.local_root());
  auto plan = f.plan();
  // Removing the path deletes the link and leaves its target alone. It has to go first, because
  // the real folder cannot be renamed onto a name the link still occupies.
  std::filesystem::remove(f.local_root());
  std::filesystem::rename(real, f.local_root());
  ASSERT_FALSE(plan);
  EXPECT_NE(plan.error().message().find("' is a symbolic link; nothing was planned"), std::string::npos)
      << plan.error().message();
  EXPECT_TRUE(f.all_operations().empty());
}

// The counterpart to the refusals above: with no baseline nothing is known to have been synced, so
// a missing root cannot be mistaken for deletions and the remote file is planned as a download.
TEST(VanishedRoot, WithoutABaselineAMissingRootIsAnEmptySide) {
  SyncFixture f;
  f.write_remote("r.txt", "remote");
  std::filesystem::remove_all(f.local_root());
  auto plan = f.plan();
  std::filesystem::create_directories(f.local_root());
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(paths_of(plan->creates), std::set<std::string>{"r.txt"});
  EXPECT_EQ(plan->creates[0].direction, Direction::ToLocal);
}

// The named file is gone but the pair's root can still be read, which makes this a true deletion.
// The scan root alone is missing in both this and the next test, so planning has to look at the
// pair's root as well.
TEST(VanishedRoot, AScopedFileDeletedBelowAReadableRootIsADelete) {
  SyncFixture f;
  synced_files(f, 3);
  f.remove_local(numbered(1));
  auto plan = f.plan(numbered(1));
  ASSERT_TRUE(plan) << plan.error().message();
  ASSERT_EQ(plan->deletes.size(), 1u);
  EXPECT_EQ(plan->deletes[0].relative_path, numbered(1));
  EXPECT_EQ(plan->deletes[0].direction, Direction::ToRemote);
  EXPECT_EQ(plan->total_creates + plan->total_updates, 0u);
}

TEST(VanishedRoot, AScopedPlanUnderAMissingRootIsRefused) {
  SyncFixture f;
  synced_files(f, 3);
  const auto moved = f.local_root().parent_path() / (f.local_root().filename().string() + "-gone");
  std::filesystem::rename(f.local_root(), moved);
  auto plan = f.plan(numbered(1));
  std::filesystem::rename(moved, f.local_root());
  ASSERT_FALSE(plan);
  EXPECT_NE(plan.error().message().find("is missing or cannot be read"), std::string::npos);
}

TEST(LocalHashes, RcloneWithoutHashsumfileIsAskedOnceAndWarnedOnce) {
  SyncFixture f;
  // Present on both sides without a baseline: the remote has a typed hash, so
  // rclone would be asked to hash each local file.
  for (int i = 0; i < 4; ++i) f.write_both(numbered(i), "same " + std::to_string(i));
  LogCapture logs;
  auto plan = f.plan();
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(logs.count("operations/hashsumfile params:"), 1u) << "asked once, not once per file";
  // The search text stops before the hash's name, so a warning for a different kind of hash would
  // be counted too. One warning covers the four files together.
  const auto warnings = logs.count("Unable to fetch local ");
  EXPECT_EQ(warnings, 1u);
  EXPECT_TRUE(logs.contains("hash for 4 files: API error: HTTP 404"));
  EXPECT_EQ(plan->total_creates + plan->total_updates + plan->conflicts.size(), 0u) << "identical files stay alone";
}

// File 0 is missing and file 1 differs from the baseline, while the remote still matches it for
// both. That makes each a one-sided local change: a deletion and an upload, and no conflict.
TEST(SafeMode, ATrustedBaselineTurnsALocalDeleteIntoARemoteDelete) {
  SyncFixture f;
  synced_files(f, 3);
  f.remove_local(numbered(0));
  f.write_local(numbered(1), "changed locally");
  auto plan = f.plan();
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(paths_of(plan->deletes), std::set<std::string>{numbered(0)});
  EXPECT_EQ(plan->deletes[0].direction, Direction::ToRemote);
  EXPECT_EQ(paths_of(plan->updates), std::set<std::string>{numbered(1)});
  EXPECT_EQ(plan->updates[0].direction, Direction::ToRemote);
  const auto rows = f.batch(plan->batch_id);
  ASSERT_EQ(rows.size(), 2u);
  // The stored order is the order of the batch, so new content is placed ahead of the removals.
  EXPECT_EQ(rows[0].operation_type, "update") << "updates before deletes";
  EXPECT_EQ(rows[1].operation_type, "delete");
}

// A synced pair large enough that the walk looks at its local files on the
// pool, in rounds: a file the walk dropped or listed twice would be planned as
// a delete or a create, so the re-plan shows exactly the two changes made.
TEST(LargeLocalSide, AWalkInRoundsPlansOnlyWhatChanged) {
  SyncFixture f;
  for (int i = 0; i < 1500; ++i) {
    // The 1500 files are spread over 90 folders, 16 or 17 in each. File 7 lies in d7, which is
    // where the test removes it from.
    f.write_both("d" + std::to_string(i % 90) + "/" + numbered(i), "content " + std::to_string(i));
  }
  // The steps 0, 9, up to 81 give 10 ignored files, written on the local side alone. They must
  // appear in the counter and not as creates.
  for (int folder = 0; folder < 90; folder += 9) f.write_local("d" + std::to_string(folder) + "/.DS_Store", "x");
  f.seed_baseline();
  f.remove_local("d7/" + numbered(7));
  f.write_local("d59/" + numbered(1499), "changed locally");  // 1499 lies in folder 1499 % 90
  auto plan = f.plan();
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_TRUE(plan->creates.empty());
  EXPECT_EQ(paths_of(plan->deletes), std::set<std::string>{"d7/" + numbered(7)});
  EXPECT_EQ(paths_of(plan->updates), std::set<std::string>{"d59/" + numbered(1499)});
  EXPECT_TRUE(plan->conflicts.empty());
  EXPECT_EQ(plan->ignored_files, 10u);
}

// A file gone from one path and the same content new at another would otherwise be a delete plus a
// create. The plan joins them into one entry in updates whose source_path is the old name, and the
// stored row has the type "rename".
TEST(Renames, ALocalRenameIsStoredAsOneRenameOperation) {
  SyncFixture f;
  synced_files(f, 2);
  f.rename_local(numbered(0), "moved/" + numbered(0));
  auto plan = f.plan();
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_TRUE(plan->creates.empty() && plan->deletes.empty());
  ASSERT_EQ(plan->updates.size(), 1u);
  EXPECT_EQ(plan->updates[0].source_path, numbered(0));
  const auto rows = f.batch(plan->batch_id);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].operation_type, "rename");
  EXPECT_EQ(rows[0].source_path, numbered(0));
  EXPECT_EQ(rows[0].target_path, "moved/" + numbered(0));
  EXPECT_EQ(plan->total_size_bytes, 0u) << "a rename moves no bytes";
}

TEST(Scope, ACheckPathNamingOneRemoteFileListsItsFolder) {
  SyncFixture f;
  f.write_remote("docs/a.txt", "a");
  f.write_remote("docs/b.txt", "b");
  f.write_remote("top.txt", "t");
  LogCapture logs;
  // Naming one file as the check path must keep docs/b.txt out of the plan, although it lies in
  // the same folder.
  auto plan = f.plan("docs/a.txt");
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(paths_of(plan->creates), std::set<std::string>{"docs/a.txt"});
  EXPECT_TRUE(logs.contains("Previewing sync for pair: " + f.pair_id() + ", path: \"docs/a.txt\""));
  // A lone slash stands for the pair's root and gives the same result as having no scope, while
  // "docs" covers the folder and what lies below it. Paths stay relative to the pair's root in
  // each case.
  plan = f.plan("/");
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(paths_of(plan->creates), (std::set<std::string>{"docs/a.txt", "docs/b.txt", "top.txt"}));
  plan = f.plan("docs");
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(paths_of(plan->creates), (std::set<std::string>{"docs/a.txt", "docs/b.txt"}));
}

// The remote folder and its subfolder share the name Work. Stripping that name from the front of a
// listed path once too often would turn Work/a.txt into a.txt, a different file.
TEST(Scope, AFolderHoldingOneOfItsOwnNameKeepsItsPaths) {
  SyncFixture f(SyncFixtureOptions{.remote_folder = "Work"});
  f.write_remote("Work/a.txt", "inner");
  auto plan = f.plan("Work/a.txt");
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(paths_of(plan->creates), std::set<std::string>{"Work/a.txt"});
}

// Repeats the single-file scope on the sftp remote, where naming a file must likewise end in a
// plan for that file and not in an error or in the whole folder.
TEST(Scope, SftpFallsBackForAFileToo) {
  SyncFixture f(SyncFixtureOptions{.sftp = true});
  f.write_remote("docs/a.txt", "a");
  f.write_remote("docs/b.txt", "b");
  auto plan = f.plan("docs/a.txt");
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(paths_of(plan->creates), std::set<std::string>{"docs/a.txt"});
}

TEST(Ignored, EntriesOfBothSidesAreCounted) {
  SyncFixture f;
  f.write_local(".DS_Store", "x");
  f.write_local("node_modules/m/index.js", "x");
  f.write_remote("Thumbs.db", "x");
  f.write_local("kept.txt", "k");
  auto plan = f.plan();
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(paths_of(plan->creates), std::set<std::string>{"kept.txt"});
  // One ignored file comes from each side, .DS_Store and Thumbs.db. The index.js below
  // node_modules is not added, because an ignored folder counts once and what it holds is not
  // counted.
  EXPECT_EQ(plan->ignored_files, 2u);
  EXPECT_EQ(plan->ignored_folders, 1u);
}

}  // namespace
}  // namespace tolvaren::sync_engine
