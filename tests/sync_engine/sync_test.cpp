// Whole syncs against a real rclone: plan, apply, and the trees, the baseline,
// the trash, the version history and undo afterwards.
#include <gtest/gtest.h>
#include <stdio.h>

#include <regex>
#include <set>
#include <tuple>

#include "db/activity_log.h"
#include "safety/trash.h"
#include "sync_engine/applying/batch_undo.h"
#include "test_support/sync_fixture.h"

namespace tolvaren::sync_engine {
namespace {

namespace fs = std::filesystem;
using tolvaren::testing::SyncFixture;
using tolvaren::testing::SyncFixtureOptions;

// The digest `b3sum` prints for a file.
std::string b3sum(const fs::path& file) {
  // With --no-names the tool prints the digest alone, so only the line end has to be stripped
  // below.
  const std::string command = "b3sum --no-names '" + file.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  char buffer[128] = {};
  // One read is enough: a default BLAKE3 digest is 64 hex characters, 65 bytes with the newline,
  // and the buffer takes 127. It is cut to the n bytes read, so no output gives an empty string.
  const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, pipe);
  ::pclose(pipe);
  std::string out(buffer, n);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// The query hands over the newest entry first; reading it backwards lets a test index the entries
// in the order they were logged, with "Sync Started" at 0.
std::vector<db::ActivityEvent> entries_oldest_first(SyncFixture& f) {
  auto events = db::query_activity_events(f.db(), {});
  return {events->rbegin(), events->rend()};
}

// A set, because the order of operations within a batch is not what these tests pin. The direction
// names the side that gets changed: a file removed on the remote shows as "delete to_local
// x/report.txt". For a rename only the new path is shown.
std::set<std::string> types_of(const std::vector<db::SyncOperation>& ops) {
  std::set<std::string> out;
  for (const auto& op : ops) out.insert(op.operation_type.text() + " " + op.direction.text() + " " + op.target_path);
  return out;
}

// The parameter picks the remote: true for sftp, false for alias.
class RoundTrip : public ::testing::TestWithParam<bool> {};

TEST_P(RoundTrip, NewFilesOnBothSidesEndIdenticalWithTheBaselineAndTheEntries) {
  SyncFixture f(SyncFixtureOptions{.sftp = GetParam()});
  f.write_local("up/a.txt", "local a");
  f.write_local("b.txt", "local bb");
  f.write_remote("down/c.txt", "remote ccc");
  f.write_remote("d.txt", "remote dddd");

  auto plan = f.plan();
  ASSERT_TRUE(plan) << plan.error().message();
  ASSERT_TRUE(f.apply(*plan));
  EXPECT_TRUE(f.in_sync());

  for (const db::FileMetadata& row : f.baseline()) {
    // The stored local hash is compared with what a separate tool computes from the file on disk,
    // so a hashing mistake in the engine cannot confirm itself. Of the remote hash only the
    // presence is checked.
    EXPECT_EQ(row.local_hash, b3sum(f.local_file(row.relative_path))) << row.relative_path;
    EXPECT_TRUE(row.remote_hash.has_value()) << row.relative_path;
  }
  for (const auto& op : f.batch(plan->batch_id)) EXPECT_EQ(op.status, "completed") << op.target_path;

  const auto entries = entries_oldest_first(f);
  // Exactly two entries: the apply logs its start and its result, and the separate plan call
  // before it logs nothing.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].title, "Sync Started");
  EXPECT_EQ(entries[0].detail, "Syncing 4 files...");
  EXPECT_EQ(entries[1].title, "Sync Applied: 4 change(s)");
  EXPECT_EQ(entries[1].level, "info");
  EXPECT_EQ(entries[1].category, "sync");
  EXPECT_EQ(entries[1].related_batch_id, plan->batch_id);
  const std::string detail = *entries[1].detail;
  // The 36 bytes are the four contents together: 7 for "local a", 8 for "local bb", 10 for "remote
  // ccc" and 11 for "remote dddd". The text is matched only up to "create ", so which file is
  // named first as the example stays open.
  EXPECT_TRUE(
      detail.starts_with("Local side: +2 created, ~0 updated, -0 deleted, r0 renamed\n"
                         "Remote side: +2 created, ~0 updated, -0 deleted, r0 renamed\n"
                         "Transferred bytes: 36\n"
                         "Examples: Local <- Remote: create "))
      << detail;
  EXPECT_NE(detail.find("\nExamples: Remote <- Local: create "), std::string::npos) << detail;
  EXPECT_FALSE(f.progress_reports().empty());
  // Each report carries the total of the whole batch, not the bytes moved so far, so it is 36 from
  // the first report to the last.
  for (const auto& report : f.progress_reports()) EXPECT_EQ(report.batch_bytes, 36u);

  // The baseline is what the next plan compares against: nothing is left to do.
  auto again = f.plan();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->total_creates + again->total_updates + again->total_deletes, 0u);
  EXPECT_TRUE(f.batch(again->batch_id).empty());
}

INSTANTIATE_TEST_SUITE_P(AliasAndSftp, RoundTrip, ::testing::Bool());

// The two remote deletions hit files with the same name in different folders, so their trashed
// copies compete for one name. The third deletion goes the other way and must not add to the local
// trash.
TEST(Sync, DeletesReachTheOtherSideAndLocalOnesGoToTheTrash) {
  SyncFixture f;
  f.write_local("x/report.txt", "one");
  f.write_local("y/report.txt", "two");
  f.write_local("keep.txt", "k");
  ASSERT_TRUE(f.sync());
  ASSERT_TRUE(f.in_sync());

  f.remove_remote("x/report.txt");
  f.remove_remote("y/report.txt");
  f.remove_local("keep.txt");
  auto plan = f.sync();
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(types_of(f.batch(plan->batch_id)),
            (std::set<std::string>{"delete to_local x/report.txt", "delete to_local y/report.txt",
                                   "delete to_remote keep.txt"}));
  EXPECT_TRUE(f.in_sync());
  EXPECT_FALSE(fs::exists(f.remote_file("keep.txt")));

  auto trashed = safety::list_trash(f.orchestrator().trash_root());
  ASSERT_TRUE(trashed);
  ASSERT_EQ(trashed->size(), 2u);
  // Whichever report.txt is trashed first keeps its name, and the other gets eight hex digits
  // before the extension. Either order passes, because the names are looked up in a set; if both
  // had the same name, the set would hold one entry and the count below would be 0.
  std::set<std::string> names;
  for (const auto& item : *trashed) {
    names.insert(fs::path(item.trash_path).filename().string());
    EXPECT_TRUE(std::regex_match(item.trashed_at, std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}")));
  }
  EXPECT_TRUE(names.contains("report.txt"));
  EXPECT_EQ(
      std::count_if(names.begin(), names.end(),
                    [](const std::string& n) { return std::regex_match(n, std::regex("report-[0-9a-f]{8}\\.txt")); }),
      1);
}

TEST(Sync, WithTheTrashOffALocalDeleteIsRemoved) {
  SyncFixture f;
  // Written in capitals on purpose of the check: the setting has to be understood whatever its
  // case. With the trash off its root folder is not even created.
  f.set_setting("safetyTrashEnabled", "FALSE");
  f.write_local("a.txt", "a");
  ASSERT_TRUE(f.sync());
  f.remove_remote("a.txt");
  ASSERT_TRUE(f.sync());
  EXPECT_FALSE(fs::exists(f.local_file("a.txt")));
  EXPECT_FALSE(fs::exists(f.orchestrator().trash_root()));
  EXPECT_TRUE(f.in_sync());
}

TEST(Sync, AnOverwrittenLocalFileIsVersionedAndPruned) {
  SyncFixture f;
  db::SyncPairUpdate versioning;
  versioning.versioning_enabled = true;
  versioning.versioning_max_versions = 2;
  f.update_pair(versioning);
  f.write_local("docs/r.txt", "v0");
  ASSERT_TRUE(f.sync());
  // Versions lie below the trash root under the pair's id, in the same subfolder as the file
  // itself, so the copies of docs/r.txt are looked for in "docs".
  const fs::path history = f.orchestrator().trash_root() / safety::kVersionsFolder / f.pair_id() / "docs";
  for (int i = 1; i <= 3; ++i) {
    // Each round adds one more exclamation mark ("v1!", "v2!!", "v3!!!"), so the size differs from
    // the synced one every time and the edit shows even when the rounds follow within the same
    // second.
    f.write_remote("docs/r.txt", "v" + std::to_string(i) + std::string(static_cast<std::size_t>(i), '!'));
    auto plan = f.sync();
    ASSERT_TRUE(plan) << plan.error().message();
    ASSERT_EQ(f.batch(plan->batch_id).size(), 1u);
    EXPECT_EQ(f.batch(plan->batch_id)[0].operation_type, "update");
    EXPECT_TRUE(f.in_sync());
  }
  std::vector<std::string> kept;
  for (const auto& entry : fs::directory_iterator(history)) {
    EXPECT_TRUE(std::regex_match(entry.path().filename().string(), std::regex("r\\.txt\\.[0-9]{14}(-[0-9]+)?")));
    kept.push_back(testing::read_file(entry.path()));
  }
  // Directory iteration has no fixed order, hence the sort. Three overwrites displaced v0, v1! and
  // v2!!; with a limit of two the oldest, v0, is pruned, and v3!!! is the live file, not a
  // version.
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string>{"v1!", "v2!!"}));
  EXPECT_EQ(f.read_local("docs/r.txt"), "v3!!!");
}

