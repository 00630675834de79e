// An unchanged fast re-plan of a large pair (35,000 small files in 350
// folders: the large-pair profile, listed by our own second rclone) whose
// remote is an SFTP server on loopback (`rclone serve sftp`, no request
// quota), next to `rclone lsjson -R` of the same server timed in turn with it.
// Target: the re-plan takes at most 2x that listing plus 1 s (a server that
// counts no requests is listed at full speed, not at the profile's ten
// requests a second). Best of three rounds. Prints; never fails.
//
// Usage: bench_sftp_replan [file count]   (default: 35000)
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "bench_trees.h"
#include "test_support/log_capture.h"
#include "test_support/sync_fixture.h"
#include "test_support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using tolvaren::bench::Clock;
using tolvaren::bench::make_trees;
using tolvaren::bench::seconds_since;
using tolvaren::bench::time_command;
using tolvaren::testing::SyncFixture;
using tolvaren::testing::SyncFixtureOptions;

constexpr int kRounds = 3;

// Seconds of one unchanged re-plan, or a negative number when it failed or planned anything.
double replan_once(SyncFixture& f) {
  const auto start = Clock::now();
  const auto plan = f.plan();
  const double took = seconds_since(start);
  if (!plan) {
    std::printf("  re-plan failed: %s\n", plan.error().message().c_str());
    return -1;
  }
  if (!plan->creates.empty() || !plan->updates.empty() || !plan->deletes.empty()) {
    std::printf("  re-plan of an unchanged pair planned operations\n");
    return -1;
  }
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 35'000;
  tolvaren::testing::TempDir logs("tolvaren-bench-sftp");
  tolvaren::bench::init_bench_log(logs.path());
  std::printf("unchanged fast re-plan of %d files over SFTP on loopback\n", count);

  SyncFixture f(SyncFixtureOptions{.sftp = true, .change_detection = "fast"});
  if (!make_trees(f, count)) {
    std::printf("  could not write the trees\n");
    return 0;
  }
  f.seed_baseline(false);
  const std::vector<std::string> lsjson{"rclone", "--config", f.rclone().config_file().string(),
                                        "lsjson", "-R",       f.remote_fs() + "Sync"};
  double best_plan = -1, best_lsjson = -1;
  for (int round = 0; round < kRounds; ++round) {
    const double plan = replan_once(f);
    if (plan < 0) return 0;
    const double listing = time_command(lsjson);
    if (best_plan < 0 || plan < best_plan) best_plan = plan;
    if (listing > 0 && (best_lsjson < 0 || listing < best_lsjson)) best_lsjson = listing;
  }
  if (best_lsjson <= 0) {
    std::printf("  rclone lsjson -R failed\n");
    return 0;
  }
  const double limit = 2 * best_lsjson + 1;
  std::printf("  %-44s %8.3f s\n", "rclone lsjson -R (sftp)", best_lsjson);
  std::printf("  %-44s %8.3f s  (%.2fx; target <= 2x + 1 s = %.3f s: %s)\n", "re-plan, fast, unchanged", best_plan,
              best_plan / best_lsjson, limit, best_plan <= limit ? "met" : "MISSED");
  return 0;
}
