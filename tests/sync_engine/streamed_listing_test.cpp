// The remote side of a plan comes from one listing, read as it arrives.
//
// A safe-mode plan takes the remote files' hashes from that listing. Over
// the same trees and baseline it must plan exactly what asking rclone for each
// file's hash on its own plans: the second fixture here gets listings without
// hashes (its transport strips the request for them, and rclone sends each
// item's mime type as it did before the listing asked it to leave that out),
// so every hash comes from a stat of its own, the road the listing replaces.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <algorithm>
#include <chrono>

#include "common/json.h"
#include "test_support/sync_fixture.h"

namespace tolvaren::sync_engine {
namespace {

using tolvaren::testing::SyncFixture;
using tolvaren::testing::SyncFixtureOptions;

// Lets every call through, but asks no listing for hashes, nor to leave out
// the mime types.
class HashlessListings final : public sidecar::HttpTransport {
 public:
  Result<sidecar::HttpReply, std::string> post_json(const sidecar::HttpRequest& request) override {
    return real_->post_json(without_hashes(request));
  }
  Result<sidecar::HttpReply, std::string> post_json_streamed(const sidecar::HttpRequest& request,
                                                             const sidecar::BodySink& sink) override {
    return real_->post_json_streamed(without_hashes(request), sink);
  }

 private:
  static sidecar::HttpRequest without_hashes(sidecar::HttpRequest request) {
    if (!request.url.ends_with("/operations/list")) return request;
    Json params = Json::parse(request.json_body);
    if (auto opt = params.find("opt"); opt != params.end()) {
      opt->erase("showHash");
      opt->erase("hashTypes");
      opt->erase("noMimeType");
    }
    request.json_body = params.dump();
    return request;
  }

  std::shared_ptr<sidecar::HttpTransport> real_ = sidecar::make_curl_transport();
};

struct Case {
  const char* name;
  bool sftp;
  const char* detection;
  bool baseline_remote_hashes;
};

std::chrono::system_clock::time_point at(int minutes) {
  return std::chrono::sys_days(std::chrono::year(2024) / 5 / 1) + std::chrono::minutes(minutes);
}

void local_at(SyncFixture& f, const std::string& rel, const std::string& content, int minutes) {
  f.write_local(rel, content);
  f.set_local_mtime(rel, at(minutes));
}

void remote_at(SyncFixture& f, const std::string& rel, const std::string& content, int minutes) {
  f.write_remote(rel, content);
  f.set_remote_mtime(rel, at(minutes));
}

void write_both_at(SyncFixture& f, const std::string& rel, const std::string& content, int minutes) {
  local_at(f, rel, content, minutes);
  remote_at(f, rel, content, minutes);
}

// The same history on any fixture: synced files, then edits on either side.
void build_history(SyncFixture& f, bool baseline_remote_hashes) {
  for (const char* rel : {"keep.txt", "edited-local.txt", "edited-remote.txt", "gone-local.txt", "gone-remote.txt",
                          "docs/moved-from.txt", "both-edited.txt", "same-size-remote.txt"}) {
    write_both_at(f, rel, fmt::format("synced content of {}", rel), 0);
  }
  f.seed_baseline(baseline_remote_hashes);
  write_both_at(f, "equal-unsynced.txt", "equal on both sides, never synced", 5);

  local_at(f, "edited-local.txt", "new local text", 10);
  remote_at(f, "edited-remote.txt", "new remote text", 10);
  f.remove_local("gone-local.txt");
  f.remove_remote("gone-remote.txt");
  f.rename_local("docs/moved-from.txt", "docs/moved-to.txt");
  local_at(f, "both-edited.txt", "local side of it", 20);
  remote_at(f, "both-edited.txt", "remote side of it!", 21);
  // Same size, same time: only a hash tells that the remote file changed.
  remote_at(f, "same-size-remote.txt", "SYNCED CONTENT OF same-size-remote.txt", 0);
  write_both_at(f, "new-both-differ.txt", "one", 30);
  remote_at(f, "new-both-differ.txt", "two", 31);
  local_at(f, "new-local.txt", "only here", 40);
  remote_at(f, "new-remote.txt", "only there", 40);
}

std::vector<std::string> described(const char* kind, const std::vector<DiffEntry>& entries) {
  std::vector<std::string> out;
  for (const DiffEntry& e : entries) out.push_back(fmt::format("{} {}", kind, to_json(e).dump()));
  return out;
}

// Every entry of the plan with all its fields, and the conflicts it stored.
std::vector<std::string> plan_summary(const SyncPlan& plan) {
  std::vector<std::string> out;
  for (auto part : {described("create", plan.creates), described("update", plan.updates),
                    described("delete", plan.deletes), described("conflict", plan.conflicts)}) {
    out.insert(out.end(), part.begin(), part.end());
  }
  for (const std::string& path : plan.new_conflicts) out.push_back("stored conflict " + path);
  out.push_back(fmt::format("size {} guard {}", plan.total_size_bytes, plan.deletion_guard_triggered));
  std::sort(out.begin(), out.end());
  return out;
}

std::size_t calls_of(SyncFixture& f, const std::string& method) {
  const auto calls = f.faults().calls();
  return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), method));
}

