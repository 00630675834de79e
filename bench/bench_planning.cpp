// Planning a pair of 10,000 and of 100,000 small files (a local tree against
// the same tree behind the `alias` remote of a real `rclone rcd`): the first
// plan without a baseline and a re-plan over a seeded baseline, in "fast" and
// in "safe" change detection, with wall time and peak RSS, next to
// `rclone lsjson -R` over the same remote and `b3sum` over the same tree.
// Listing and fast plans are timed best of three (the machine may be busy).
// Targets: a fast re-plan within 2x of the listing; peak RSS at most 0.5 kB
// per file above the process's size before the plan. Prints; never fails.
//
// In "safe" mode a plan asks rclone for the hash of every file present on both
// sides, one request at a time (several milliseconds each against the local
// backend), so above 10,000 files the safe runs take minutes each; they run
// only with --full.
//
// Usage: bench_planning [--full] [file count ...]   (default: 10000 100000)
#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "db/sync_pairs.h"
#include "test_support/sync_fixture.h"

namespace {

namespace fs = std::filesystem;
using tolvaren::bench::Clock;
using tolvaren::bench::seconds_since;
using tolvaren::bench::time_command;
using tolvaren::testing::SyncFixture;

constexpr int kFilesPerFolder = 100;
constexpr int kRounds = 3;

// A small file with its modification time set, without the stream machinery:
// the trees must be ready in seconds.
bool write_small(const fs::path& path, const std::string& content, const timespec& mtime) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  const timespec times[2] = {mtime, mtime};
  const bool timed = ::futimens(fd, times) == 0;
  ::close(fd);
  return ok && timed;
}

