// Applying a plan after the world moved on, against a real rclone (alias and
// sftp): files changed between planning and applying, rclone killed in the
// middle of a copy pass, edits racing the baseline, a local folder swapped for
// a link, stored paths that point outside, the trash inside a pair.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/time.h"
#include "common/uuid.h"
#include "db/sqlite.h"
#include "db/sync_operations.h"
#include "db/sync_pairs.h"
#include "safety/trash.h"
#include "sync_engine/applying/apply.h"
#include "sync_engine/applying/batch_undo.h"
#include "test_support/db_fixture.h"
#include "test_support/sync_fixture.h"

namespace tolvaren::sync_engine {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using tolvaren::testing::SyncFixture;
using tolvaren::testing::SyncFixtureOptions;

using Clock = std::chrono::system_clock;
// Floored to whole seconds so that the times derived from it survive a remote that keeps whole
// seconds. They are ordered: kBaseTime is 300 s back, kOlderEdit 240 s, kBeforePlan 120 s. The
// rows settled by the newer time rely on that order.
const auto kNow = std::chrono::floor<seconds>(Clock::now());
const auto kBaseTime = kNow - seconds(300);
const auto kBeforePlan = kNow - seconds(120);
// Older than the plan and than the other side's edit, as a copy or a restore
// that keeps a file's time leaves it.
const auto kOlderEdit = kBaseTime + seconds(60);

// Every content of one row has the same size, so only times and digests tell
// them apart.
constexpr const char* kBase = "base-content";
constexpr const char* kLocalEdit = "local-edit!!";
constexpr const char* kRemoteEdit = "remote-edit!";
constexpr const char* kLocalLater = "local-later!";
constexpr const char* kRemoteLater = "remote-later";

// The times are set after the writes, because a write stamps the file with the current time. The
// baseline is seeded last, when both sides hold the same content and the same time.
void synced_file(SyncFixture& f) {
  f.write_local("a.txt", kBase);
  f.write_remote("a.txt", kBase);
  f.set_local_mtime("a.txt", kBaseTime);
  f.set_remote_mtime("a.txt", kBaseTime);
  f.seed_baseline();
}
// Content first, time second: the write would replace a time set before it. The same order holds
// in remote_write.
void local_write(SyncFixture& f, const char* content, Clock::time_point t) {
  f.write_local("a.txt", content);
  f.set_local_mtime("a.txt", t);
}
void remote_write(SyncFixture& f, const char* content, Clock::time_point t) {
  f.write_remote("a.txt", content);
  f.set_remote_mtime("a.txt", t);
}

// The times an edit after the plan may carry: one later than the plan's own,
// and the plan's own whole second (an edit while the plan waits for an answer,
// which a remote that keeps whole seconds dates no later than the plan).
struct EditTimes {
  Clock::time_point later;
  Clock::time_point plan_second;
};
using Change = std::function<void(SyncFixture&, const EditTimes&)>;

// One scenario: before_plan sets the stage, planned checks that the planner chose the intended
// operation, after_plan disturbs the destination, and left and converged tell what must stand
// after the apply and after the following sync.
struct ChangedDestination {
  std::string name;
  std::function<void(SyncFixture&)> before_plan;
  // Compared before the disturbance, so a scenario that produces another operation than intended
  // stops there instead of passing for the wrong reason.
  std::string planned;                   // "<type> <direction>" of the operation on a.txt
  Change after_plan;                     // given a time after the plan's
  std::string side;                      // of the destination: "local" or "remote"
  // False in the rows where the destination was deleted after the plan: there is no content left
  // to overwrite, so the planned copy must go through and the operation must complete.
  bool refused = true;                   // false: nothing is lost by going ahead
  std::optional<std::string> left;       // the destination after the apply; none: absent
  std::optional<std::string> converged;  // both sides once the next plan is applied; none: absent
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in its messages
// instead of a dump of the struct's bytes.
void PrintTo(const ChangedDestination& row, std::ostream* out) { *out << row.name; }

// The lambdas are the parts the rows are put together from: states before the plan, then changes
// after it. They capture nothing, so copies of them stay valid in the returned rows. The comma
// operator inside them runs its operands from left to right, so the baseline is seeded before the
// edit that is to differ from it.
std::vector<ChangedDestination> changed_destinations() {
  const auto local_edit_planned = [](SyncFixture& f) { synced_file(f), local_write(f, kLocalEdit, kBeforePlan); };
  const auto remote_edit_planned = [](SyncFixture& f) { synced_file(f), remote_write(f, kRemoteEdit, kBeforePlan); };
  // Removing a synced file on one side plans a delete on the other: remote_removed leads to
  // "delete to_local", local_removed to "delete to_remote".
  const auto remote_removed = [](SyncFixture& f) { synced_file(f), f.remove_remote("a.txt"); };
  const auto local_removed = [](SyncFixture& f) { synced_file(f), f.remove_local("a.txt"); };
  const Change remote_later = [](SyncFixture& f, const EditTimes& t) { remote_write(f, kRemoteLater, t.later); };
  const Change local_later = [](SyncFixture& f, const EditTimes& t) { local_write(f, kLocalLater, t.later); };
  // A touch moves the time and leaves kBase in place. The apply must refuse all the same, as the
  // destination no longer has the time the plan saw.
  const Change remote_touch = [](SyncFixture& f, const EditTimes& t) { f.set_remote_mtime("a.txt", t.later); };
  const Change local_touch = [](SyncFixture& f, const EditTimes& t) { f.set_local_mtime("a.txt", t.later); };
  const Change remote_same_second = [](SyncFixture& f, const EditTimes& t) {
    remote_write(f, kRemoteLater, t.plan_second);
  };
  const Change local_same_second = [](SyncFixture& f, const EditTimes& t) {
    local_write(f, kLocalLater, t.plan_second);
  };
  // At 240 s back this edit is older than the planned one at 120 s back. The apply must still
  // refuse it, so a check for "newer than the plan" would not do. The next plan then settles the
  // conflict by the newer time, which is why these rows converge on the planned edit.
  const Change remote_older = [](SyncFixture& f, const EditTimes&) { remote_write(f, kRemoteLater, kOlderEdit); };
  const Change local_older = [](SyncFixture& f, const EditTimes&) { local_write(f, kLocalLater, kOlderEdit); };
  // Changed on both sides before the plan, settled by the newer time.
  const auto both_edited_local_newer = [](SyncFixture& f) {
    // Local at 120 s back beats remote at 240 s back, so the plan is an upload although both sides
    // changed. The remote edit is known to the plan, and a further one must still be noticed.
    synced_file(f), local_write(f, kLocalEdit, kBeforePlan), remote_write(f, kRemoteEdit, kOlderEdit);
  };
  const auto both_edited_remote_newer = [](SyncFixture& f) {
    synced_file(f), remote_write(f, kRemoteEdit, kBeforePlan), local_write(f, kLocalEdit, kOlderEdit);
  };
  const Change remote_older_again = [](SyncFixture& f, const EditTimes&) {
    // This lands at 210 s back: different from the 240 s the plan saw, yet older than the other
    // side's 120 s. The apply refuses it, and the next plan again picks the side that won before.
    remote_write(f, kRemoteLater, kOlderEdit + seconds(30));
  };
  const Change local_older_again = [](SyncFixture& f, const EditTimes&) {
    local_write(f, kLocalLater, kOlderEdit + seconds(30));
  };
  // The two create rows skip synced_file, so the destination is absent when the plan is made and
  // its later appearance is the change. The touch rows for deletes differ by side: a touched local
  // file is deleted again by the next plan, while a touched remote file comes back to both sides.
  return {
      {"UploadOverSameSecondRemoteEdit", local_edit_planned, "update to_remote", remote_same_second, "remote", true,
       kRemoteLater, kRemoteLater},
      {"UploadOverRemoteEditKeepingAnOlderTime", local_edit_planned, "update to_remote", remote_older, "remote", true,
       kRemoteLater, kLocalEdit},
      {"DownloadOverLocalEditWithinThePlansSecond", remote_edit_planned, "update to_local", local_same_second, "local",
       true, kLocalLater, kLocalLater},
      {"DownloadOverLocalEditKeepingAnOlderTime", remote_edit_planned, "update to_local", local_older, "local", true,
       kLocalLater, kRemoteEdit},
      {"RemoteDeleteOfSameSecondRemoteEdit", local_removed, "delete to_remote", remote_same_second, "remote", true,
       kRemoteLater, kRemoteLater},
      {"SettledUploadOverAnotherRemoteEdit", both_edited_local_newer, "update to_remote", remote_older_again, "remote",
       true, kRemoteLater, kLocalEdit},
      {"SettledDownloadOverAnotherLocalEdit", both_edited_remote_newer, "update to_local", local_older_again, "local",
       true, kLocalLater, kRemoteEdit},
      {"UploadOverRemoteEdit", local_edit_planned, "update to_remote", remote_later, "remote", true, kRemoteLater,
       kRemoteLater},
      {"UploadOverRemoteTouch", local_edit_planned, "update to_remote", remote_touch, "remote", true, kBase, kBase},
      {"UploadOverRemoteDelete", local_edit_planned, "update to_remote",
       [](SyncFixture& f, const EditTimes&) { f.remove_remote("a.txt"); }, "remote", false, kLocalEdit, kLocalEdit},
      {"UploadOverRemoteCreate", [](SyncFixture& f) { local_write(f, kLocalEdit, kBeforePlan); }, "create to_remote",
       remote_later, "remote", true, kRemoteLater, kRemoteLater},
      {"DownloadOverLocalEdit", remote_edit_planned, "update to_local", local_later, "local", true, kLocalLater,
       kLocalLater},
      {"DownloadOverLocalDelete", remote_edit_planned, "update to_local",
       [](SyncFixture& f, const EditTimes&) { f.remove_local("a.txt"); }, "local", false, kRemoteEdit, kRemoteEdit},
      {"DownloadOverLocalCreate", [](SyncFixture& f) { remote_write(f, kRemoteEdit, kBeforePlan); }, "create to_local",
       local_later, "local", true, kLocalLater, kLocalLater},
      {"LocalDeleteOfLocalEdit", remote_removed, "delete to_local", local_later, "local", true, kLocalLater,
       kLocalLater},
      // Only touched: the next plan deletes it again, into the trash.
      {"LocalDeleteOfLocalTouch", remote_removed, "delete to_local", local_touch, "local", true, kBase, std::nullopt},
      {"RemoteDeleteOfRemoteEdit", local_removed, "delete to_remote", remote_later, "remote", true, kRemoteLater,
       kRemoteLater},
      {"RemoteDeleteOfRemoteTouch", local_removed, "delete to_remote", remote_touch, "remote", true, kBase, kBase},
  };
}

// The bool chooses the remote: true for sftp, false for alias.
class ChangedAfterPlan : public ::testing::TestWithParam<std::tuple<bool, ChangedDestination>> {};

// Runs a row in three rounds: plan, disturb and apply; then a full sync that has to settle what
// the refusal left open; then a last plan that must find nothing to do.
TEST_P(ChangedAfterPlan, TheDestinationIsLeftAloneAndTheNextPlanConverges) {
  const auto& [sftp, row] = GetParam();
  SyncFixture f(SyncFixtureOptions{.sftp = sftp});
  db::SyncPairUpdate versions;
  // With versioning on, a download over a local file also goes through the step that puts the old
  // content aside, so the check of the destination has to hold there too.
  versions.versioning_enabled = true;
  f.update_pair(versions);
  row.before_plan(f);

  auto plan = f.plan();
  ASSERT_TRUE(plan) << plan.error().message();
  const auto ops = f.batch(plan->batch_id);
  // The code below reads element 0, and a second operation would mean that the scenario touched
  // more than a.txt.
  ASSERT_EQ(ops.size(), 1u);
  ASSERT_EQ(ops[0].operation_type.text() + " " + ops[0].direction.text(), row.planned);

  // A time after the plan's, on a whole second so that sftp keeps it as it is.
  const auto planned = parse_rfc3339(ops[0].created_at);
  ASSERT_TRUE(planned);
  // A plan made at 10.4 s gives 11 + 1 = 12 s, and one made at exactly 10 s gives 11 s, so the
  // result is at least a full second past the plan. The plan's own second is 10 in both cases.
  const auto later = std::chrono::ceil<seconds>(*planned) + seconds(1);
  row.after_plan(f, EditTimes{later, std::chrono::floor<seconds>(*planned)});
  auto applied = f.apply(*plan);
  // Read back from the database, because the rows fetched before the apply still carry the old
  // status.
  const db::SyncOperation op = f.batch(plan->batch_id)[0];
  if (row.refused) {
    // One refused operation is enough to make the whole apply report failure, and the reason is
    // stored on the operation's row for the user to read.
    ASSERT_FALSE(applied);
    EXPECT_EQ(op.status, "failed");
    ASSERT_TRUE(op.error_message);
    EXPECT_NE(op.error_message->find("The " + row.side + " file changed after the plan and was left alone: a.txt"),
              std::string::npos)
        << *op.error_message;
  } else {
    ASSERT_TRUE(applied) << applied.error().message();
    EXPECT_EQ(op.status, "completed");
  }
  // Both sides are folders on this machine, so the destination is read straight from the disk and
  // the check does not depend on what rclone reports.
  const fs::path destination = row.side == "local" ? f.local_file("a.txt") : f.remote_file("a.txt");
  if (row.left) {
    EXPECT_EQ(testing::read_file(destination), *row.left);
  } else {
    EXPECT_FALSE(fs::exists(destination));
  }

  // The next plan is made once the change lies in the past.
  std::this_thread::sleep_until(later + std::chrono::milliseconds(50));
  // Plans and applies in one go. In the refused rows the disturbed file now takes part as an
  // ordinary change.
  auto again = f.sync();
  ASSERT_TRUE(again) << again.error().message();
  // Once the two sides are known to agree, reading the local one is enough to check both against
  // the expected content.
  EXPECT_TRUE(f.in_sync());
  if (row.converged) {
    EXPECT_EQ(f.read_local("a.txt"), *row.converged);
  } else {
    EXPECT_FALSE(fs::exists(f.local_file("a.txt")));
  }
  // An empty plan shows that the sync also recorded its result: a stale baseline would make the
  // same files appear as changed again.
  auto settled = f.plan();
  ASSERT_TRUE(settled);
  EXPECT_TRUE(f.batch(settled->batch_id).empty());
}

INSTANTIATE_TEST_SUITE_P(AliasAndSftp, ChangedAfterPlan,
                         ::testing::Combine(::testing::Bool(), ::testing::ValuesIn(changed_destinations())),
                         [](const auto& test) {
                           // The suffix keeps the names apart when a row runs on both remotes, as
                           // in UploadOverRemoteEdit_sftp and UploadOverRemoteEdit_alias.
                           return std::get<1>(test.param).name + (std::get<0>(test.param) ? "_sftp" : "_alias");
                         });

// --- rclone killed in the middle of a copy pass.

std::uintmax_t size_or_zero(const fs::path& path) {
  // The overload with an error code does not throw for a missing file, which is normal while a
  // copy has not begun. On failure it yields the largest integer, which would pass for a huge
  // file, hence the zero.
  std::error_code code;
  const auto size = fs::file_size(path, code);
  return code ? 0 : size;
}

class KilledMidCopy : public ::testing::TestWithParam<bool> {};

// One upload and one download are cut by killing rclone. The danger is the half-written up.bin on
// the remote: its size and time differ from the baseline, so a plan could take it for a remote
// edit and download it over the complete local file.
TEST_P(KilledMidCopy, NoTruncatedFileIsCopiedOverACompleteOne) {
  SyncFixture f(SyncFixtureOptions{.sftp = GetParam()});
  // 6 MiB for one file. With the limit of 1 MiB/s set below, the two copies together need about
  // twelve seconds, which leaves time to catch them halfway.
  constexpr std::size_t kSize = 6 << 20;
  for (const char* name : {"up.bin", "down.bin"}) {
    const std::string base(kSize, 'b');
    // Old and new contents have the same length, so a complete file of the wrong version is told
    // apart by its bytes, not by its size.
    f.write_local(name, base);
    f.write_remote(name, base);
    f.set_local_mtime(name, kBaseTime);
    f.set_remote_mtime(name, kBaseTime);
  }
  f.seed_baseline();
  const std::string local_edit(kSize, 'L');
  const std::string remote_edit(kSize, 'R');
  f.write_local("up.bin", local_edit);
  f.set_local_mtime("up.bin", kBeforePlan);
  f.write_remote("down.bin", remote_edit);
  f.set_remote_mtime("down.bin", kBeforePlan);

  auto plan = f.plan();
  ASSERT_TRUE(plan) << plan.error().message();
  ASSERT_EQ(f.batch(plan->batch_id).size(), 2u);
  ASSERT_TRUE(f.rc().set_bwlimit("1M"));
  // The apply blocks until its copies end, so it runs beside the loop that watches them. Its
  // result is dropped because the kill is expected to break it. The thread uses the plan and the
  // fixture by reference and is joined before either goes away.
  std::thread applier([&] { (void)f.apply(*plan); });

  // Both copies are under way: bytes of the upload on the remote, bytes of
  // the download beside the local file.
  const fs::path partial = f.local_file(".down.bin.tolvaren-partial");
  // A bound on the wait, not a check: when it runs out the loop simply ends, and the size
  // assertion after the kill decides whether the upload was really cut.
  const auto deadline = std::chrono::steady_clock::now() + seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    const auto up = size_or_zero(f.remote_file("up.bin"));
    const auto down = std::max(size_or_zero(partial), size_or_zero(f.local_file("down.bin")));
    // The upload must have some bytes but not all of them. For the download, the old local file is
    // as long as the new one, so its content is compared; the sizes come first to spare reading
    // megabytes when they already decide.
    if (up > 0 && up < kSize && down > 0 && (down < kSize || f.read_local("down.bin") != remote_edit)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // SIGKILL cannot be caught, so rclone gets no chance to remove or finish what it was writing.
  ASSERT_EQ(::kill(f.rclone().pid(), SIGKILL), 0);
  // The apply has to be over before rclone is restarted and the next sync starts, or two runs
  // would work on the same pair at once.
  applier.join();
  ASSERT_LT(size_or_zero(f.remote_file("up.bin")), kSize) << "the upload was not cut short";

  f.restart_rclone();
  auto again = f.sync();
  ASSERT_TRUE(again) << again.error().message();
  // Compared whole, reported by size: the contents are megabytes.
  for (const auto& [file, expected] :
       {std::pair{f.local_file("up.bin"), &local_edit}, std::pair{f.remote_file("up.bin"), &local_edit},
        std::pair{f.local_file("down.bin"), &remote_edit}, std::pair{f.remote_file("down.bin"), &remote_edit}}) {
    EXPECT_TRUE(testing::read_file(file) == *expected) << file << " holds " << size_or_zero(file) << " bytes";
  }
  EXPECT_TRUE(f.in_sync());
  // The rest of the cut download must not stay beside the user's file once the sync has finished.
  EXPECT_FALSE(fs::exists(partial));

  auto conn = f.db().sync_state();
  ASSERT_TRUE(conn);
  auto check =
      db::query_list(**conn, "PRAGMA integrity_check", {}, [](const db::Statement& row) { return row.text(0); });
  ASSERT_TRUE(check);
  EXPECT_EQ(*check, std::vector<std::string>{"ok"});
}

// Instantiates the whole fixture, so the test below it also runs on both remotes.
INSTANTIATE_TEST_SUITE_P(AliasAndSftp, KilledMidCopy, ::testing::Bool(),
                         [](const auto& test) { return test.param ? std::string("sftp") : std::string("alias"); });

// An upload of a killed batch that never started left the remote file as it
// was; an edit the user makes there afterwards is theirs, not the cut copy of
// an unfinished upload, so the next plan must not send the local file over it.
TEST_P(KilledMidCopy, ARemoteEditAfterAnUploadWasGivenUpIsNotTakenForItsCutCopy) {
  // The local edit has 47 characters and the user's remote edit 11. By size alone the remote file
  // looks like the start of a cut upload, so the planner needs a better reason before it sends the
  // local file again.
  SyncFixture f(SyncFixtureOptions{.sftp = GetParam()});
  f.write_both("a.txt", "the synced content");
  f.set_local_mtime("a.txt", kBaseTime);
  f.set_remote_mtime("a.txt", kBaseTime);
  f.seed_baseline();
  f.write_local("a.txt", "a local edit, longer than the user's remote one");
  f.set_local_mtime("a.txt", kBeforePlan);
  auto plan = f.plan();
  ASSERT_TRUE(plan) << plan.error().message();
  ASSERT_EQ(plan->updates.size(), 1u);
  // The run that took the batch up died before this upload started.
  auto closed = db::fail_open_batch_operations(f.db(), plan->batch_id, db::kInterruptedByCrash);
  // Exactly one row was open, the upload, and it is now closed as interrupted without a byte
  // having been sent.
  ASSERT_TRUE(closed && *closed == 1);
  f.write_remote("a.txt", "user's edit");
  // Ten seconds ahead makes the remote edit the newer of the two, so settling by time also speaks
  // against an upload.
  f.set_remote_mtime("a.txt", Clock::now() + seconds(10));

  auto again = f.plan();
  ASSERT_TRUE(again) << again.error().message();
  // Rules out the one harmful result, an update of a.txt towards the remote. How else the planner
  // settles the two edits is left open.
  for (const auto& entry : again->updates) {
    EXPECT_FALSE(entry.relative_path == "a.txt" && entry.direction == Direction::ToRemote)
        << "the local file would be sent over the user's remote edit";
  }
}

// --- The baseline records what was transferred.

class BaselineRace : public ::testing::TestWithParam<bool> {};

// The baseline must describe the content that was sent. If it were taken from the file as it
// stands after the copy, the edit would count as synced already, the next plan would be empty and
// the remote would keep the old content.
TEST_P(BaselineRace, AnEditMadeOnceTheUploadLandedIsCarriedByTheNextPlan) {
  SyncFixture f(SyncFixtureOptions{.sftp = GetParam()});
  f.write_local("a.txt", kLocalEdit);
  f.set_local_mtime("a.txt", kBeforePlan);
  auto plan = f.plan();
  ASSERT_TRUE(plan) << plan.error().message();
  // The edit lands once rclone reports the copy job finished, that is after
  // rclone's own check of what it sent and before the baseline is written.
  std::atomic<bool> edited{false};
  f.faults().replace_next_reply("job/status",
                                [&](const sidecar::HttpReply& reply) {
                                  // Parsing without exceptions turns a malformed body into a value
                                  // that is not an object, and the condition below then skips it.
                                  const auto status = nlohmann::json::parse(reply.body, nullptr, false);
                                  // Polls of a running job pass by without effect. The exchange
                                  // stands last, so the flag is set by the first reply that
                                  // reports success, and later replies do not write the file
                                  // again.
                                  if (status.is_object() && status.value("finished", false) &&
                                      status.value("success", false) && !edited.exchange(true)) {
                                    f.write_local("a.txt", kLocalLater);
                                    // The new content is as long as the one sent, so the edit
                                    // shows in its time and digest alone.
                                    f.set_local_mtime("a.txt", kNow);
                                  }
                                  return false;  // the reply itself goes through unchanged
                                },
                                {});
  ASSERT_TRUE(f.apply(*plan));
  // The hook answers false each time and so stays installed. It refers to locals of this test and
  // must not act on the applies that follow.
  f.faults().clear_faults();
  // Without this the test could pass although no edit took place during the apply.
  ASSERT_TRUE(edited);

  auto next = f.plan();
  ASSERT_TRUE(next) << next.error().message();
  const auto ops = f.batch(next->batch_id);
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].direction, "to_remote");
  ASSERT_TRUE(f.apply(*next));
  EXPECT_EQ(f.read_remote("a.txt"), kLocalLater);
  EXPECT_TRUE(f.in_sync());
}

INSTANTIATE_TEST_SUITE_P(AliasAndSftp, BaselineRace, ::testing::Bool(),
                         [](const auto& test) { return test.param ? std::string("sftp") : std::string("alias"); });

// --- The pair's folder stays pinned.

struct SwappedRoot {
  std::string name;
  // A link can be recognised by its type. Another real folder under the same path looks right in
  // that respect, and what gives it away is that it is not the folder the plan was made for.
  bool link;  // a link to the other folder; else another folder under the name
  std::string refusal;
};

void PrintTo(const SwappedRoot& row, std::ostream* out) { *out << row.name; }

class SwappedLocalRoot : public ::testing::TestWithParam<SwappedRoot> {};

// Shows that the check of the root comes before the first operation: no upload, download, delete
// or trash folder may result, and the batch keeps its state.
TEST_P(SwappedLocalRoot, NothingIsAppliedAndNothingOutsideIsTouched) {
  SyncFixture f;
  for (const char* name : {"kept.txt", "gone.txt"}) {
    f.write_local(name, kBase);
    f.write_remote(name, kBase);
    f.set_local_mtime(name, kBaseTime);
    f.set_remote_mtime(name, kBaseTime);
  }
  f.seed_baseline();
  f.remove_remote("gone.txt");
  f.write_local("kept.txt", kLocalEdit);
  f.write_remote("new.txt", kRemoteEdit);
  auto plan = f.plan();
  ASSERT_TRUE(plan) << plan.error().message();
  // One operation of each kind that could do harm: kept.txt is uploaded, gone.txt is deleted
  // locally and new.txt is downloaded.
  ASSERT_EQ(f.batch(plan->batch_id).size(), 3u);

  // The pair's folder moves away and something else takes its name.
  const fs::path root = f.local_root();
  const fs::path moved = root.string() + ".moved";
  const fs::path other = root.string() + ".other";
  fs::rename(root, moved);
  fs::create_directories(other);
  testing::write_file(other / "kept.txt", "precious-kept");
  testing::write_file(other / "gone.txt", "precious-gone");
  if (GetParam().link) {
    fs::create_directory_symlink(other, root);
  } else {
    fs::rename(other, root);
  }
  // Where the foreign files can be read afterwards: behind the link, or under the pair's own path
  // once the other folder was renamed to it.
  const fs::path outside = GetParam().link ? other : root;

  auto applied = f.apply(*plan);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().detail(), GetParam().refusal + root.string());
  EXPECT_EQ(testing::read_file(outside / "kept.txt"), "precious-kept");
  EXPECT_EQ(testing::read_file(outside / "gone.txt"), "precious-gone");
  EXPECT_FALSE(fs::exists(outside / "new.txt"));
  // An upload through the swapped root would have sent "precious-kept" to the remote.
  EXPECT_EQ(f.read_remote("kept.txt"), kBase);
  EXPECT_FALSE(fs::exists(f.trash_root()));
  // Planned, not failed: the refusal concerns the run as a whole and is not charged to any
  // operation.
  for (const auto& op : f.batch(plan->batch_id)) EXPECT_EQ(op.status, "planned") << op.target_path;