class ListedHashes : public ::testing::TestWithParam<Case> {};

TEST_P(ListedHashes, PlanEqualsThePlanOfOneHashRequestPerFile) {
  const Case& c = GetParam();
  SyncFixture listed(SyncFixtureOptions{.sftp = c.sftp, .change_detection = c.detection});
  SyncFixture per_file(SyncFixtureOptions{
      .sftp = c.sftp, .change_detection = c.detection, .transport = std::make_shared<HashlessListings>()});
  build_history(listed, c.baseline_remote_hashes);
  build_history(per_file, c.baseline_remote_hashes);

  const std::size_t listed_stats_before = calls_of(listed, "operations/stat");
  const auto from_listing = listed.plan();
  ASSERT_TRUE(from_listing) << from_listing.error().message();
  const std::size_t listed_stats = calls_of(listed, "operations/stat") - listed_stats_before;
  const std::size_t per_file_stats_before = calls_of(per_file, "operations/stat");
  const auto from_stats = per_file.plan();
  ASSERT_TRUE(from_stats) << from_stats.error().message();
  const std::size_t per_file_stats = calls_of(per_file, "operations/stat") - per_file_stats_before;
  EXPECT_EQ(plan_summary(*from_listing), plan_summary(*from_stats));

  const bool safe = std::string(c.detection) == "safe";
  // Planning itself looks at the pair's remote folder once; beyond that the
  // listing leaves no file to ask for.
  EXPECT_LE(listed_stats, 1u);
  if (safe) {
    // Without hashes in the listing the same plan needs a request per file.
    EXPECT_GE(per_file_stats, listed_stats + 8);
  } else {
    EXPECT_EQ(per_file_stats, listed_stats);
  }
  if (safe && c.baseline_remote_hashes) {
    // The remote change that keeps size and time is found only by its hash.
    EXPECT_TRUE(testing::paths_of(from_listing->updates).contains("same-size-remote.txt"));
  }
}

INSTANTIATE_TEST_SUITE_P(Trees, ListedHashes,
                         ::testing::Values(Case{"AliasSafe", false, "safe", true},
                                           Case{"AliasSafeNoStoredHashes", false, "safe", false},
                                           Case{"AliasFast", false, "fast", true}, Case{"SftpSafe", true, "safe", true},
                                           Case{"SftpSafeNoStoredHashes", true, "safe", false},
                                           Case{"SftpFast", true, "fast", true}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A listing reply that breaks off after some items: what it handed over is
// dropped, and the plan rests on the listing of the road that follows.
TEST(StreamedListing, ItemsOfAListingCutShortAreNotPlanned) {
  SyncFixture f;
  f.write_remote("real.txt", "really there");
  f.faults().answer_next_call(
      "operations/list",
      sidecar::HttpReply{200,
                         R"({"list":[{"Path":"Sync/ghost.txt","Name":"ghost.txt","Size":5,"MimeType":"text/plain",)"
                         R"("ModTime":"2024-05-01T10:00:00Z","IsDir":false},{"Path":)",
                         std::nullopt});
  const auto plan = f.plan();
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(testing::paths_of(plan->creates), std::set<std::string>{"real.txt"});
  EXPECT_TRUE(f.faults().faults_used());
}

}  // namespace
}  // namespace tolvaren::sync_engine
