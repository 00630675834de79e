// Applying a first sync (every file an upload) next to `rclone copy` of the
// same tree with the same transfer count, in the same run: 1,000 small files,
// 100 files of 10 MB, and 50,000 small files, which shows that a batch of any
// size completes with a bounded number of threads. Prints the times and the
// ratio apply / rclone copy (the target is at most 1.2); never fails. The bench
// and its rclone child run at the background priority the application gives
// itself and its rclone.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "platform/performance.h"
#include "telemetry/logger.h"
#include "test_support/rclone_server.h"
#include "test_support/sync_fixture.h"
#include "test_support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using tolvaren::bench::Clock;
using tolvaren::bench::seconds_since;
using tolvaren::testing::SyncFixture;

std::string content_of(std::size_t size, std::uint64_t seed) {
  std::string out(size, '\0');
  std::uint64_t x = 0x9E3779B97F4A7C15ull ^ (seed * 0xBF58476D1CE4E5B9ull);
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return out;
}

void run_case(const char* name, int files, std::size_t size) {
  SyncFixture f;
  tolvaren::platform::apply_eco_qos(static_cast<std::uint32_t>(f.rclone().pid()));
  for (int i = 0; i < files; ++i) {
    f.write_local("d" + std::to_string(i % 10) + "/f" + std::to_string(i) + ".bin", content_of(size, i));
  }
  const auto plan_start = Clock::now();
  auto plan = f.plan();
  const double plan_s = seconds_since(plan_start);
  if (!plan) {
    std::printf("%s: plan failed: %s\n", name, plan.error().message().c_str());
    return;
  }
  const auto profile = f.orchestrator().transfer_profile(f.pair());
  const auto apply_start = Clock::now();
  auto applied = f.apply(*plan);
  const double apply_s = seconds_since(apply_start);
  if (!applied) {
    std::printf("%s: apply failed: %s\n", name, applied.error().message().c_str());
    return;
  }

  const fs::path target = f.rclone().work_dir() / "rclone-copy-target";
  const std::string transfers = std::to_string(std::max<std::int64_t>(profile.transfers, 1));
  const double copy_s = tolvaren::bench::time_command(
      {tolvaren::testing::test_rclone_program(), "copy", f.local_root().string(), target.string(), "--transfers",
       transfers, "--config", (f.rclone().work_dir() / "empty.conf").string()});
  if (copy_s < 0) {
    std::printf("%s: rclone copy failed\n", name);
    return;
  }
  std::size_t completed = 0;
  for (const auto& op : f.batch(plan->batch_id)) completed += op.status == "completed" ? 1 : 0;
  std::printf(
      "%s: %d files x %zu bytes, transfers %s: plan %.3fs, apply %.3fs (%zu completed), rclone copy %.3fs, ratio "
      "%.2fx\n",
      name, files, size, transfers.c_str(), plan_s, apply_s, completed, copy_s, apply_s / copy_s);
}

}  // namespace

int main() {
  static tolvaren::testing::TempDir log_folder("tolvaren-bench-log");
  setenv("TOLVAREN_LOG", "warn", 0);
  tolvaren::telemetry::init_logger(log_folder.path());
  tolvaren::platform::set_background_process_priority();
  run_case("small files", 1000, 1024);
  run_case("10 MB files", 100, 10u << 20);
  run_case("50,000 files", 50000, 100);
  return 0;
}
