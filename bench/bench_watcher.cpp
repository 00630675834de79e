// The file watcher on a large tree: the time to register a tree of 10,000
// folders and 100,000 files next to `find -type d` over the same tree (the
// walk a registration cannot avoid), the watcher's memory, and a burst of
// 10,000 new files over two pairs: how many were reported (or covered by a
// rescan after lost notifications) and how many debounce timers ran out per
// pair (exactly one is right). Real debounce times. Prints; never fails.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "automation/watcher.h"
#include "bench_support.h"
#include "db/activity_log.h"
#include "db/settings.h"
#include "runtime/task_runtime.h"
#include "test_support/db_fixture.h"
#include "test_support/fake_app.h"
#include "test_support/log_capture.h"
#include "test_support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tolvaren::bench::Clock;
using tolvaren::bench::seconds_since;
using tolvaren::bench::time_command;

constexpr int kFolders = 10'000;
constexpr int kFilesPerFolder = 10;
constexpr int kBurstFiles = 10'000;

// Resident memory of this process, in KiB.
long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

void build_tree(const fs::path& root) {
  for (int d = 0; d < kFolders; ++d) {
    const fs::path folder = root / ("d" + std::to_string(d / 100)) / ("e" + std::to_string(d % 100));
    fs::create_directories(folder);
    for (int f = 0; f < kFilesPerFolder; ++f) std::ofstream(folder / ("f" + std::to_string(f) + ".txt")) << f;
  }
}

std::size_t file_change_entries(tolvaren::db::DbPool& db, const std::string& pair_id) {
  auto found =
      tolvaren::db::query_activity_events(db, {.sync_pair_id = pair_id, .category = "file_change", .limit = 1'000'000});
  return found ? found->size() : 0;
}

}  // namespace

int main() {
  tolvaren::testing::TempDir dir("tolvaren-bench-watcher");
  tolvaren::telemetry::init_logger(dir.path());
  tolvaren::telemetry::set_level_filter("warn");
  const fs::path big = dir / "big";
  const fs::path burst_a = dir / "burst-a";
  const fs::path burst_b = dir / "burst-b";
  std::printf("building %d folders with %d files ...\n", kFolders, kFolders * kFilesPerFolder);
  build_tree(big);
  fs::create_directories(burst_a);
  fs::create_directories(burst_b);

  tolvaren::testing::TestDb store;
  (void)tolvaren::db::set_setting(store.db(), "watcherDebounceSecs", "3");
  auto app = std::make_shared<tolvaren::testing::FakeApp>();
  tolvaren::runtime::TaskRuntime tasks(2);
  auto made = tolvaren::automation::FileWatcher::create(
      {.db = store.pool(),
       .app = app,
       .tasks = tasks,
       .ignore_cache = std::make_shared<tolvaren::sync_engine::IgnoreRuleCache>()});
  if (!made) {
    std::printf("watcher failed: %s\n", made.error().c_str());
    return 0;
  }
  auto watcher = *made;
  std::mutex mutex;
  std::map<std::string, int> ran_out;
  watcher->set_auto_sync_trigger([&](tolvaren::automation::AutoSyncRequest request) {
    std::lock_guard lock(mutex);
    ++ran_out[request.pair_id];
  });

  const double find_time = time_command({"find", big.string(), "-type", "d"});
  const long before_kib = resident_kib();
  const auto start = Clock::now();
  auto watched = watcher->watch_path("big", big.string());
  const double watch_time = seconds_since(start);
  const long after_kib = resident_kib();
  if (!watched) std::printf("watch failed: %s\n", watched.error().c_str());
  std::printf("register %zu folders: tolvaren %.3f s, find -type d %.3f s, ratio %.2f\n",
              watcher->watched_folder_count(), watch_time, find_time, watch_time / find_time);
  std::printf("watcher memory for the tree: %.1f MiB resident (%.0f bytes per folder)\n",
              (after_kib - before_kib) / 1024.0, (after_kib - before_kib) * 1024.0 / kFolders);

  (void)watcher->watch_path("a", burst_a.string());
  (void)watcher->watch_path("b", burst_b.string());
  tolvaren::testing::LogCapture log;
  const auto burst_start = Clock::now();
  for (int i = 0; i < kBurstFiles; ++i) {
    const fs::path folder = (i % 2 == 0 ? burst_a : burst_b) / ("s" + std::to_string(i % 50));
    if (i < 50) fs::create_directories(folder);
    std::ofstream(folder / ("n" + std::to_string(i) + ".txt")) << i;
  }
  const double write_time = seconds_since(burst_start);
  // Reported within two debounce rounds; then the pair timer (3 s) runs out.
  std::size_t reported = 0;
  const auto deadline = Clock::now() + 120s;
  while (Clock::now() < deadline) {
    reported = file_change_entries(store.db(), "a") + file_change_entries(store.db(), "b");
    std::lock_guard lock(mutex);
    if ((reported >= kBurstFiles + 50 || log.contains("were lost")) && ran_out.size() == 2) break;
    std::this_thread::sleep_for(200ms);
  }
  std::this_thread::sleep_for(5s);  // a second timer running out would show now
  reported = file_change_entries(store.db(), "a") + file_change_entries(store.db(), "b");
  const double handled = seconds_since(burst_start);
  std::printf("burst of %d files (and 50 folders) written in %.2f s; %zu entries within %.1f s, rescans: %zu\n",
              kBurstFiles, write_time, reported, handled, log.count("were lost"));
  std::lock_guard lock(mutex);
  std::printf("debounce timers run out: pair a %d, pair b %d (one each is right)\n", ran_out["a"], ran_out["b"]);
  watcher->stop();
  return 0;
}