bool make_trees(const SyncFixture& f, int count) {
  const timespec mtime{1'700'000'000, 0};
  for (int i = 0; i < count; ++i) {
    const std::string folder = "d" + std::to_string(i / kFilesPerFolder);
    const std::string rel = folder + "/file-" + std::to_string(i) + ".txt";
    if (i % kFilesPerFolder == 0) {
      fs::create_directories(f.local_root() / folder);
      fs::create_directories(f.remote_root() / folder);
    }
    const std::string content = "content of file " + std::to_string(i) + "\n";
    if (!write_small(f.local_file(rel), content, mtime) || !write_small(f.remote_file(rel), content, mtime)) {
      return false;
    }
  }
  return true;
}

// A field of /proc/self/status in kB ("VmRSS", "VmHWM").
long status_kb(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return -1;
}

// Gives freed memory back and restarts the peak, so each run is measured on its own.
long settle_and_reset_peak() {
  ::malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
  return status_kb("VmRSS");
}

struct Run {
  double seconds = -1;
  double kb_per_file = -1;
  std::size_t operations = 0;
};

Run plan_once(SyncFixture& f, int count);

// The fastest of three plans, with the largest peak of the three.
Run plan_best(SyncFixture& f, int count) {
  Run best;
  for (int i = 0; i < kRounds; ++i) {
    const Run run = plan_once(f, count);
    if (run.seconds < 0) return run;
    if (best.seconds < 0 || run.seconds < best.seconds) {
      const double worst_memory = std::max(best.kb_per_file, run.kb_per_file);
      best = run;
      best.kb_per_file = worst_memory;
    } else {
      best.kb_per_file = std::max(best.kb_per_file, run.kb_per_file);
    }
  }
  return best;
}

Run plan_once(SyncFixture& f, int count) {
  const long idle = settle_and_reset_peak();
  const auto start = Clock::now();
  auto plan = f.plan();
  Run run;
  run.seconds = seconds_since(start);
  const long peak = status_kb("VmHWM");
  if (!plan) {
    std::printf("    plan failed: %s\n", plan.error().message().c_str());
    run.seconds = -1;
    return run;
  }
  run.operations = plan->total_creates + plan->total_updates + plan->total_deletes + plan->conflicts.size();
  run.kb_per_file = idle > 0 && peak > 0 ? static_cast<double>(peak - idle) / count : -1;
  return run;
}

void set_detection(SyncFixture& f, const char* mode) {
  tolvaren::db::SyncPairUpdate u;
  u.change_detection = mode;
  f.update_pair(u);
}

void print_run(const char* what, const Run& run, double listing) {
  if (run.seconds < 0) {
    std::printf("  %-28s failed\n", what);
    return;
  }
  std::printf("  %-28s %8.3f s  %6.2fx lsjson  peak +%.3f kB/file  (%zu operations)\n", what, run.seconds,
              listing > 0 ? run.seconds / listing : 0.0, run.kb_per_file, run.operations);
}

constexpr int kSafeLimit = 10'000;

void bench(int count, bool full) {
  const bool safe = full || count <= kSafeLimit;
  std::printf("pair of %d files:\n", count);
  SyncFixture f;
  const auto made = Clock::now();
  if (!make_trees(f, count)) {
    std::printf("  could not write the trees\n");
    return;
  }
  std::printf("  trees written in %.1f s\n", seconds_since(made));

  const std::string remote = f.remote_fs() + "Sync";
  const std::string config = f.rclone().config_file().string();
  // Best of three, after one run that warms the caches.
  (void)time_command({"rclone", "--config", config, "lsjson", "-R", remote});
  double listing = -1;
  for (int i = 0; i < kRounds; ++i) {
    const double t = time_command({"rclone", "--config", config, "lsjson", "-R", remote});
    if (t > 0 && (listing < 0 || t < listing)) listing = t;
  }
  const double b3 =
      time_command({"sh", "-c", "find \"$0\" -type f -print0 | xargs -0 b3sum > /dev/null", f.local_root().string()});
  std::printf("  %-28s %8.3f s\n", "rclone lsjson -R", listing);
  std::printf("  %-28s %8.3f s\n", "b3sum over the tree", b3);

  set_detection(f, "fast");
  const Run first_fast = plan_best(f, count);
  print_run("first plan, fast", first_fast, listing);
  Run first_safe;
  if (safe) {
    set_detection(f, "safe");
    first_safe = plan_once(f, count);
    print_run("first plan, safe", first_safe, listing);
  }

  const auto seeding = Clock::now();
  f.seed_baseline(false);
  std::printf("  baseline seeded in %.1f s\n", seconds_since(seeding));

  set_detection(f, "fast");
  const Run again_fast = plan_best(f, count);
  print_run("re-plan, fast", again_fast, listing);
  Run again_safe;
  if (safe) {
    set_detection(f, "safe");
    again_safe = plan_once(f, count);
    print_run("re-plan, safe", again_safe, listing);
  } else {
    std::printf("  safe mode skipped above %d files (one hash request per file); run with --full\n", kSafeLimit);
  }

  if (again_fast.seconds > 0 && listing > 0) {
    std::printf("  target: fast re-plan within 2x of lsjson: %s (%.2fx)\n",
                again_fast.seconds <= 2 * listing ? "met" : "MISSED", again_fast.seconds / listing);
  }
  double worst = 0;
  for (const Run* r : std::initializer_list<const Run*>{&first_fast, &first_safe, &again_fast, &again_safe})
    worst = std::max(worst, r->kb_per_file);
  std::printf("  target: peak RSS <= 0.5 kB/file above idle: %s (worst %.3f kB/file)\n",
              worst <= 0.5 ? "met" : "MISSED", worst);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> counts;
  bool full = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--full") {
      full = true;
    } else {
      counts.push_back(std::atoi(argv[i]));
    }
  }
  if (counts.empty()) counts = {10'000, 100'000};
  try {
    for (int count : counts) bench(count, full);
  } catch (const std::exception& e) {
    std::printf("benchmark could not run: %s\n", e.what());
  }
  return 0;
}
