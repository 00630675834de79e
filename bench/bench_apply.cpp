// Applying a first sync (every file an upload) next to `rclone copy` of the
// same tree with the same transfer and checker counts, in the same run: 1,000
// files of 1 KiB, 100 files of 10 MB, 10,000 and 100,000 small files. Our
// rclone child runs in the application's environment (one Go thread, a
// 150 MiB memory limit, its job expiry), so `rclone copy` is timed both plain and in that
// environment. Also printed: the peak memory of this process during the apply
// above its size before it, per file; the remote-control requests per file;
// and the apply of 2 changed files in the synced pair of 100,000. Targets:
// apply at most 1.2x rclone copy, at most 0.5 kB per file, at most 0.3 s for
// the 2 changed files, fewer than 0.1 requests per file. Unison's first sync
// of the same tree is printed too when it is installed (negative when not).
// `bench_apply` runs on the application's allocator (mimalloc, tuned and
// trimmed as the application does it); `bench_apply_glibc` is the same on the
// C library's. Prints; never fails.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#if TOLVAREN_BENCH_MIMALLOC
#include <mimalloc.h>
#endif

#include "bench_support.h"
#include "platform/memory.h"
#include "platform/performance.h"
#include "sidecar/manager.h"
#include "test_support/rclone_server.h"
#include "test_support/sync_fixture.h"
#include "test_support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using tolvaren::bench::Clock;
using tolvaren::bench::seconds_since;
using tolvaren::testing::SyncFixture;

// The requests target is set for batches of small files: a large file is a
// job of its own.
constexpr std::size_t kSmallFileBytes = 1 << 20;

const std::vector<std::pair<std::string, std::string>> kChildEnvironment{{"GOMAXPROCS", "1"}, {"GOMEMLIMIT", "150MiB"}};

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

// A field of /proc/self/status in kB ("VmRSS", "VmHWM").
long status_kb(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field + ":")) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return -1;
}

// Whether mimalloc gives freed pages back at once (before the apply) or after
// the application's delay (for the apply itself). With the delay, this
// mimalloc gives back the pages freed before it neither on the application's
// trim nor after the delay has passed: the plan's freed pages (some 12 MB at
// 10,000 files) would stay resident, count as idle, and the apply would reuse
// them unseen. Without mimalloc (bench_apply_glibc) this does nothing.
void give_back_freed_pages_at_once(bool at_once) {
#if TOLVAREN_BENCH_MIMALLOC
  if (at_once) {
    mi_option_set(mi_option_decommit_delay, 0);
  } else {
    tolvaren::platform::tune_allocator();
  }
#else
  (void)at_once;
#endif
}

// Starts a new peak: the kernel's high-water mark drops to the current size.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// `rclone copy` of `from` to a fresh folder, plain or in the child's environment.
double rclone_copy(const SyncFixture& f, const fs::path& from, const std::string& name, const std::string& transfers,
                   const std::string& checkers, bool child_environment) {
  const fs::path target = f.rclone().work_dir() / name;
  std::vector<std::string> args{"env"};
  if (!child_environment) {
    for (const auto& [key, value] : kChildEnvironment) args.insert(args.end(), {"-u", key});
  } else {
    for (const auto& [key, value] : kChildEnvironment) args.push_back(key + "=" + value);
  }
  args.insert(args.end(),
              {tolvaren::testing::test_rclone_program(), "copy", from.string(), target.string(), "--transfers",
               transfers, "--checkers", checkers, "--config", (f.rclone().work_dir() / "empty.conf").string()});
  return tolvaren::bench::time_command(args);
}

// Unison's first sync of `from` into a fresh folder, when Unison is installed;
// negative otherwise.
double unison_first_sync(const SyncFixture& f, const fs::path& from) {
  if (std::system("command -v unison >/dev/null 2>&1") != 0) return -1;
  const fs::path target = f.rclone().work_dir() / "unison-target";
  const fs::path state = f.rclone().work_dir() / "unison-state";
  fs::create_directories(target);
  fs::create_directories(state);
  return tolvaren::bench::time_command({"env", "UNISON=" + state.string(), "unison", from.string(), target.string(),
                                        "-batch", "-auto", "-silent", "-times"});
}

void write_tree(const SyncFixture& f, int files, std::size_t size) {
  for (int i = 0; i < files; ++i) {
    f.write_local("d" + std::to_string(i % 100) + "/f" + std::to_string(i) + ".bin", content_of(size, i));
  }
}