  // Put the pair's folder back for the clean-up.
  fs::remove_all(root);
  // Removing a symbolic link with remove_all drops the link and leaves its target, so the other
  // folder needs a removal of its own. In the folder case it was already removed under the root's
  // name.
  if (GetParam().link) fs::remove_all(other);
  fs::rename(moved, root);
}

INSTANTIATE_TEST_SUITE_P(
    LinkOrFolder, SwappedLocalRoot,
    ::testing::Values(SwappedRoot{"Link", true, "The local folder is now a symbolic link; nothing was applied: "},
                      SwappedRoot{"OtherFolder", false,
                                  "The local folder was replaced after the plan; nothing was applied: "}),
    [](const auto& test) { return test.param.name; });

// --- The trash and the version history are never synced.

class TrashInsideThePair : public ::testing::TestWithParam<bool> {};

TEST_P(TrashInsideThePair, IsNeitherUploadedNorDownloadedInto) {
  SyncFixture f(SyncFixtureOptions{.sftp = GetParam(), .trash_in_pair = true});
  // The trash folder's name as a path inside the pair, used to place a file under the same name on
  // the remote.
  const std::string trash = f.trash_root().filename().string();
  f.write_local("doc.txt", kBase);
  testing::write_file(f.trash_root() / "2026-01-01" / "old.txt", "trashed");
  testing::write_file(f.trash_root() / ".tolvaren-versions" / "p" / "v.txt.20260101000000", "version");
  f.write_remote(trash + "/evil.txt", "from the remote");

  auto plan = f.plan();
  ASSERT_TRUE(plan) << plan.error().message();
  const auto ops = f.batch(plan->batch_id);
  // Two files lie in the local trash and one in the remote folder of that name, yet doc.txt is the
  // one operation planned.
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].target_path, "doc.txt");
  ASSERT_TRUE(f.apply(*plan));
  EXPECT_FALSE(fs::exists(f.remote_file(trash + "/2026-01-01/old.txt")));
  EXPECT_FALSE(fs::exists(f.remote_file(trash + "/.tolvaren-versions")));
  EXPECT_FALSE(fs::exists(f.trash_root() / "evil.txt"));

  // A file the next sync moves into the trash stays there.
  f.remove_remote("doc.txt");
  // The remote deletion moves doc.txt into a trash that lies inside the synced folder. If the scan
  // looked in there, the next plan would find it as a new local file and upload it.
  ASSERT_TRUE(f.sync());
  EXPECT_FALSE(fs::exists(f.local_file("doc.txt")));
  auto settled = f.plan();
  ASSERT_TRUE(settled);
  EXPECT_TRUE(f.batch(settled->batch_id).empty());
}

