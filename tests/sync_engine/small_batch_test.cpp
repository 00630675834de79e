// A few changes in a large pair, against a real rclone: the apply looks at
// the paths its operations touch and never reads a whole side of the pair
// again, whatever kind the operations are.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "common/json.h"
#include "test_support/sync_fixture.h"
#include "test_support/temp_dir.h"

namespace tolvaren::sync_engine {
namespace {

namespace fs = std::filesystem;
using tolvaren::testing::SyncFixture;
using tolvaren::testing::SyncFixtureOptions;

constexpr int kFiles = 5000;
constexpr int kFilesPerFolder = 100;

std::string path_of(int i) { return "d" + std::to_string(i / kFilesPerFolder) + "/f-" + std::to_string(i) + ".txt"; }

// The calls among `calls` that read the whole remote side of the pair at
// `pair_folder` ("alias:Sync"): an unfiltered recursive listing of it, or an
// `rclone lsjson` the server runs for us. Empty when none did.
std::string whole_pair_listings(const std::vector<testing::FaultyTransport::SentCall>& calls,
                                const std::string& pair_folder) {
  std::string found;
  for (const auto& call : calls) {
    const Json params = Json::parse(call.params, nullptr, false);
    std::string listed = params.value("fs", std::string());
    if (const std::string remote = params.value("remote", std::string()); !remote.empty()) {
      if (!listed.ends_with(':') && !listed.ends_with('/')) listed += '/';
      listed += remote;
    }
    const bool whole_listing = call.method == "operations/list" && params.value("/opt/recurse"_json_pointer, false) &&
                               !params.contains("_filter") && listed == pair_folder;
    const bool lsjson = call.method == "core/command" && params.value("command", std::string()) == "lsjson";
    if (whole_listing || lsjson) found += call.method + " " + call.params + "\n";
  }
  return found;
}

TEST(SmallBatchInALargePair, EachKindOfChangeIsAppliedWithoutListingThePair) {
  testing::TempDir scratch("tolvaren-small-batch");
  const fs::path lister_ran = scratch / "lister-arguments";
  // Planning lists through an rclone of our own here, as a large pair does,
  // so that the test sees that road is watched: the file shows it ran.
  SyncFixture f(SyncFixtureOptions{.streamed_listing_floor = 1, .lister_arguments_file = lister_ran});
  for (int i = 0; i < kFiles; ++i) f.write_both(path_of(i), "content of file " + std::to_string(i) + "\n");
  // The first plan finds both sides equal and records them as synced.
  auto first = f.plan();
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(f.baseline().size(), static_cast<std::size_t>(kFiles));
  f.set_setting("performanceProfile", "Custom");
  f.set_setting("jobPollIntervalMs", "20");
  f.faults().record_params();

  std::size_t apply_starts = 0;
  std::size_t apply_ends = 0;
  bool planning_listed_on_its_own = false;
  bool apply_listed_on_its_own = false;
  f.run_hooks().before_apply = [&](const std::vector<db::SyncOperation>&) {
    apply_starts = f.faults().call_count();
    planning_listed_on_its_own = fs::exists(lister_ran);
    fs::remove(lister_ran);
  };
  f.run_hooks().after_apply = [&](const SyncResult<void>&) {
    apply_ends = f.faults().call_count();
    apply_listed_on_its_own = fs::exists(lister_ran);
  };

  struct Round {
    const char* what;
    std::function<void()> change;
  };
  const Round rounds[] = {
      {"an upload and a download of edited files",
       [&] {
         f.write_local(path_of(310), "edited here");
         f.write_remote(path_of(4020), "edited in the cloud");
       }},
      {"a new file on each side",
       [&] {
         f.write_local("d7/new-here.txt", "new here");
         f.write_remote("d44/new-there.txt", "new there");
       }},
      {"a deletion on each side",
       [&] {
         f.remove_local(path_of(1234));
         f.remove_remote(path_of(3456));
       }},
      {"a rename on each side",
       [&] {
         f.rename_local(path_of(2000), "d20/moved-here.txt");
         f.rename_remote(path_of(4999), "d49/moved-there.txt");
       }},
      // Too many destinations for a stat each: their two folders are listed.
      {"a folder of a hundred files renamed", [&] { f.rename_local("d30", "d30-renamed"); }},
  };
  for (const Round& round : rounds) {
    SCOPED_TRACE(round.what);
    round.change();
    apply_starts = apply_ends = 0;
    auto plan = f.sync();
    ASSERT_TRUE(plan) << plan.error().message();
    ASSERT_GT(apply_ends, apply_starts) << "the batch was applied";
    EXPECT_TRUE(planning_listed_on_its_own);
    auto during_apply = f.faults().sent_calls(apply_starts);
    during_apply.resize(apply_ends - apply_starts);
    EXPECT_EQ(whole_pair_listings(during_apply, "alias:Sync"), "");
    EXPECT_FALSE(apply_listed_on_its_own);
    // A look at every file of the pair, one call each, would be thousands.
    EXPECT_LT(during_apply.size(), static_cast<std::size_t>(kFiles));
    EXPECT_TRUE(f.in_sync());
  }
}

// Renames too many for a stat each are checked against a listing of the
// folders they go to, as strictly as by a stat: a file or a folder that
// appeared at a destination after the plan stops that rename alone.
TEST(SmallBatchInALargePair, DestinationsReadFromTheirFoldersListingStillStopAtWhatAppearedAfterThePlan) {
  SyncFixture f;
  f.set_setting("performanceProfile", "Custom");
  f.set_setting("jobPollIntervalMs", "20");
  constexpr int kPhotos = 40;
  for (int i = 0; i < kPhotos; ++i) f.write_both("album/p-" + std::to_string(i) + ".jpg", "photo " + std::to_string(i));
  ASSERT_TRUE(f.plan());
  f.rename_local("album", "trip");
  auto plan = f.plan();
  ASSERT_TRUE(plan) << plan.error().message();
  const auto planned = f.batch(plan->batch_id);
  ASSERT_EQ(planned.size(), static_cast<std::size_t>(kPhotos));
  for (const auto& op : planned) ASSERT_EQ(op.operation_type.text() + " " + op.direction.text(), "rename to_remote");

  f.write_remote("trip/p-3.jpg", "put there meanwhile");
  f.write_remote("trip/p-4.jpg/inside.txt", "a folder meanwhile");
  EXPECT_FALSE(f.apply(*plan));

  for (const auto& op : f.batch(plan->batch_id)) {
    const bool taken = op.target_path == "trip/p-3.jpg" || op.target_path == "trip/p-4.jpg";
    EXPECT_EQ(op.status, taken ? "failed" : "completed") << op.target_path;
    if (taken) {
      EXPECT_EQ(op.error_message.value_or(""),
                "Config error: The remote file changed after the plan and was left alone: " + op.target_path);
    }
  }
  EXPECT_EQ(f.read_remote("trip/p-3.jpg"), "put there meanwhile");
  EXPECT_EQ(f.read_remote("trip/p-4.jpg/inside.txt"), "a folder meanwhile");
  EXPECT_EQ(f.read_remote("album/p-3.jpg"), "photo 3");
  EXPECT_EQ(f.read_remote("album/p-4.jpg"), "photo 4");
  EXPECT_EQ(f.read_remote("trip/p-5.jpg"), "photo 5");
}

}  // namespace
}  // namespace tolvaren::sync_engine
