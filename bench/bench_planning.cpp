// Planning a pair of 10,000 and of 100,000 small files (a local tree against
// the same tree behind the `alias` remote of a real `rclone rcd`, run in the
// application's child environment: one Go thread, 150 MiB, the child's job
// expiry; a large pair's unhashed listing rclone beside it has two Go
// threads): the first plan without a baseline and a re-plan over a seeded
// baseline, in "fast" and in "safe" change detection (and, last, a fast
// re-plan after every local folder was renamed), with wall time and the
// peak memory of this process and of rclone, next to references measured in
// the same run:
//   rclone lsjson -R                          (plain, in the child's and in the lister's environment)
//   rclone lsjson -R --hash-type <agreed>     (plain, and in the child environment)
//   b3sum over the tree
//   unison, an unchanged run                  (when `unison` is installed)
// Targets: safe re-plan <= 1.5x the larger of the hashed listing (child
// environment) and b3sum; fast re-plan <= 1.0x unison and <= 2x lsjson (child
// environment); our peak <= 0.5 kB per file above idle (the Unison and the
// memory targets are set for 100,000 files); no step of the plan grows
// faster than the file count from the first pair size to the last (each
// step's time from the planner's own timers, from re-plans of the two pairs
// taken in turn, beside the growth of `find` and b3sum over the same local
// trees). Times are best of three (the machine may be busy), peaks the
// largest of the three; the step growth takes the best of five. The targets'
// references are timed in turn with the re-plans they are compared with.
// Prints; never fails.
//
// Usage: bench_planning [file count ...]   (default: 10000 100000)
// With BENCH_QUICK set, only the two re-plans run (the fast one three times,
// the safe one once), next to the unhashed listings and Unison alone: for a
// quick look while working on the planner. With
// BENCH_FAST_ONLY set as well, the safe re-plan (which waits on rclone hashing
// every remote file) is left out.
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "bench_trees.h"
#include "db/sync_pairs.h"
#include "sidecar/manager.h"
#include "test_support/log_capture.h"
#include "test_support/sync_fixture.h"
#include "test_support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using tolvaren::bench::Clock;
using tolvaren::bench::seconds_since;
using tolvaren::bench::time_command;
using tolvaren::testing::SyncFixture;
using tolvaren::testing::SyncFixtureOptions;

using tolvaren::bench::kFilesPerFolder;
using tolvaren::bench::make_trees;
constexpr int kRounds = 3;
// The step growth compares times of 10 to 500 ms taken minutes apart on a
// machine whose speed drifts by a tenth: the fastest of five rounds of each.
constexpr int kGrowthRounds = 5;
const std::vector<std::string> kChildEnv{"env", "GOMAXPROCS=1", "GOMEMLIMIT=150MiB"};
// The environment of the listing rclone we start beside the child: two Go threads.
const std::vector<std::string> kListerEnv{"env", "GOMAXPROCS=2", "GOMEMLIMIT=150MiB"};

