/*
 * Tests file hashing and the thread pool beside it. Digests are compared with a fixed value for
 * empty input and with the b3sum command for generated files of growing size, so b3sum must be on
 * the PATH. Error tests compare complete messages, including the path. The pool tests make work
 * items meet each other to show how many threads run at once, at what priority, and what happens
 * with exceptions and nested calls.
 */
#include "sync_engine/planning/hasher.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "sync_engine/planning/data_parallel_pool.h"
#include "test_support/temp_dir.h"

namespace tolvaren::sync_engine {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr const char* kEmptyDigest = "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262";

// Writes `size` bytes of a repeated, position-dependent pattern quickly.
void write_pattern_file(const fs::path& path, std::uint64_t size) {
  std::vector<char> block(1 << 20);
  // The i / 251 term keeps the bytes from repeating every 256: byte 0 is 0, while byte 256 is
  // (33536 + 1) & 0xFF = 1.
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
  std::ofstream out(path, std::ios::binary);
  std::uint64_t left = size;
  while (left > 0) {
    // The last write may be shorter than a block: 100,000,000 bytes are 95 full blocks and 385,280
    // bytes more. Size 0 skips the loop and leaves an empty file.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
    out.write(block.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
}

std::string b3sum_of(const fs::path& path) {
  const std::string command = "b3sum --no-names '" + path.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return "";
  char line[128] = {};
  // If b3sum cannot run, nothing arrives on the pipe and the result is "". That never equals a
  // 64-digit digest, so the comparison fails instead of passing unnoticed.
  std::string out = std::fgets(line, sizeof line, pipe) ? line : "";
  ::pclose(pipe);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST(Hasher, KnownAnswerOfEmptyInput) {
  EXPECT_EQ(blake3_hex(""), kEmptyDigest);
  TempDir dir;
  testing::write_file(dir / "empty", "");
  EXPECT_EQ(hash_file(dir / "empty"), kEmptyDigest);
}

TEST(Hasher, DigestsEqualB3sum) {
  TempDir dir;
  struct Case {
    const char* name;
    std::uint64_t size;
  } cases[] = {
      {"empty", 0},
      {"one-byte", 1},
      {"one-kib", 1024},
      {"just-over-a-chunk", 1025},
      {"just-over-a-buffer", kHashBufferSize + 1},
      {"hundred-mb", 100'000'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir / c.name;
    write_pattern_file(path, c.size);
    const auto digest = hash_file(path);
    ASSERT_TRUE(digest.has_value()) << digest.error().message();
    EXPECT_EQ(digest->size(), 64u);
    EXPECT_EQ(*digest, b3sum_of(path));
    fs::remove(path);
  }
}

TEST(Hasher, OpenAndReadFailuresNameThePath) {
  TempDir dir;
  const auto missing = hash_file(dir / "missing.bin");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), HashError::Kind::Io);
  EXPECT_EQ(missing.error().message(), "IO error on " + (dir / "missing.bin").string() + ": No such file or directory");
  // A folder opens but cannot be read.
  fs::create_directory(dir / "folder");
  const auto folder = hash_file(dir / "folder");
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().message(), "IO error on " + (dir / "folder").string() + ": Is a directory");
  EXPECT_EQ(HashError::walk("prefix not found").message(), "Walk error: prefix not found");
}

TEST(Hasher, ParallelKeysByRelativePathAndReportsFirstFailureInInputOrder) {
  TempDir dir;
  testing::write_file(dir / "a.txt", "alpha");
  // The backslash is an ordinary character in this file name, and the key has to keep it rather
  // than turn it into a separator.
  testing::write_file(dir / "sub/b\\c.txt", "beta");
  fs::create_directory(dir / "folder");

  const auto ok = hash_files_parallel(dir.path(), {dir / "a.txt", dir / "sub/b\\c.txt"});
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(*ok, (LocalHashMap{{"a.txt", blake3_hex("alpha")}, {"sub/b\\c.txt", blake3_hex("beta")}}));

  // Two inputs fail here. The folder comes before the missing file in the list, so its error must
  // be reported whichever of them finishes first.
  const auto failed = hash_files_parallel(dir.path(), {dir / "a.txt", dir / "folder", dir / "missing"});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "IO error on " + (dir / "folder").string() + ": Is a directory");

  // The file exists but does not lie below the given root, so no relative key can be formed for
  // it.
  const auto outside = hash_files_parallel(dir / "sub", {dir / "a.txt"});
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().message(), "Walk error: prefix not found");

  EXPECT_TRUE(hash_files_parallel(dir.path(), {})->empty());
}

TEST(DataParallelPool, FourThreadsAtBackgroundPriorityWhileTheCallerWaits) {
  DataParallelPool& pool = DataParallelPool::shared();
  EXPECT_EQ(pool.concurrency(), 4);
  // On Linux this reads the nice value of the calling thread, so the same call inside a work item
  // reports that of the pool thread.
  const int caller_nice = getpriority(PRIO_PROCESS, 0);

  std::mutex mutex;
  std::condition_variable all_in;
  int inside = 0;
  int most_at_once = 0;
  std::set<std::thread::id> threads;
  // Starts above the highest possible nice value, 19, so the first item always replaces it.
  std::atomic<int> lowest_nice{100};
  const auto caller = std::this_thread::get_id();
  pool.for_each_index(16, [&](std::size_t) {
    // The lock guards the counters and the set. wait_for releases it while waiting, which is what
    // lets other items enter.
    std::unique_lock lock(mutex);
    threads.insert(std::this_thread::get_id());
    lowest_nice = std::min(lowest_nice.load(), getpriority(PRIO_PROCESS, 0));
    // This maximum never falls again. Once a fourth item has entered, the wait condition stays
    // true even after inside drops to 3, so late wakers and the remaining twelve items pass
    // without waiting. With fewer threads, the timeout ends the wait and the check below fails.
    most_at_once = std::max(most_at_once, ++inside);
    // Four items meet here only if four threads run them at once.
    all_in.wait_for(lock, std::chrono::seconds(5), [&] { return inside >= 4 || most_at_once >= 4; });
    all_in.notify_all();
    --inside;
  });
  EXPECT_EQ(most_at_once, 4);
  EXPECT_EQ(threads.size(), 4u);
  EXPECT_EQ(threads.count(caller), 0u);
  EXPECT_GE(lowest_nice.load(), 10);
  EXPECT_EQ(getpriority(PRIO_PROCESS, 0), caller_nice);
}

TEST(DataParallelPool, RethrowsAfterAllItemsRanAndNestedCallsDoNotDeadlock) {
  std::atomic<int> ran{0};
  EXPECT_THROW(DataParallelPool::shared().for_each_index(8,
                                                         [&](std::size_t i) {
                                                           // Counted before the throw, so the failing item is
                                                           // included in the expected 8.
                                                           ++ran;
                                                           if (i == 3) throw std::runtime_error("boom");
                                                         }),
               std::runtime_error);
  EXPECT_EQ(ran.load(), 8);

  std::atomic<int> inner{0};
  // The outer items can occupy all four pool threads. If an inner call needed a free one to make
  // progress, this would hang; finishing gives 8 * 4 = 32.
  DataParallelPool::shared().for_each_index(
      8, [&](std::size_t) { DataParallelPool::shared().for_each_index(4, [&](std::size_t) { ++inner; }); });
  EXPECT_EQ(inner.load(), 32);
}

}  // namespace
}  // namespace tolvaren::sync_engine
