// The command-line sync (`tolvaren sync PAIR --auto-confirm`, the built
// executable run as a process) on a pair of 100,000 files of 100 B to 8 KB,
// local disk against the `alias` remote of a real `rclone rcd` that stands
// for the running application's (started as the application starts its
// child: one Go thread, 150 MiB, its job expiry), found through the link
// file in the command-line user's data folder. Figures, each beside its reference:
//   2 changed files, safe pair   <= the unchanged safe re-plan (the same
//                                   command with nothing changed) + 1 s
//   2 changed files, fast pair   <= 1.5x Unison's run on the same change (on
//                                   a copy of the tree of its own)
//   peak of the process during   <= 64 MB + 0.5 kB per file (wait4's
//   the first sync                  rusage; the idle size is the same
//                                   command on the empty pair)
// Times are the fastest of three rounds, each reference timed in turn with
// its figure; the tree is seeded once and each round changes two files more.
// Beside the safe rounds, the preview of each change alone (the command
// answered no) tells what planning costs from what applying does.
// Prints; never fails.
//
// Usage: bench_cli_sync [file count]   (default: 100000)
//        bench_cli_sync memory         (the first sync's peak alone)
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "bench_trees.h"
#include "db/sync_pairs.h"
#include "sidecar/ipc_info.h"
#include "sidecar/manager.h"
#include "test_support/sync_fixture.h"
#include "test_support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using tolvaren::bench::Clock;
using tolvaren::bench::kFilesPerFolder;
using tolvaren::bench::seconds_since;
using tolvaren::bench::time_command;
using tolvaren::testing::SyncFixture;
using tolvaren::testing::SyncFixtureOptions;

constexpr int kRounds = 3;
constexpr double kSafeAllowanceSeconds = 1.0;
constexpr double kFastLimitOverUnison = 1.5;
constexpr double kPeakBaseMb = 64.0;
constexpr double kPeakKbPerFile = 0.5;

const std::string kUpToDate = "Everything is up to date. No changes needed.\n";

// What the command prints when it planned exactly these operations: a round
// that planned more or fewer than its change would time something else.
std::string changes(int creates, int updates) {
  return "Changes detected:\n  + " + std::to_string(creates) + " to create\n  ~ " + std::to_string(updates) +
         " to update\n  - 0 to delete\n";
}
std::string applied(int creates, int updates) {
  return changes(creates, updates) + "Executing sync...\nSync completed successfully!\n";
}
std::string declined(int creates, int updates) {
  return changes(creates, updates) + "\nProceed with sync? [y/N]\nSync aborted by user.\n";
}

std::string rel_path(int i) {
  return "d" + std::to_string(i / kFilesPerFolder) + "/file-" + std::to_string(i) + ".txt";
}

// 100 B to 8 KB, spread over the tree so that neighbours differ in size.
std::string content_of(int i, int version) {
  const std::size_t size = 100 + (static_cast<std::size_t>(i) * 7919u) % (8192 - 100 + 1);
  std::string line = "file " + std::to_string(i) + " version " + std::to_string(version) + "\n";
  std::string out;
  out.reserve(size);
  while (out.size() < size) out += line;
  out.resize(size);
  return out;
}

// The local side only: the first sync uploads all of it.
bool make_local_tree(const SyncFixture& f, int count) {
  const timespec mtime{1'700'000'000, 0};
  for (int i = 0; i < count; ++i) {
    if (i % kFilesPerFolder == 0) fs::create_directories(f.local_root() / ("d" + std::to_string(i / kFilesPerFolder)));
    if (!tolvaren::bench::write_small(f.local_file(rel_path(i)), content_of(i, 0), mtime)) return false;
  }
  return true;
}

// Two files a round, in different folders, never the same twice.
void change_two(const fs::path& root, int count, int round) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  for (int k = 0; k < 2; ++k) {
    const int i = ((round * 2 + k) * 1237 + 17) % count;
    (void)tolvaren::bench::write_small(root / rel_path(i), content_of(i, round + 1), now);
  }
}

long status_kb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field + ":")) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return -1;
}

// The largest peak among the process's own children (a listing rclone it
// starts), sampled while it runs: wait4's peak is the larger of the
// process's and theirs, so this tells the two apart.
class ChildrenPeakSampler {
 public:
  explicit ChildrenPeakSampler(pid_t parent)
      : thread_([this, parent] {
          while (!done_.load()) {
            std::error_code error;
            for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(parent) + "/task", error)) {
              std::ifstream children(task.path() / "children");
              pid_t child = 0;
              while (children >> child) peak_kb_ = std::max(peak_kb_.load(), status_kb(child, "VmHWM"));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        }) {}
  ~ChildrenPeakSampler() { stop(); }
  long stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    return peak_kb_;
  }

 private:
  std::atomic<bool> done_{false};
  std::atomic<long> peak_kb_{-1};
  std::thread thread_;
};