INSTANTIATE_TEST_SUITE_P(AliasAndSftp, TrashInsideThePair, ::testing::Bool(),
                         [](const auto& test) { return test.param ? std::string("sftp") : std::string("alias"); });

// --- Undo and stored paths.

// Stores one completed operation of a new batch; answers the batch id.
std::string stored_operation(SyncFixture& f, std::string type, std::string source, std::string target,
                             std::optional<std::string> trash_path) {
  // A fresh id per call keeps the stored operation alone in its batch, so the counts an undo
  // reports concern it and nothing else.
  const std::string batch = new_uuid_v4();
  db::SyncOperation op =
      testing::sample_operation(batch, f.pair_id(), std::move(type), "to_local", std::move(source), std::move(target));
  op.status = "completed";
  op.trash_path = std::move(trash_path);
  // EXPECT instead of ASSERT, because ASSERT returns without a value and cannot be used in a
  // function that returns one.
  EXPECT_TRUE(db::insert_sync_operations(f.db(), {op}));
  return batch;
}

TEST(UndoStoredPaths, ATrashPathOutsideTheTrashIsRefused) {
  SyncFixture f;
  testing::TempDir outside("tolvaren-outside");
  testing::write_file(outside.path() / "secret.txt", "precious");
  testing::write_file(f.trash_root() / "2026-01-01" / "ok.txt", "trashed");
  // Three ways to miss the trash: an absolute path elsewhere, a path that begins with the trash
  // root but climbs out through "..", and a relative one. The second would pass a plain comparison
  // of prefixes.
  const std::vector<std::string> stored{
      (outside.path() / "secret.txt").string(),
      (f.trash_root() / ".." / ".." / outside.path().filename() / "secret.txt").string(), "relative/secret.txt"};
  for (const std::string& path : stored) {
    const std::string batch = stored_operation(f, "delete", "x.txt", "x.txt", path);
    auto undone = undo_batch(f.orchestrator(), batch);
    ASSERT_TRUE(undone) << undone.error();
    // The undo as a whole succeeds and reports the refused operation in its result: none reversed,
    // one failed, with the path in the message.
    EXPECT_EQ(*undone, (safety::UndoResult{batch, 0, 1, {"x.txt: Refusing a stored path outside the trash: " + path}}));
  }
  EXPECT_EQ(testing::read_file(outside.path() / "secret.txt"), "precious");
  EXPECT_FALSE(fs::exists(f.local_file("x.txt")));

  // One inside the trash is restored as before.
  const std::string batch =
      stored_operation(f, "delete", "x.txt", "x.txt", (f.trash_root() / "2026-01-01" / "ok.txt").string());
  auto undone = undo_batch(f.orchestrator(), batch);
  ASSERT_TRUE(undone);
  EXPECT_EQ(undone->operations_reversed, 1u);
  EXPECT_EQ(f.read_local("x.txt"), "trashed");
}

