// Hashing throughput next to b3sum: one 1 GiB page-cached file on one thread
// against `b3sum --num-threads 1`, and a tree of 10,000 files on the 4-thread
// pool against `b3sum` over the same files. Prints the figures and ratios
// (above 1 means faster than b3sum); never fails.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "sync_engine/planning/hasher.h"

namespace {

namespace fs = std::filesystem;
using namespace tolvaren::sync_engine;
using tolvaren::bench::Clock;
using tolvaren::bench::seconds_since;
using tolvaren::bench::time_command;

constexpr std::uint64_t kBigFile = 1ull << 30;
constexpr int kTreeFiles = 10'000;
// Each figure is the fastest of this many timed runs, which drops rounds slowed by other work on
// the machine.
constexpr int kRounds = 3;

// Fills the file from one shared 1 MiB pseudo-random block, built on the first call. The seed only
// moves the starting offset, so seeds equal modulo 4096, such as 1 and 4097, begin with the same
// bytes.
void write_file(const fs::path& path, std::uint64_t size, std::uint32_t seed) {
  static std::vector<char> block = [] {
    std::vector<char> b(1 << 20);
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (char& c : b) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      c = static_cast<char>(x);
    }
    return b;
  }();
  std::ofstream out(path, std::ios::binary);
  std::uint64_t left = size;
  std::size_t offset = seed % 4096;
  while (left > 0) {
    // The offset is below 4096 and so inside the block, which keeps n above zero and lets the loop
    // end. The 1 GiB file with seed 1 gets 1,048,575 bytes first, then 1,023 whole blocks, then 1
    // byte.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size() - offset));
    out.write(block.data() + offset, static_cast<std::streamsize>(n));
    left -= n;
    offset = 0;
  }
}

// `run` returns its own seconds, negative for a failure. One failed round makes the whole figure
// -1 and skips the rest, which `report` prints as failed and `ratio` as n/a.
template <class F>
double best_of(F&& run) {
  double best = 1e30;
  for (int i = 0; i < kRounds; ++i) {
    const double t = run();
    if (t < 0) return -1;
    best = std::min(best, t);
  }
  return best;
}

void report(const char* what, double bytes, double secs) {
  if (secs < 0) {
    std::printf("  %-34s failed\n", what);
  } else {
    // Decimal megabytes: 1 GiB in 0.5 s prints as 2147.5 MB/s.
    std::printf("  %-34s %8.3f s  %9.1f MB/s\n", what, secs, bytes / secs / 1e6);
  }
}

// Theirs over ours: 0.5 s against b3sum's 0.4 s prints 0.80x. `target` is only text printed after
// the figure; nothing is compared with it.
void ratio(const char* what, double ours, double theirs, const char* target) {
  if (ours <= 0 || theirs <= 0) {
    std::printf("  ratio %-28s n/a\n", what);
  } else {
    std::printf("  ratio %-28s %6.2fx%s\n", what, theirs / ours, target);
  }
}

}  // namespace

int main() {
  std::string tmpl = (fs::temp_directory_path() / "tolvaren-bench-hash-XXXXXX").string();
  // mkdtemp writes the final name over the X's in place, so `dir` may be taken from `tmpl` only
  // afterwards.
  if (!::mkdtemp(tmpl.data())) {
    std::printf("could not make a temporary folder\n");
    return 0;
  }
  const fs::path dir = tmpl;

  // One big file, page-cached by a first read.
  const fs::path big = dir / "big.bin";
  write_file(big, kBigFile, 1);
  (void)hash_file(big);
  const double ours_single = best_of([&] {
    const auto start = Clock::now();
    return hash_file(big) ? seconds_since(start) : -1.0;
  });
  const double b3_single = best_of([&] { return time_command({"b3sum", "--num-threads", "1", big.string()}); });
  std::printf("single file, 1 GiB, one thread:\n");
  report("hash_file", kBigFile, ours_single);
  report("b3sum --num-threads 1", kBigFile, b3_single);
  ratio("(b3sum time / ours)", ours_single, b3_single, "   target >= 0.90x");
  fs::remove(big);

  // A tree of 10,000 files from 1 KiB to 129 KiB in 100 folders.
  std::vector<fs::path> files;
  std::uint64_t tree_bytes = 0;
  for (int i = 0; i < kTreeFiles; ++i) {
    const fs::path folder = dir / "tree" / ("d" + std::to_string(i % 100));
    // The first 100 files cover every value of i % 100, so each folder exists before a later file
    // needs it.
    if (i < 100) fs::create_directories(folder);
    // 7919 is odd and the modulus a power of two, so no two files share a size: file 1 has 8,943
    // bytes, file 17 wraps round to 4,575.
    const std::uint64_t size = 1024 + (static_cast<std::uint64_t>(i) * 7919) % (128 * 1024);
    files.push_back(folder / ("f" + std::to_string(i) + ".bin"));
    write_file(files.back(), size, static_cast<std::uint32_t>(i));
    tree_bytes += size;
  }
  (void)hash_files_parallel(dir, files);
  const double ours_tree = best_of([&] {
    const auto start = Clock::now();
    return hash_files_parallel(dir, files) ? seconds_since(start) : -1.0;
  });
  // One command takes all the paths, with no thread count given, so b3sum picks its own.
  std::vector<std::string> command{"b3sum"};
  for (const auto& f : files) command.push_back(f.string());
  const double b3_tree = best_of([&] { return time_command(command); });
  std::printf("tree, %d files, %.1f MB:\n", kTreeFiles, static_cast<double>(tree_bytes) / 1e6);
  report("hash_files_parallel (4 threads)", static_cast<double>(tree_bytes), ours_tree);
  report("b3sum", static_cast<double>(tree_bytes), b3_tree);
  ratio("(b3sum time / ours)", ours_tree, b3_tree, "");

  std::error_code ec;
  // With the error code, a failed removal does not throw after the figures are printed.
  fs::remove_all(dir, ec);
  return 0;
}