struct CliRun {
  double seconds = -1;  // negative when it failed or printed something else
  long peak_kb = -1;    // wait4's: the process or its largest waited-for child
  long children_peak_kb = -1;
  std::string out;
};

// A command-line user of the fixture's store, as a user's shell runs the
// program: a home and data folder of its own, the system bus pointed nowhere
// so that a sync's keep-awake hold never reaches the machine's logind.
class CliUser {
 public:
  explicit CliUser(SyncFixture& f) : fixture_(f) {
    fs::create_directories(home_);
    fs::create_directories(data_home_);
    fs::create_symlink(f.store().folder(), data_folder());
    const tolvaren::sidecar::IpcInfo link{.port = f.rclone().port(),
                                          .user = f.rclone().user(),
                                          .pass = f.rclone().password(),
                                          .pid = static_cast<std::uint32_t>(::getpid())};
    if (!tolvaren::sidecar::write_ipc_info(data_folder() / tolvaren::sidecar::kIpcFileName, link)) {
      throw std::runtime_error("cannot write the link file");
    }
  }

  // `tolvaren sync PAIR --auto-confirm`; its time counts only when it ends
  // well, `expected` in what it printed.
  CliRun sync(const std::string& expected) const { return run({"--auto-confirm"}, "/dev/null", expected, 0); }

  // The plan alone: the same command answered no at its question.
  CliRun preview(const std::string& expected) const {
    const fs::path answer = dir_ / "answer.txt";
    std::ofstream(answer) << "n\n";
    return run({}, answer, expected, 1);  // a declined sync fails, for scripts
  }

  fs::path data_folder() const { return data_home_ / "com.tolvaren.client"; }