// The rename of a.txt to b.txt had put an older b.txt aside as a version. The undo must first move
// b.txt back to a.txt and then restore the version, or the renamed content would be overwritten.
TEST(UndoStoredPaths, UndoingALocalRenameBringsBackTheFileItPutAside) {
  SyncFixture f;
  const fs::path version = f.trash_root() / safety::kVersionsFolder / f.pair_id() / "b.txt.20260101000000";
  testing::write_file(version, "old b");
  f.write_local("b.txt", "renamed a");
  const std::string batch = stored_operation(f, "rename", "a.txt", "b.txt", version.string());
  auto undone = undo_batch(f.orchestrator(), batch);
  ASSERT_TRUE(undone) << undone.error();
  EXPECT_EQ(*undone, (safety::UndoResult{batch, 1, 0, {}}));
  EXPECT_EQ(f.read_local("a.txt"), "renamed a");
  EXPECT_EQ(f.read_local("b.txt"), "old b");
}

// A pair whose remote is one file: its local path names the file, and its
// operations are relative to the folder that holds it.
void make_single_file_pair(SyncFixture& f) {
  db::SyncPairUpdate update;
  // Both paths name the file itself, while the operations carry paths relative to its folder.
  // Joining such a path to the pair's local path would give only.txt/only.txt.
  update.remote_path = f.remote_fs() + "Sync/only.txt";
  update.local_path = f.local_file("only.txt").string();
  f.update_pair(update);
  f.write_remote("only.txt", kRemoteEdit);
}

