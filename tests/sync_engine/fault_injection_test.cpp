// A sync whose Nth call to rclone fails, for every N the sync makes, and
// then one more sync without faults: it must end with the same two trees
// and the same baseline as a sync that never saw a fault. Both ways a call
// can fail are tried: the request never reaches rclone, or rclone carries it
// out and the reply is lost, over an alias remote and over sftp; and a job
// that rclone forgot before its end was read.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "db/file_metadata.h"
#include "test_support/sync_fixture.h"

namespace tolvaren::sync_engine {
namespace {

using testing::CallFault;
using testing::reports_finished_job;
using testing::SyncFixture;
using testing::SyncFixtureOptions;

// Every kind of operation in one batch: creates, updates and deletes both
// ways and a rename on each side.
void prepare(SyncFixture& f) {
  f.write_local("keep.txt", "kept as it is");
  f.write_local("local-edit.txt", "before the local edit");
  f.write_local("remote-edit.txt", "before the remote edit");
  f.write_local("local-del.txt", "deleted locally");
  f.write_local("remote-del.txt", "deleted remotely");
  f.write_local("local-ren.txt", "renamed locally, long enough to be found");
  f.write_local("remote-ren.txt", "renamed remotely, long enough to be found");
  auto first = f.sync();
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(f.in_sync());

  f.write_local("new/local-new.txt", "new on the local side");
  f.write_remote("new/remote-new.txt", "new on the remote side");
  f.write_local("local-edit.txt", "after the local edit!");
  f.write_remote("remote-edit.txt", "after the remote edit!!");
  f.remove_local("local-del.txt");
  f.remove_remote("remote-del.txt");
  f.rename_local("local-ren.txt", "moved/local-ren.txt");
  f.rename_remote("remote-ren.txt", "moved/remote-ren.txt");
}

SyncFixtureOptions options(bool sftp) {
  SyncFixtureOptions o;
  o.sftp = sftp;
  // Real poll waits; retries at once, so that a retried call costs no time.
  o.waits = ApplyWaits{ApplyWaits::real().poll_sleep, [](std::chrono::milliseconds) {}};
  return o;
}

// What a sync leaves that the next one builds on.
struct End {
  std::map<std::string, std::string> local;
  std::map<std::string, std::string> remote;
  std::map<std::string, std::tuple<std::optional<std::string>, std::int64_t, std::int64_t, std::optional<std::string>>>
      baseline;
  bool operator==(const End&) const = default;
};

End end_of(SyncFixture& f) {
  End end{f.local_tree(), f.remote_tree(), {}};
  for (const db::FileMetadata& row : f.baseline()) {
    end.baseline[row.relative_path] = {row.local_hash, row.local_size, row.remote_size, row.remote_hash};
  }
  return end;
}

std::string describe(const End& end) {
  std::string out = "local:";
  for (const auto& [path, content] : end.local) out += " " + path;
  out += "\nremote:";
  for (const auto& [path, content] : end.remote) out += " " + path;
  out += "\nbaseline:";
  for (const auto& [path, row] : end.baseline) {
    out += " " + path + (std::get<3>(row) ? "" : " (no remote hash)");
  }
  return out;
}

// The end of a sync without faults, and how many calls it made.
struct Reference {
  End end;
  std::size_t calls = 0;
};

Reference make_reference(bool sftp) {
  SyncFixture f(options(sftp));
  prepare(f);
  const std::size_t before = f.faults().call_count();
  auto synced = f.sync();
  EXPECT_TRUE(synced) << synced.error().message();
  EXPECT_TRUE(f.in_sync());
  return Reference{end_of(f), f.faults().call_count() - before};
}

// Over the alias remote (a local folder) and over sftp (other hashes,
// whole-second times).
const Reference& reference(bool sftp) {
  if (sftp) {
    static const Reference over_sftp = make_reference(true);
    return over_sftp;
  }
  static const Reference alias = make_reference(false);
  return alias;
}

class ReferenceSync : public ::testing::TestWithParam<bool> {};

TEST_P(ReferenceSync, ReachesTheExpectedTrees) {
  const End& end = reference(GetParam()).end;
  const std::map<std::string, std::string> expected{
      {"keep.txt", "kept as it is"},
      {"local-edit.txt", "after the local edit!"},
      {"remote-edit.txt", "after the remote edit!!"},
      {"new/local-new.txt", "new on the local side"},
      {"new/remote-new.txt", "new on the remote side"},
      {"moved/local-ren.txt", "renamed locally, long enough to be found"},
      {"moved/remote-ren.txt", "renamed remotely, long enough to be found"},
  };
  EXPECT_EQ(end.local, expected);
  EXPECT_EQ(end.remote, expected);
  EXPECT_EQ(end.baseline.size(), expected.size());
  EXPECT_GT(reference(GetParam()).calls, 10u);
}

INSTANTIATE_TEST_SUITE_P(AliasAndSftp, ReferenceSync, ::testing::Bool(),
                         [](const auto& param_info) { return param_info.param ? "Sftp" : "Alias"; });

// The calls of a sync are broken one per fresh fixture, some dozens in all:
// each case goes through every `kCallShards`-th of them, from its shard's on,
// so that the shards run side by side.
constexpr int kCallShards = 4;

class FailedCall : public ::testing::TestWithParam<std::tuple<CallFault, bool, int>> {};

TEST_P(FailedCall, AnyFailedCallIsMadeGoodByTheNextSync) {
  const auto [fault, sftp, shard] = GetParam();
  const Reference& ref = reference(sftp);
  for (std::size_t n = static_cast<std::size_t>(shard) + 1; n <= ref.calls; n += kCallShards) {
    SyncFixture f(options(sftp));
    prepare(f);
    f.faults().fail_nth_call(n, fault);
    const std::vector<std::string> before = f.faults().calls();
    (void)f.sync();
    const std::vector<std::string> during = f.faults().calls();
    // A run that failed early makes fewer calls; its fault must not reach the next sync.
    const bool used = f.faults().faults_used();
    f.faults().clear_faults();
    const std::string broken = used ? during.at(before.size() + n - 1) : "(none)";

    auto again = f.sync();
    ASSERT_TRUE(again) << "call " << n << " (" << broken << "): " << again.error().message();
    const End end = end_of(f);
    EXPECT_TRUE(end == ref.end) << "call " << n << " (" << broken << ")\n"
                                << describe(end) << "\nexpected\n"
                                << describe(ref.end);
    EXPECT_TRUE(f.in_sync()) << "call " << n << " (" << broken << ")";
    if (!used) break;
  }
}

INSTANTIATE_TEST_SUITE_P(RefusedAndLost, FailedCall,
                         ::testing::Combine(::testing::Values(CallFault::kRefused, CallFault::kReplyLost),
                                            ::testing::Bool(), ::testing::Range(0, kCallShards)),
                         [](const auto& param_info) {
                           return std::string(std::get<0>(param_info.param) == CallFault::kRefused ? "Refused"
                                                                                                   : "ReplyLost") +
                                  (std::get<1>(param_info.param) ? "Sftp" : "Alias") + "Calls" +
                                  std::to_string(std::get<2>(param_info.param) + 1) + "Of" +
                                  std::to_string(kCallShards);
                         });

// rclone forgets a finished job soon after its end. A job whose end was not
// read in time answers "job not found" as if it had never been: whatever the
// job did, the sync must not count it as done unchecked nor lose a file, and
// the next sync makes it good.
class ExpiredJob : public ::testing::TestWithParam<bool> {};

TEST_P(ExpiredJob, AJobForgottenBeforeItsEndWasReadIsMadeGoodByTheNextSync) {
  const bool sftp = GetParam();
  const Reference& ref = reference(sftp);
  for (std::size_t n = 1;; ++n) {
    SCOPED_TRACE(::testing::Message() << "finished job " << n);
    SyncFixture f(options(sftp));
    prepare(f);
    auto seen = std::make_shared<std::size_t>(0);
    f.faults().replace_next_reply(
        "job/status",
        [seen, n](const sidecar::HttpReply& reply) { return reports_finished_job(reply) && ++*seen == n; },
        testing::kJobNotFoundReply);
    (void)f.sync();
    const bool used = f.faults().faults_used();
    f.faults().clear_faults();

    auto again = f.sync();
    ASSERT_TRUE(again) << again.error().message();
    const End end = end_of(f);
    EXPECT_TRUE(end == ref.end) << describe(end) << "\nexpected\n" << describe(ref.end);
    EXPECT_TRUE(f.in_sync());
    if (!used) {
      EXPECT_GT(n, 1u) << "the sync reads no finished job";
      break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(AliasAndSftp, ExpiredJob, ::testing::Bool(),
                         [](const auto& param_info) { return param_info.param ? "Sftp" : "Alias"; });

}  // namespace
}  // namespace tolvaren::sync_engine