// The two files have different contents, so each vanished name can be matched to only one new
// name. One rename is made on each side, to cover both directions in a single batch.
TEST(Sync, RenamesAreAppliedAsRenamesOnTheOtherSide) {
  SyncFixture f;
  f.write_local("a.txt", "alpha content");
  f.write_local("b.txt", "beta content");
  ASSERT_TRUE(f.sync());

  f.rename_local("a.txt", "moved/a2.txt");
  f.rename_remote("b.txt", "b2.txt");
  auto plan = f.sync();
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(types_of(f.batch(plan->batch_id)),
            (std::set<std::string>{"rename to_remote moved/a2.txt", "rename to_local b2.txt"}));
  EXPECT_EQ(f.read_remote("moved/a2.txt"), "alpha content");
  EXPECT_EQ(f.read_local("b2.txt"), "beta content");
  EXPECT_TRUE(f.in_sync());
}

TEST(Sync, TheGuardIsCheckedAgainWhenTheBatchIsApplied) {
  SyncFixture f;
  f.write_local("a.txt", "a");
  f.write_local("b.txt", "b");
  ASSERT_TRUE(f.sync());
  f.remove_remote("a.txt");
  f.remove_remote("b.txt");
  auto plan = f.plan();
  ASSERT_TRUE(plan);
  ASSERT_FALSE(plan->deletion_guard_triggered);
  // Lowered only after the plan passed its own check, so the block can come only from the apply
  // reading the pair's current limit: 2 deletions against 1. The files must still be there
  // afterwards.
  db::SyncPairUpdate stricter;
  stricter.max_deletion_guard = 1;
  f.update_pair(stricter);
  auto applied = f.apply(*plan);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().message(), "Config error: Deletion guard: 2 deletions exceeds threshold of 1");
  EXPECT_EQ(entries_oldest_first(f).back().title, "Sync Blocked");
  EXPECT_TRUE(fs::exists(f.local_file("a.txt")));
}