TEST(UndoSingleFilePair, TheDownloadGoesToTheTrash) {
  SyncFixture f;
  make_single_file_pair(f);
  auto plan = f.sync();
  ASSERT_TRUE(plan) << plan.error().message();
  ASSERT_EQ(f.read_local("only.txt"), kRemoteEdit);
  auto undone = undo_batch(f.orchestrator(), plan->batch_id);
  ASSERT_TRUE(undone) << undone.error();
  // The download had replaced nothing, so undoing it means taking the file away. It goes to the
  // trash, where the user can still get it back.
  EXPECT_EQ(*undone, (safety::UndoResult{plan->batch_id, 1, 0, {}}));
  EXPECT_FALSE(fs::exists(f.local_file("only.txt")));
  ASSERT_EQ(safety::list_trash(f.trash_root())->size(), 1u);
}

// Whether the remote is a file decides which folder the stored paths start from. With rclone
// stopped nobody can tell, and the undo has to refuse rather than work on a guessed path.
TEST(UndoSingleFilePair, WithRcloneDownTheUndoIsRefused) {
  SyncFixture f;
  make_single_file_pair(f);
  auto plan = f.sync();
  ASSERT_TRUE(plan) << plan.error().message();
  f.rclone().stop();
  auto undone = undo_batch(f.orchestrator(), plan->batch_id);
  ASSERT_FALSE(undone);
  EXPECT_TRUE(undone.error().starts_with("Cannot undo: rclone could not tell whether the pair's remote is a file ("))
      << undone.error();
  EXPECT_EQ(f.read_local("only.txt"), kRemoteEdit);
  // The row stays completed, since the refused undo reversed nothing.
  EXPECT_EQ(f.batch(plan->batch_id)[0].status, "completed");
}