 private:
  CliRun run(const std::vector<std::string>& options, const fs::path& input, const std::string& expected,
             int expected_status) const {
    std::vector<std::string> args{TOLVAREN_EXECUTABLE, "sync", fixture_.pair_id()};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    const std::map<std::string, std::string> overrides{
        {"HOME", home_.string()},
        {"XDG_DATA_HOME", data_home_.string()},
        {"XDG_CONFIG_HOME", (home_ / ".config").string()},
        {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/tolvaren-bench-bus"}};
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry(*e);
      if (!overrides.contains(entry.substr(0, entry.find('=')))) env_text.push_back(entry);
    }
    for (const auto& [key, value] : overrides) env_text.push_back(key + "=" + value);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    const fs::path output = dir_ / "output.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    CliRun run;
    const auto start = Clock::now();
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return run;
    ChildrenPeakSampler children(pid);
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    const double took = seconds_since(start);
    run.children_peak_kb = children.stop();
    run.peak_kb = usage.ru_maxrss;
    std::ifstream in(output);
    run.out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    const bool ok =
        WIFEXITED(status) && WEXITSTATUS(status) == expected_status && run.out.find(expected) != std::string::npos;
    if (ok) {
      run.seconds = took;
    } else {
      std::printf("  tolvaren sync did not print what was expected:\n%s\n", run.out.c_str());
    }
    return run;
  }

  SyncFixture& fixture_;
  tolvaren::testing::TempDir dir_{"tolvaren-bench-cli"};
  fs::path home_ = dir_ / "home";
  fs::path data_home_ = dir_ / "data";
};

// rclone's local backend drops each file it reads for a hash from the page
// cache, so a hashed listing of the alias remote reads the tree from disk,
// except while the first sync's writes are still dirty: the two re-plans
// after it found the tree in memory and ran seconds faster than any later
// one, the reference of the first round among them. Every timed safe
// command starts from what any hashed listing leaves behind.
void leave_remote_tree_on_disk(const SyncFixture& f) {
  ::sync();  // a dirty page stays in the cache whatever it is advised
  std::error_code error;
  for (const auto& entry : fs::recursive_directory_iterator(f.remote_root(), error)) {
    if (!entry.is_regular_file(error)) continue;
    const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}

void set_detection(SyncFixture& f, const char* mode) {
  tolvaren::db::SyncPairUpdate u;
  u.change_detection = mode;
  f.update_pair(u);
}

// The times of one figure over the rounds; a failed round is NaN.
struct Rounds {
  std::vector<double> seconds;

  // A negative time is a round that failed.
  void add(double took) { seconds.push_back(took < 0 ? std::nan("") : took); }
  double fastest() const {
    double best = -1;
    for (double s : seconds) {
      if (!std::isnan(s) && (best < 0 || s < best)) best = s;
    }
    return best;
  }
  // Round by round.
  Rounds minus(const Rounds& other) const {
    Rounds out;
    for (std::size_t i = 0; i < seconds.size() && i < other.seconds.size(); ++i) {
      out.seconds.push_back(seconds[i] - other.seconds[i]);
    }
    return out;
  }
  // "12.31/14.02/13.10 s": the spread a reader needs beside the fastest.
  std::string text() const {
    std::string out;
    for (double s : seconds) {
      char buffer[32];
      std::snprintf(buffer, sizeof buffer, "%.2f", s);
      out += (out.empty() ? "" : "/") + (std::isnan(s) ? std::string("failed") : std::string(buffer));
    }
    return out + " s";
  }
};

// Unison's run over two copies of the local tree, its archive in `home`.
std::vector<std::string> unison_command(const fs::path& a, const fs::path& b, const fs::path& home) {
  return {"env", "UNISON=" + home.string(), "unison", a.string(), b.string(), "-batch", "-silent", "-times"};
}

void print_row(const char* what, const std::string& figure, const std::string& target, const std::string& reference,
               const char* verdict) {
  std::printf("  %-34s %-12s %-16s %-40s %s\n", what, figure.c_str(), target.c_str(), reference.c_str(), verdict);
}

std::string seconds_text(double s) {
  if (s < 0) return "failed";
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.2f s", s);
  return buffer;
}

std::string mb_text(double mb) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.1f MB", mb);
  return buffer;
}

const char* verdict(double value, double limit) {
  return value < 0 || limit < 0 ? "not measured" : value <= limit ? "met" : "MISSED";
}

int run(int count, bool memory_only) {
  std::printf("command-line sync, pair of %d files of 100 B-8 KB (fastest of %d rounds):\n", count, kRounds);
  // The application's child: its job expiry, its memory-mapped buffers and
  // its Go runtime limits.
  std::vector<std::string> rclone_args = tolvaren::sidecar::job_expiry_arguments();
  rclone_args.push_back("--use-mmap");
  SyncFixture f(
      SyncFixtureOptions{.rclone_args = rclone_args,
                         .rclone_env = {{"GOGC", "100"},
                                        {"GOMEMLIMIT", "150MiB"},
                                        {"GODEBUG", "asyncpreemptoff=1"},
                                        {"GOMAXPROCS", std::to_string(tolvaren::sidecar::kServerGoThreads)}}});
  CliUser cli(f);

  // The idle size: the same command on the pair while it is empty.
  const CliRun idle = cli.sync(kUpToDate);
  const double idle_mb = static_cast<double>(idle.peak_kb) / 1024.0;

  const auto seeding = Clock::now();
  if (!make_local_tree(f, count)) {
    std::printf("  could not write the tree\n");
    return 0;
  }
  std::printf("  tree written in %.1f s\n", seconds_since(seeding));

  const CliRun first = cli.sync(applied(count, 0));
  const double first_mb = static_cast<double>(first.peak_kb) / 1024.0;
  const double kb_per_file_above_idle = static_cast<double>(first.peak_kb - idle.peak_kb) / count;
  const double peak_limit_mb = kPeakBaseMb + kPeakKbPerFile * count / 1024.0;
  if (first.seconds < 0) return 0;
  if (memory_only) {
    std::printf(
        "  idle size of the process (the empty pair): %.1f MB; first sync %.2f s; peak %.1f MB (%+.2f kB/file), "
        "target <= %.1f MB: %s\n",
        idle_mb, first.seconds, first_mb, kb_per_file_above_idle, peak_limit_mb, verdict(first_mb, peak_limit_mb));
    return 0;
  }

  // Safe: an unchanged re-plan, then two changed files, round by round. The
  // first re-plan after the first sync is left out of the rounds: it has
  // been seconds slower than the ones after it, which would flatter the
  // changed syncs beside it.
  leave_remote_tree_on_disk(f);
  const double first_replan = cli.sync(kUpToDate).seconds;
  // The preview of the change beside it tells planning from applying.
  Rounds unchanged_safe_rounds, changed_safe_rounds, preview_safe_rounds;
  for (int round = 0; round < kRounds; ++round) {
    leave_remote_tree_on_disk(f);
    unchanged_safe_rounds.add(cli.sync(kUpToDate).seconds);
    change_two(f.local_root(), count, round);
    leave_remote_tree_on_disk(f);
    preview_safe_rounds.add(cli.preview(declined(0, 2)).seconds);
    leave_remote_tree_on_disk(f);
    changed_safe_rounds.add(cli.sync(applied(0, 2)).seconds);
  }

  // Fast: Unison gets two copies of the same tree of its own, recorded in its
  // archive by a first run; each round changes two files in each tree.
  set_detection(f, "fast");
  Rounds unchanged_fast_rounds;
  unchanged_fast_rounds.add(cli.sync(kUpToDate).seconds);
  const fs::path unison_a = f.work_dir() / "unison-a";
  const fs::path unison_b = f.work_dir() / "unison-b";
  const tolvaren::testing::TempDir unison_home("tolvaren-bench-unison");
  const bool have_unison = std::system("command -v unison >/dev/null 2>&1") == 0 &&
                           time_command({"cp", "-a", f.local_root().string(), unison_a.string()}) >= 0 &&
                           time_command({"cp", "-a", f.local_root().string(), unison_b.string()}) >= 0 &&
                           time_command(unison_command(unison_a, unison_b, unison_home.path())) >= 0;
  Rounds changed_fast_rounds, unison_rounds;
  for (int round = kRounds; round < 2 * kRounds; ++round) {
    change_two(f.local_root(), count, round);
    changed_fast_rounds.add(cli.sync(applied(0, 2)).seconds);
    if (have_unison) {
      change_two(unison_a, count, round);
      unison_rounds.add(time_command(unison_command(unison_a, unison_b, unison_home.path())));
    }
  }
  unchanged_fast_rounds.add(cli.sync(kUpToDate).seconds);
  const double unchanged_safe = unchanged_safe_rounds.fastest();
  const double changed_safe = changed_safe_rounds.fastest();
  const double changed_fast = changed_fast_rounds.fastest();
  const double unison = unison_rounds.fastest();

  std::printf(
      "  idle size of the process (the empty pair): %.1f MB; first sync %.2f s; first safe re-plan after it %.2f s\n",
      idle_mb, first.seconds, first_replan);
  std::printf("  rounds: safe unchanged %s, changed %s; fast unchanged %s, changed %s; unison %s\n",
              unchanged_safe_rounds.text().c_str(), changed_safe_rounds.text().c_str(),
              unchanged_fast_rounds.text().c_str(), changed_fast_rounds.text().c_str(),
              have_unison ? unison_rounds.text().c_str() : "not installed");
  // A figure and its reference taken seconds apart drift less than their
  // fastest rounds, which may come from different minutes.
  std::printf("  each round, safe changed minus unchanged: %s; its preview alone (answered no) %s\n",
              changed_safe_rounds.minus(unchanged_safe_rounds).text().c_str(), preview_safe_rounds.text().c_str());
  std::printf(
      "  peak of its own children during the first sync: %s\n",
      first.children_peak_kb > 0 ? mb_text(static_cast<double>(first.children_peak_kb) / 1024).c_str() : "none ran");
  print_row("what", "figure", "target", "reference", "");
  const double safe_limit = unchanged_safe > 0 ? unchanged_safe + kSafeAllowanceSeconds : -1;
  print_row("2 changed files, safe", seconds_text(changed_safe), "<= " + seconds_text(safe_limit),
            "unchanged safe re-plan " + seconds_text(unchanged_safe) + " + 1 s", verdict(changed_safe, safe_limit));
  const double fast_limit = unison > 0 ? unison * kFastLimitOverUnison : -1;
  char ratio[64] = "";
  if (changed_fast > 0 && unison > 0) std::snprintf(ratio, sizeof ratio, " (%.2fx)", changed_fast / unison);
  print_row("2 changed files, fast", seconds_text(changed_fast), "<= " + seconds_text(fast_limit),
            "unison " + (have_unison ? seconds_text(unison) : std::string("not installed")) + ratio,
            verdict(changed_fast, fast_limit));
  char per_file[64];
  std::snprintf(per_file, sizeof per_file, "%+.2f kB/file above %.1f MB idle", kb_per_file_above_idle, idle_mb);
  print_row("peak of the process, first sync", mb_text(first_mb), "<= " + mb_text(peak_limit_mb), per_file,
            verdict(first_mb, peak_limit_mb));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // figures show as they come, also into a file
  const tolvaren::testing::TempDir log_folder("tolvaren-bench-log");
  tolvaren::bench::init_bench_log(log_folder.path());
  const bool memory_only = argc > 1 && std::string(argv[1]) == "memory";
  const int count = argc > 1 && !memory_only ? std::atoi(argv[1]) : 100'000;
  try {
    return run(count, memory_only);
  } catch (const std::exception& e) {
    std::printf("benchmark could not run: %s\n", e.what());
  }
  return 0;
}