TEST(Sync, UndoReversesDownloadsDeletesUpdatesAndRenames) {
  SyncFixture f;
  db::SyncPairUpdate versioning;
  // The undo needs the replaced text of updated.txt, so a version of it has to be kept when the
  // sync overwrites it.
  versioning.versioning_enabled = true;
  f.update_pair(versioning);
  f.write_local("deleted.txt", "was here");
  f.write_local("updated.txt", "old text");
  f.write_local("renamed.txt", "rename me please");
  ASSERT_TRUE(f.sync());

  // One remote change for each kind of operation: create, delete, update and rename. All four are
  // applied to the local side, so the undo is checked by looking at local files alone.
  f.write_remote("downloaded.txt", "new from remote");
  f.remove_remote("deleted.txt");
  f.write_remote("updated.txt", "new text!");
  f.rename_remote("renamed.txt", "sub/renamed2.txt");
  auto plan = f.sync();
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(types_of(f.batch(plan->batch_id)),
            (std::set<std::string>{"create to_local downloaded.txt", "delete to_local deleted.txt",
                                   "update to_local updated.txt", "rename to_local sub/renamed2.txt"}));
  ASSERT_TRUE(safety::can_undo_batch(f.db(), plan->batch_id));

  auto undone = undo_batch(f.orchestrator(), plan->batch_id);
  ASSERT_TRUE(undone) << undone.error();
  // The values are the batch id, four operations reversed, none failed and no errors. The JSON
  // check further down pins the names and the order of the same fields.
  EXPECT_EQ(*undone, (safety::UndoResult{plan->batch_id, 4, 0, {}}));
  EXPECT_FALSE(fs::exists(f.local_file("downloaded.txt")));
  EXPECT_EQ(f.read_local("deleted.txt"), "was here");
  EXPECT_EQ(f.read_local("updated.txt"), "old text");
  EXPECT_EQ(f.read_local("renamed.txt"), "rename me please");
  EXPECT_FALSE(fs::exists(f.local_file("sub/renamed2.txt")));
  for (const auto& op : f.batch(plan->batch_id)) EXPECT_EQ(op.status, "rolled_back");
  EXPECT_EQ(undone->to_json().dump(),
            R"({"batch_id":")" + plan->batch_id + R"(","operations_reversed":4,"operations_failed":0,"errors":[]})");
}