// A field of /proc/<pid>/status in kB ("VmRSS", "VmHWM").
long status_kb(const std::string& pid, const std::string& field) {
  std::ifstream in("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return -1;
}

void reset_peak(const std::string& pid) { std::ofstream("/proc/" + pid + "/clear_refs") << "5"; }

bool runs_lsjson(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/cmdline");
  const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return cmdline.find(std::string("\0lsjson\0", 8)) != std::string::npos;
}

// The largest peak of the second `rclone lsjson` of a listing, started by the
// child (`core/command`) or by us, sampled every 20 ms while a plan runs: it
// ends with the listing, so its own peak is read while it lives.
class ChildPeakSampler {
 public:
  explicit ChildPeakSampler(std::vector<std::string> parent_pids)
      : parents_(std::move(parent_pids)), thread_([this] {
          while (!done_.load()) {
            // A child is listed under the thread that started it.
            for (const std::string& parent : parents_) {
              std::error_code error;
              for (const auto& task : fs::directory_iterator("/proc/" + parent + "/task", error)) {
                std::ifstream children(task.path() / "children");
                std::string child;
                while (children >> child) {
                  if (runs_lsjson(child)) peak_kb_ = std::max(peak_kb_.load(), status_kb(child, "VmHWM"));
                }
              }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        }) {}
  ~ChildPeakSampler() { stop(); }
  long stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    return peak_kb_;
  }

 private:
  std::vector<std::string> parents_;
  std::atomic<bool> done_{false};
  std::atomic<long> peak_kb_{-1};
  std::thread thread_;
};

// How long each timed step of one plan took, in seconds, by the planner's
// timer names ("compute_diff.decisions").
using StepTimes = std::map<std::string, double>;

// The planner's steps in `messages` of the perf log ("{step} duration: 6.5ms").
StepTimes step_times(const std::vector<std::string>& messages) {
  StepTimes steps;
  constexpr std::string_view kPrefix = "compute_diff.";
  constexpr std::string_view kMarker = " duration: ";
  const std::pair<std::string_view, double> units[] = {{"ms", 1e-3}, {"µs", 1e-6}, {"ns", 1e-9}, {"s", 1.0}};
  for (const std::string& message : messages) {
    const auto marker = message.find(kMarker);
    if (!message.starts_with(kPrefix) || marker == std::string::npos) continue;
    const std::string amount = message.substr(marker + kMarker.size());
    for (const auto& [unit, scale] : units) {
      if (amount.ends_with(unit)) {
        steps[message.substr(0, marker)] += std::strtod(amount.c_str(), nullptr) * scale;
        break;
      }
    }
  }
  return steps;
}

struct Run {
  double seconds = -1;
  StepTimes steps;          // the planner's own step times
  double kb_per_file = -1;  // ours, above idle
  long rclone_peak_kb = -1;
  long second_rclone_peak_kb = -1;  // the listing's own rclone, where one ran
  std::size_t operations = 0;
};

Run plan_once(SyncFixture& f, int count) {
  const std::string rclone_pid = std::to_string(f.rclone().pid());
  ::malloc_trim(0);
  reset_peak("self");
  reset_peak(rclone_pid);
  const long idle = status_kb("self", "VmRSS");
  const std::size_t calls_before = f.faults().call_count();
  ChildPeakSampler second_rclone({rclone_pid, std::to_string(::getpid())});
  std::optional<tolvaren::testing::LogCapture> perf_log(std::in_place);
  const auto start = Clock::now();
  auto plan = f.plan();
  const double seconds = seconds_since(start);
  const StepTimes steps = step_times(perf_log->messages("perf"));
  perf_log.reset();
  const long second_peak = second_rclone.stop();
  if (std::getenv("BENCH_CALLS")) {
    const auto calls = f.faults().calls();
    std::map<std::string, int> by_method;
    for (std::size_t i = calls_before; i < calls.size(); ++i) ++by_method[calls[i]];
    for (const auto& [m, n] : by_method) std::printf("    %s x%d\n", m.c_str(), n);
  }
  Run run;
  run.seconds = seconds;
  run.steps = steps;
  const long peak = status_kb("self", "VmHWM");
  run.rclone_peak_kb = status_kb(rclone_pid, "VmHWM");
  run.second_rclone_peak_kb = second_peak;
  if (!plan) {
    std::printf("    plan failed: %s\n", plan.error().message().c_str());
    run.seconds = -1;
    return run;
  }
  run.operations = plan->total_creates + plan->total_updates + plan->total_deletes + plan->conflicts.size();
  run.kb_per_file = idle > 0 && peak > 0 ? static_cast<double>(peak - idle) / count : -1;
  return run;
}

// The fastest time of each step over the rounds, folded into `into`.
void keep_fastest(StepTimes& into, const StepTimes& run) {
  for (const auto& [step, took] : run) {
    const auto seen = into.find(step);
    if (seen == into.end() || took < seen->second) into[step] = took;
  }
}

// A reference command timed in turn with the plans it is compared with: the
// fastest of its runs, one after each plan.
struct InTurn {
  std::vector<std::string> command;
  double best = -1;
};

// The fastest of `rounds` plans, with the largest peaks among them; each
// command of `in_turn` runs after each plan.
Run plan_best(SyncFixture& f, int count, int rounds = kRounds, std::vector<InTurn>* in_turn = nullptr) {
  Run best;
  double worst_ours = -1;
  long worst_rclone = -1;
  long worst_second = -1;
  for (int i = 0; i < rounds; ++i) {
    const Run run = plan_once(f, count);
    if (run.seconds < 0) return run;
    if (in_turn) {
      for (InTurn& reference : *in_turn) {
        const double took = time_command(reference.command);
        if (took > 0 && (reference.best < 0 || took < reference.best)) reference.best = took;
      }
    }
    worst_ours = std::max(worst_ours, run.kb_per_file);
    worst_rclone = std::max(worst_rclone, run.rclone_peak_kb);
    worst_second = std::max(worst_second, run.second_rclone_peak_kb);
    if (best.seconds < 0 || run.seconds < best.seconds) best = run;
  }
  best.kb_per_file = worst_ours;
  best.rclone_peak_kb = worst_rclone;
  best.second_rclone_peak_kb = worst_second;
  return best;
}

// The fastest of three runs of a command, after one that warms the caches.
double best_time(const std::vector<std::string>& args) {
  (void)time_command(args);
  double best = -1;
  for (int i = 0; i < kRounds; ++i) {
    const double t = time_command(args);
    if (t > 0 && (best < 0 || t < best)) best = t;
  }
  return best;
}

std::vector<std::string> in_child_env(std::vector<std::string> args) {
  args.insert(args.begin(), kChildEnv.begin(), kChildEnv.end());
  return args;
}

std::vector<std::string> in_lister_env(std::vector<std::string> args) {
  args.insert(args.begin(), kListerEnv.begin(), kListerEnv.end());
  return args;
}

// `rclone lsjson -R` of the pair's remote folder, hashed when given a type.
std::vector<std::string> lsjson_command(const SyncFixture& f, const std::optional<std::string>& hash_type = {}) {
  std::vector<std::string> args{"rclone", "--config", f.rclone().config_file().string(),
                                "lsjson", "-R",       f.remote_fs() + "Sync"};
  if (hash_type) args.insert(args.end(), {"--hash", "--hash-type", *hash_type});
  return args;
}

// b3sum over every file below `root`.
std::vector<std::string> b3sum_command(const fs::path& root) {
  return {"sh", "-c", "find \"$0\" -type f -print0 | xargs -0 b3sum > /dev/null", root.string()};
}

// Unison's run over the pair's two trees, its archive in `unison_home`.
std::vector<std::string> unison_command(const SyncFixture& f, const fs::path& unison_home) {
  const std::string archive = "UNISON=" + unison_home.string();
  return {"env", archive, "unison", f.local_root().string(), f.remote_root().string(), "-batch", "-silent", "-times"};
}

bool have(const char* program) {
  return time_command({"sh", "-c", std::string("command -v ") + program + " >/dev/null"}) >= 0;
}

struct References {
  double lsjson = -1, lsjson_child = -1, lsjson_lister = -1;
  double hashed = -1, hashed_child = -1;
  double b3sum = -1;
  double unison = -1;  // an unchanged run; negative when not installed
};

// Quick: only the references of the fast mode (the hashed listing and b3sum
// take minutes at 100,000 files).
References measure_references(SyncFixture& f, const std::string& hash_type, const fs::path& unison_home, bool quick) {
  References r;
  const std::vector<std::string> lsjson = lsjson_command(f);
  const std::vector<std::string> hashed = lsjson_command(f, hash_type);
  r.lsjson = best_time(lsjson);
  r.lsjson_child = best_time(in_child_env(lsjson));
  r.lsjson_lister = best_time(in_lister_env(lsjson));
  if (!quick) {
    r.hashed = best_time(hashed);
    r.hashed_child = best_time(in_child_env(hashed));
    r.b3sum = best_time(b3sum_command(f.local_root()));
  }
  if (have("unison")) {
    // The first run records both trees in unison's archive; the unchanged
    // runs after it are the comparison.
    r.unison = best_time(unison_command(f, unison_home));
  }
  return r;
}

void print_reference(const char* what, double seconds) {
  if (seconds < 0) {
    std::printf("  %-44s %s\n", what, "not measured");
  } else {
    std::printf("  %-44s %8.3f s\n", what, seconds);
  }
}

void print_run(const char* what, const Run& run, double reference, const char* reference_name) {
  if (run.seconds < 0) {
    std::printf("  %-44s failed\n", what);
    return;
  }
  const std::string second = run.second_rclone_peak_kb > 0
                                 ? "  its lsjson peak " + std::to_string(run.second_rclone_peak_kb / 1024) + " MB"
                                 : std::string();
  std::printf("  %-44s %8.3f s  %6.2fx %-14s ours +%.3f kB/file  rclone peak %.0f MB%s  (%zu operations)\n", what,
              run.seconds, reference > 0 ? run.seconds / reference : 0.0, reference_name, run.kb_per_file,
              static_cast<double>(run.rclone_peak_kb) / 1024.0, second.c_str(), run.operations);
}

void print_target(const char* what, double value, double limit, bool applies = true) {
  if (value < 0) {
    std::printf("  target: %-52s not measured\n", what);
    return;
  }
  const char* verdict = !applies ? "set for 100,000 files" : value <= limit ? "met" : "MISSED";
  std::printf("  target: %-52s %s (%.2f, limit %.2f)\n", what, verdict, value, limit);
}

// Renames every local folder of `make_trees` from `from`N to `to`N.
bool rename_local_folders(const SyncFixture& f, int count, const std::string& from, const std::string& to) {
  std::error_code error;
  for (int folder = 0; folder * kFilesPerFolder < count && !error; ++folder) {
    const std::string n = std::to_string(folder);
    fs::rename(f.local_root() / (from + n), f.local_root() / (to + n), error);
  }
  return !error;
}

void set_detection(SyncFixture& f, const char* mode) {
  tolvaren::db::SyncPairUpdate u;
  u.change_detection = mode;
  f.update_pair(u);
}

// One pair size, kept after its own figures for the step growth, which
// re-plans every size again.
struct Pair {
  int count = 0;
  std::unique_ptr<SyncFixture> fixture;  // null when its trees could not be made
  std::string hash_type;                 // agreed for the pair
};

// The fastest of each step and reference over the rounds of the step growth.
struct GrowthRounds {
  StepTimes steps[2][2];  // [mode: fast, safe][pair: small, large]
  struct Reference {
    const char* what;
    double small = -1, large = -1;
  };
  // A listing and a stat of every local file (the walk's own work for the
  // file system), b3sum reading them (the hashing's), and rclone's hashed
  // listing of the remote tree in the lister's environment (the safe mode's
  // listing of a large pair).
  Reference find{"find, a stat of every file"}, b3sum{"b3sum over the tree"}, hashed{"hashed lsjson (lister env)"};
};

// Re-plans the two pairs alternately, round by round, fast then safe, with
// the references taken in the same rounds: the machine's speed, which drifts
// over the minutes between the two sizes' own figures, is then the same for
// both sides of each ratio.
GrowthRounds run_growth_rounds(Pair& small, Pair& large) {
  const bool quick = std::getenv("BENCH_QUICK") != nullptr;
  const bool fast_only = std::getenv("BENCH_FAST_ONLY") != nullptr;
  const bool with_b3sum = !quick && have("b3sum");
  const auto fastest = [](double& best, double took) {
    if (took > 0 && (best < 0 || took < best)) best = took;
  };
  const auto stat_walk = [](const Pair& pair) {
    return time_command({"find", pair.fixture->local_root().string(), "-type", "f", "-printf", "%s %T@\\n"});
  };
  const auto hash_walk = [](const Pair& pair) { return time_command(b3sum_command(pair.fixture->local_root())); };
  const auto hashed_listing = [](const Pair& pair) {
    return time_command(in_lister_env(lsjson_command(*pair.fixture, pair.hash_type)));
  };
  const auto both = [&](GrowthRounds::Reference& reference, const auto& measure) {
    fastest(reference.small, measure(small));
    fastest(reference.large, measure(large));
  };
  GrowthRounds out;
  for (int mode = 0; mode < (fast_only ? 1 : 2); ++mode) {
    set_detection(*small.fixture, mode == 0 ? "fast" : "safe");
    set_detection(*large.fixture, mode == 0 ? "fast" : "safe");
    const int rounds = mode == 1 && quick ? 1 : kGrowthRounds;
    for (int round = 0; round < rounds; ++round) {
      keep_fastest(out.steps[mode][0], plan_once(*small.fixture, small.count).steps);
      keep_fastest(out.steps[mode][1], plan_once(*large.fixture, large.count).steps);
      if (mode == 0) {
        both(out.find, stat_walk);
      } else if (!quick) {
        if (with_b3sum) both(out.b3sum, hash_walk);
        both(out.hashed, hashed_listing);
      }
    }
  }
  return out;
}

// Each step's growth from the first pair size to the last, in both modes,
// against the growth of the file count, and the references' beside it.
void print_step_growth(Pair& small, Pair& large) {
  if (!small.fixture || !large.fixture || large.count <= small.count) return;
  const double linear = static_cast<double>(large.count) / small.count;
  std::printf(
      "step growth from %d to %d files (fastest of %d re-plans of the two pairs taken in turn; linear is %.1fx):\n",
      small.count, large.count, kGrowthRounds, linear);
  const GrowthRounds rounds = run_growth_rounds(small, large);
  double largest = -1;
  std::string largest_step;
  for (int mode = 0; mode < 2; ++mode) {
    for (const auto& [step, before] : rounds.steps[mode][0]) {
      const auto after = rounds.steps[mode][1].find(step);
      if (after == rounds.steps[mode][1].end() || before <= 0) continue;
      const double growth = after->second / before;
      std::printf("  %s re-plan  %-32s %10.3f ms -> %10.3f ms  %6.2fx\n", mode == 0 ? "fast" : "safe", step.c_str(),
                  before * 1e3, after->second * 1e3, growth);
      if (growth > largest) {
        largest = growth;
        largest_step = std::string(mode == 0 ? "fast " : "safe ") + step;
      }
    }
  }
  for (const GrowthRounds::Reference& r : {rounds.find, rounds.b3sum, rounds.hashed}) {
    if (r.small <= 0 || r.large <= 0) continue;
    std::printf("  reference  %-32s %10.3f ms -> %10.3f ms  %6.2fx\n", r.what, r.small * 1e3, r.large * 1e3,
                r.large / r.small);
  }
  print_target(("no step grows faster than the files (largest: " + largest_step + ")").c_str(), largest, linear);
}

Pair bench(int count) {
  std::printf("pair of %d files:\n", count);
  // The child's job expiry as well: how long rclone keeps earlier listings
  // decides how much of its 150 MiB the next one finds free.
  Pair pair{
      count,
      std::make_unique<SyncFixture>(SyncFixtureOptions{.rclone_args = tolvaren::sidecar::job_expiry_arguments(),
                                                       .rclone_env = {{"GOMAXPROCS", "1"}, {"GOMEMLIMIT", "150MiB"}}}),
      {}};
  SyncFixture& f = *pair.fixture;
  const auto made = Clock::now();
  if (!make_trees(f, count)) {
    std::printf("  could not write the trees\n");
    pair.fixture.reset();
    return pair;
  }
  std::printf("  trees written in %.1f s\n", seconds_since(made));
  auto agreed = tolvaren::sidecar::best_common_hash(f.rc(), f.remote_fs(), f.local_root().string());
  const std::string hash_type = agreed && *agreed ? **agreed : "md5";
  pair.hash_type = hash_type;
  std::printf("  agreed hash type: %s\n", hash_type.c_str());

  tolvaren::testing::TempDir unison_home("tolvaren-bench-unison");
  const bool quick = std::getenv("BENCH_QUICK") != nullptr;
  const References ref = measure_references(f, hash_type, unison_home.path(), quick);
  print_reference("rclone lsjson -R", ref.lsjson);
  print_reference("rclone lsjson -R (child env)", ref.lsjson_child);
  print_reference("rclone lsjson -R (lister env, 2 threads)", ref.lsjson_lister);
  print_reference(("rclone lsjson -R --hash-type " + hash_type).c_str(), ref.hashed);
  print_reference(("rclone lsjson -R --hash-type " + hash_type + " (child env)").c_str(), ref.hashed_child);
  print_reference("b3sum over the tree", ref.b3sum);
  print_reference("unison, unchanged run", ref.unison);
  const double safe_reference = std::max(ref.hashed_child, ref.b3sum);

  if (!quick) {
    set_detection(f, "fast");
    print_run("first plan, fast", plan_best(f, count), ref.lsjson_child, "lsjson");
    set_detection(f, "safe");
    print_run("first plan, safe", plan_best(f, count), safe_reference, "hashed/b3sum");
  }

  const auto seeding = Clock::now();
  f.seed_baseline(false);
  std::printf("  baseline seeded in %.1f s\n", seconds_since(seeding));

  // The re-plans' targets compare them with references timed in turn with
  // them: the references above were taken minutes before, and the machine's
  // speed drifts by a third over such a while (a hashed listing of 100,000
  // files took 10.1 s there and 13.7 s in the rounds of the step growth of
  // the same run).
  set_detection(f, "fast");
  std::vector<InTurn> fast_references{{in_child_env(lsjson_command(f))}};
  if (ref.unison > 0) fast_references.push_back({unison_command(f, unison_home.path())});
  // Three in a row in either mode, each with its references after it (less
  // than rclone's job expiry): each finds the listings of the ones before
  // still in rclone's memory, as plans in quick succession do.
  const Run fast = plan_best(f, count, kRounds, &fast_references);
  const double lsjson_in_turn = fast_references[0].best;
  const double unison_in_turn = ref.unison > 0 ? fast_references[1].best : -1;
  print_run("re-plan, fast", fast, lsjson_in_turn, "lsjson");
  set_detection(f, "safe");
  const bool fast_only = std::getenv("BENCH_FAST_ONLY") != nullptr;
  std::vector<InTurn> safe_references{{in_child_env(lsjson_command(f, hash_type))}};
  if (ref.b3sum > 0) safe_references.push_back({b3sum_command(f.local_root())});
  const Run safe = fast_only ? Run{} : plan_best(f, count, quick ? 1 : kRounds, quick ? nullptr : &safe_references);
  const double hashed_in_turn = safe_references[0].best;
  const double b3sum_in_turn = ref.b3sum > 0 ? safe_references[1].best : -1;
  const double safe_in_turn = std::max(hashed_in_turn, b3sum_in_turn);
  if (!fast_only) print_run("re-plan, safe", safe, safe_in_turn, "hashed/b3sum");
  std::printf(
      "  references in turn with the re-plans: lsjson -R (child env) %.3f s, unison %.3f s, hashed lsjson "
      "(child env) %.3f s, b3sum %.3f s\n",
      lsjson_in_turn, unison_in_turn, hashed_in_turn, b3sum_in_turn);

  const auto ratio = [](const Run& run, double reference) {
    return run.seconds > 0 && reference > 0 ? run.seconds / reference : -1.0;
  };
  print_target("safe re-plan / max(hashed lsjson, b3sum) <= 1.5x", ratio(safe, safe_in_turn), 1.5);
  print_target("fast re-plan / lsjson -R (child env) <= 2x", ratio(fast, lsjson_in_turn), 2.0);
  // Set for 100,000 files; smaller pairs print the figure beside it.
  const bool large = count >= 100'000;
  print_target("fast re-plan / unison <= 1.0x", ratio(fast, unison_in_turn), 1.0, large);
  print_target("peak of our process, kB per file, safe re-plan", safe.kb_per_file, 0.5, large);
  print_target("peak of our process, kB per file, fast re-plan", fast.kb_per_file, 0.5, large);

  // A moved tree: every file a create and a delete that pair as a rename, so
  // that pairing shows its growth from 10,000 to 100,000 files (the
  // decisions phase among the timed steps).
  set_detection(f, "fast");
  if (rename_local_folders(f, count, "d", "moved-d")) {
    print_run("re-plan, every local folder renamed, fast", plan_once(f, count), ref.lsjson_child, "lsjson");
  }
  if (!rename_local_folders(f, count, "moved-d", "d")) {
    std::printf("  could not rename the folders back\n");
    pair.fixture.reset();
  }
  return pair;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // figures show as they come, also into a file
  const tolvaren::testing::TempDir log_folder("tolvaren-bench-log");
  tolvaren::bench::init_bench_log(log_folder.path());
  // The planner's timers run only with the perf log on; their lines are read
  // back for each step's growth.
  tolvaren::telemetry::set_level_filter("warn,perf=info");
  tolvaren::telemetry::set_debug_log_enabled(true);
  std::vector<int> counts;
  for (int i = 1; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
  if (counts.empty()) counts = {10'000, 100'000};
  try {
    std::vector<Pair> pairs;
    for (int count : counts) pairs.push_back(bench(count));
    if (pairs.size() >= 2) print_step_growth(pairs.front(), pairs.back());
  } catch (const std::exception& e) {
    std::printf("benchmark could not run: %s\n", e.what());
  }
  return 0;
}