void run_case(const char* name, int files, std::size_t size, bool change_two_after, bool references = true) {
  give_back_freed_pages_at_once(true);
  // The child's job expiry too: how long rclone keeps the listings before and
  // after a batch job decides how much of its 150 MiB the job finds free.
  SyncFixture f(tolvaren::testing::SyncFixtureOptions{.rclone_args = tolvaren::sidecar::job_expiry_arguments()});
  tolvaren::platform::apply_eco_qos(static_cast<std::uint32_t>(f.rclone().pid()));
  write_tree(f, files, size);
  const auto plan_start = Clock::now();
  auto plan = f.plan();
  const double plan_s = seconds_since(plan_start);
  if (!plan) {
    std::printf("%s: plan failed: %s\n", name, plan.error().message().c_str());
    return;
  }
  const auto profile = f.orchestrator().transfer_profile(f.pair());
  const std::string transfers = std::to_string(std::max<std::int64_t>(profile.transfers, 1));
  const std::string checkers = std::to_string(profile.rclone_options.value("Checkers", 8));

  // The idle size is what the process holds, not what its allocator keeps
  // resident from the plan and earlier cases: the apply would reuse those
  // free pages unseen, and the figure would depend on what ran before it.
  tolvaren::platform::trim_working_set();
  const long idle_kb = status_kb("VmRSS");
  give_back_freed_pages_at_once(false);
  reset_peak();
  // For a profiler: stops here and after the apply, so that it can attach
  // to the apply alone.
  const bool stop_around_apply = std::getenv("TOLVAREN_BENCH_STOP_AROUND_APPLY") != nullptr;
  if (stop_around_apply) std::raise(SIGSTOP);
  const std::size_t calls_before = f.faults().call_count();
  const auto apply_start = Clock::now();
  auto applied = f.apply(*plan);
  const double apply_s = seconds_since(apply_start);
  const long peak_kb = status_kb("VmHWM");
  if (stop_around_apply) std::raise(SIGSTOP);
  const std::size_t requests = f.faults().call_count() - calls_before;
  if (!applied) {
    std::printf("%s: apply failed: %s\n", name, applied.error().message().c_str());
    return;
  }
  std::size_t completed = 0;
  for (const auto& op : f.batch(plan->batch_id)) completed += op.status == "completed" ? 1 : 0;

  const double memory = static_cast<double>(peak_kb - idle_kb) / files;
  const double per_file = static_cast<double>(requests) / files;
  const double plain_s = references ? rclone_copy(f, f.local_root(), "copy-plain", transfers, checkers, false) : -1;
  const double child_s = references ? rclone_copy(f, f.local_root(), "copy-child-env", transfers, checkers, true) : -1;
  const double unison_s = references ? unison_first_sync(f, f.local_root()) : -1;
  std::printf(
      "%-14s %7d x %8zu B | transfers %s checkers %s | plan %7.3fs | apply %7.3fs (%zu completed) | rclone copy "
      "%7.3fs plain, %7.3fs child env | ratio %5.2fx plain, %5.2fx child env | memory %+.3f kB/file above %ld MB idle "
      "(%s) "
      "| requests "
      "%.4f/file | unison %.3fs\n",
      name, files, size, transfers.c_str(), checkers.c_str(), plan_s, apply_s, completed, plain_s, child_s,
      apply_s / plain_s, apply_s / child_s, memory, idle_kb / 1024, TOLVAREN_BENCH_ALLOCATOR, per_file, unison_s);
  const auto verdict = [](double value, double limit) {
    return value < 0 ? "not measured" : value <= limit ? "met" : "MISSED";
  };
  std::printf(
      "  targets: apply / rclone copy <= 1.2x: plain %s, child env %s | memory <= 0.5 kB/file: %s | "
      "requests < 0.1/file: %s\n",
      verdict(references ? apply_s / plain_s : -1, 1.2), verdict(references ? apply_s / child_s : -1, 1.2),
      verdict(memory, 0.5),
      size > kSmallFileBytes ? "set for small files"
      : per_file < 0.1       ? "met"
                             : "MISSED");
  std::fflush(stdout);

  if (!change_two_after) return;
  f.write_local("d1/f1.bin", content_of(size, 1'000'001));
  f.write_local("d2/f2.bin", content_of(size, 1'000'002));
  const auto replan_start = Clock::now();
  auto replan = f.plan();
  const double replan_s = seconds_since(replan_start);
  if (!replan) {
    std::printf("2 changed: plan failed: %s\n", replan.error().message().c_str());
    return;
  }
  const std::size_t calls_again = f.faults().call_count();
  const auto again_start = Clock::now();
  auto again = f.apply(*replan);
  const double again_s = seconds_since(again_start);
  std::printf("2 changed of %d: plan %.3fs, apply %.3fs (%s, %zu requests; target at most 0.3s: %s)\n", files, replan_s,
              again_s, again ? "ok" : again.error().message().c_str(), f.faults().call_count() - calls_again,
              again && again_s <= 0.3 ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  tolvaren::platform::tune_allocator();
  static tolvaren::testing::TempDir log_folder("tolvaren-bench-log");
  // Our rclone child runs as the application runs it.
  for (const auto& [key, value] : kChildEnvironment) setenv(key.c_str(), value.c_str(), 1);
  tolvaren::bench::init_bench_log(log_folder.path());
  tolvaren::platform::set_background_process_priority();
  // `bench_apply small` leaves out the 100,000-file case; `bench_apply
  // changed` runs only that case, without the references; `bench_apply
  // large` only the 10 MB files; `bench_apply N` runs only N files of 100
  // bytes (for a profiler).
  const bool small_only = argc > 1 && std::string(argv[1]) == "small";
  if (argc > 1 && std::string(argv[1]) == "changed") {
    run_case("small files", 100000, 100, true, false);
    return 0;
  }
  if (argc > 1 && std::string(argv[1]) == "large") {
    run_case("10 MB files", 100, 10u << 20, false);
    return 0;
  }
  if (argc > 1 && !small_only) {
    run_case("small files", std::atoi(argv[1]), 100, false);
    return 0;
  }
  run_case("1 KiB files", 1000, 1024, false);
  run_case("10 MB files", 100, 10u << 20, false);
  run_case("small files", 10000, 100, false);
  if (!small_only) run_case("small files", 100000, 100, true);
  return 0;
}