// An edit that keeps the file's size and modification time (a tool that
// restores the time, or two saves within one second on a remote that keeps
// whole seconds) must still be copied: rclone would otherwise skip the copy
// as "unchanged" and the run would report success with the old content.
class SameSizeAndTime : public ::testing::TestWithParam<std::tuple<bool, bool>> {};

// "version one" and "version two" are both 11 bytes long, so with the time put back neither size
// nor time gives the edit away.
TEST_P(SameSizeAndTime, AnEditStillReachesTheOtherSide) {
  const auto [sftp, on_local_side] = GetParam();
  SyncFixture f(SyncFixtureOptions{.sftp = sftp});
  f.write_both("a.txt", "version one");
  // Cut to whole seconds, so that a remote that keeps no fractions stores the same time as the
  // local side.
  const auto t = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  f.set_local_mtime("a.txt", t);
  f.set_remote_mtime("a.txt", t);
  f.seed_baseline();  // equal from the start: no sync would write the rows

  if (on_local_side) {
    f.write_local("a.txt", "version two");
    // Has to follow the write, which gives the file a new modification time.
    f.set_local_mtime("a.txt", t);
  } else {
    f.write_remote("a.txt", "version two");
    f.set_remote_mtime("a.txt", t);
  }
  auto plan = f.sync();
  ASSERT_TRUE(plan) << plan.error().message();
  // First the plan has to notice the edit; the content checks after it then show that the copy was
  // really made and not skipped.
  ASSERT_EQ(plan->total_updates, 1u);
  EXPECT_EQ(f.read_local("a.txt"), "version two");
  EXPECT_EQ(f.read_remote("a.txt"), "version two");
  EXPECT_TRUE(f.in_sync());
}