TEST(LocalDelete, AFileThatCannotBeExaminedIsNotTakenAsGone) {
  SyncFixture f;
  // Longer than the 255 bytes common file systems allow for a name, so examining it fails with
  // ENAMETOOLONG. That is not the answer for a missing file, which a delete may count as done.
  const std::string too_long(300, 'n');
  const std::string batch = new_uuid_v4();
  db::SyncOperation op = testing::sample_operation(batch, f.pair_id(), "delete", "to_local", too_long, too_long);
  ASSERT_TRUE(db::insert_sync_operations(f.db(), {op}));
  // Applied directly from a hand-made row, as no plan would come up with a file that cannot exist.
  auto applied = sync_engine::execute_batch(f.orchestrator(),
                                            ResolvedPaths{f.remote_fs(), "Sync", f.local_root().string(), std::nullopt},
                                            batch, {op}, f.pair_id(), nullptr);
  ASSERT_FALSE(applied);
  const db::SyncOperation stored = f.batch(batch)[0];
  EXPECT_EQ(stored.status, "failed");
  EXPECT_EQ(stored.error_message, std::error_code(ENAMETOOLONG, std::generic_category()).message());
}

TEST(VersionedDownload, TheVersionPathIsStoredBeforeTheOperationCompletes) {
  SyncFixture f;
  db::SyncPairUpdate versions;
  versions.versioning_enabled = true;
  f.update_pair(versions);
  synced_file(f);
  remote_write(f, kRemoteEdit, kBeforePlan);
  // What a reader sees at the moment the row turns completed.
  auto conn = f.db().sync_state();
  ASSERT_TRUE(conn);
  // The trigger copies the row's path in the very statement that sets the status. A path stored by
  // a later update would be recorded here as NULL, although the finished row would look right.
  ASSERT_TRUE((*conn)->execute_batch(
      "CREATE TABLE seen_completed (id TEXT, trash_path TEXT);"
      "CREATE TRIGGER record_completed AFTER UPDATE OF status ON sync_operations WHEN NEW.status = 'completed' "
      "BEGIN INSERT INTO seen_completed VALUES (NEW.id, NEW.trash_path); END;"));
  auto plan = f.plan();
  ASSERT_TRUE(plan);
  ASSERT_TRUE(f.apply(*plan));
  // A row without a path is left out of the list.
  auto seen = db::query_list(**conn, "SELECT trash_path FROM seen_completed", {},
                             [](const db::Statement& row) { return row.text(0); });
  ASSERT_TRUE(seen);
  // Exactly one completion with the final path: a NULL would leave the list empty.
  ASSERT_EQ(*seen, std::vector<std::string>{*f.batch(plan->batch_id)[0].trash_path});
  // The version holds the content the download replaced.
  EXPECT_EQ(testing::read_file(fs::path(seen->front())), kBase);
}