INSTANTIATE_TEST_SUITE_P(AliasAndSftp, SameSizeAndTime, ::testing::Combine(::testing::Bool(), ::testing::Bool()),
                         [](const auto& param_info) {
                           return std::string(std::get<0>(param_info.param) ? "Sftp" : "Alias") +
                                  (std::get<1>(param_info.param) ? "LocalEdit" : "RemoteEdit");
                         });

// A name near the file-name limit still downloads: the partial file it is
// written under first must fit the limit too.
TEST(Sync, NamesOfTwoHundredFiftyBytesDownloadAndUpload) {
  // The character takes 3 bytes in UTF-8, so 80 of them make 240 and "-one.txt" brings the name to
  // 248. The first two names differ only after those 240 bytes: partial names made by plain
  // cutting could end up the same for both files.
  SyncFixture f;
  std::string common;
  for (int i = 0; i < 80; ++i) common += "漢";  // 240 bytes
  const std::string first = common + "-one.txt";
  const std::string second = common + "-two.txt";
  const std::string up = common + "-up.txt";
  ASSERT_EQ(first.size(), 248u);
  const std::string longest = std::string(246, 'n') + ".txt";
  f.write_remote("docs/" + first, "first");
  f.write_remote("docs/" + second, "second");
  f.write_remote(longest, "longest");
  f.write_local("docs/" + up, "up");

  auto plan = f.sync();
  ASSERT_TRUE(plan) << plan.error().message();
  for (const auto& op : f.batch(plan->batch_id)) EXPECT_EQ(op.status, "completed") << op.error_message.value_or("");
  EXPECT_EQ(f.read_local("docs/" + first), "first");
  EXPECT_EQ(f.read_local("docs/" + second), "second");
  EXPECT_EQ(f.read_local(longest), "longest");
  EXPECT_EQ(f.read_remote("docs/" + up), "up");
  EXPECT_TRUE(f.in_sync());  // also: no partial file left on either side

  auto again = f.plan();
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(f.batch(again->batch_id).empty());
}

TEST(Sync, RemoteNamesCannotReachOutsideThePairFolder) {
  SyncFixture f(SyncFixtureOptions{.sftp = true});
  // A sibling of the local root, reached through the link "escape" inside it. Anything written by
  // following that link lands here, so this folder has to stay empty.
  const fs::path outside = f.local_root().parent_path() / ("outside-" + f.pair_id());
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, f.local_file("escape"));
  // Created through the sftp remote: a name that would climb out of the
  // folder where backslashes separate, and a file below a folder whose name
  // is a link out of the pair folder on this side.
  const fs::path source = f.rclone().work_dir() / "payload.txt";
  testing::write_file(source, "payload");
  for (const std::string name : {"..\\..\\climb.txt", "escape/payload.txt", "ok.txt"}) {
    auto job = f.rc().copy_file(source.parent_path().string(), "payload.txt", "sftp:", "Sync/" + name);
    ASSERT_TRUE(job);
    // The copy runs as a job on the server; planning before it ends could miss the file.
    ASSERT_TRUE(f.rc().wait_for_job(*job, std::chrono::seconds(30), std::chrono::milliseconds(20)));
  }
  // Both waits are replaced by functions that return at once, so the refused file does not slow
  // the test down.
  f.orchestrator().set_apply_waits(ApplyWaits{[](std::chrono::milliseconds) {}, [](std::chrono::milliseconds) {}});

  auto plan = f.plan();
  ASSERT_TRUE(plan) << plan.error().message();
  auto applied = f.apply(*plan);
  // The result is kept and judged last: one operation is expected to fail, yet the other two files
  // must still arrive. A refused path stops its own operation and not the batch.
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_EQ(f.read_local("ok.txt"), "payload");
  EXPECT_EQ(f.read_local("..\\..\\climb.txt"), "payload");  // an ordinary name here, inside the folder
  ASSERT_FALSE(applied);
  EXPECT_NE(applied.error().message().find("Refusing path outside the sync folder: escape/payload.txt"),
            std::string::npos)
      << applied.error().message();
  fs::remove_all(outside);
}

}  // namespace
}  // namespace tolvaren::sync_engine