TEST(RemotePaths, OnesThatLeaveOrNameThePairFolderAreRefused) {
  SyncFixture f;
  f.write_local("a.txt", kBase);
  // Placed beside the remote root, exactly where "../outside.txt" leads, so a path that got
  // through would change or delete a real file.
  testing::write_file(f.remote_root().parent_path() / "outside.txt", "precious");
  const std::string batch = new_uuid_v4();
  std::vector<db::SyncOperation> ops;
  // The empty path and "." name the pair's folder itself. The others climb out, start at the root
  // of the file system, or contain an empty or "." part.
  for (const std::string target : {"../outside.txt", "", ".", "sub//a.txt", "/etc/a.txt", "sub/./a.txt"}) {
    ops.push_back(testing::sample_operation(batch, f.pair_id(), "create", "to_remote", "a.txt", target));
  }
  ops.push_back(
      testing::sample_operation(batch, f.pair_id(), "delete", "to_remote", "../outside.txt", "../outside.txt"));
  // Here the remote path is the source: a download from outside the pair must be refused just as a
  // write there is.
  ops.push_back(testing::sample_operation(batch, f.pair_id(), "create", "to_local", "../outside.txt", "b.txt"));
  ASSERT_TRUE(db::insert_sync_operations(f.db(), ops));
  auto applied = sync_engine::execute_batch(f.orchestrator(), std::nullopt, batch, ops, f.pair_id(), nullptr);
  ASSERT_FALSE(applied);
  // The operations fail one by one with the same text, so one bad path does not hide the others.
  for (const auto& op : f.batch(batch)) {
    EXPECT_EQ(op.status, "failed") << op.target_path;
    ASSERT_TRUE(op.error_message);
    EXPECT_NE(op.error_message->find("Refusing remote path outside the sync folder: "), std::string::npos)
        << *op.error_message;
  }
  EXPECT_EQ(testing::read_file(f.remote_root().parent_path() / "outside.txt"), "precious");
  EXPECT_FALSE(fs::exists(f.local_file("b.txt")));
}

}  // namespace
}  // namespace tolvaren::sync_engine
