// What the command-line sync prints between polls, and which answers confirm.
#include <gtest/gtest.h>

#include "cli/cli_sync.h"

namespace tolvaren::cli {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

TEST(CliSyncProgress, ALineAtEachFurtherStepOfFiveMebibytesOfAFile) {
  const struct {
    const char* path;
    std::uint64_t done, size;
    double speed;
    std::optional<std::string> line;
  } polls[] = {
      {"big.bin", 3 * kMiB, 300 * kMiB, kMiB, std::nullopt},
      {"big.bin", 5 * kMiB, 300 * kMiB, 2.5 * kMiB, "  Syncing big.bin: 1.6666666666666667% (2.50 MB/s)"},
      {"big.bin", 5 * kMiB + 1, 300 * kMiB, kMiB, std::nullopt},
      {"big.bin", 9 * kMiB, 300 * kMiB, kMiB, std::nullopt},
      {"big.bin", 12 * kMiB, 300 * kMiB, kMiB, "  Syncing big.bin: 4% (1.00 MB/s)"},
      // Polls that skip steps print the step reached, once.
      {"big.bin", 31 * kMiB, 300 * kMiB, 0, "  Syncing big.bin: 10.333333333333334% (0.00 MB/s)"},
      // Another file counts its own steps.
      {"docs/other.bin", 5 * kMiB, 15 * kMiB, 0, "  Syncing docs/other.bin: 33.33333333333333% (0.00 MB/s)"},
      {"big.bin", 300 * kMiB, 300 * kMiB, 123456789, "  Syncing big.bin: 100% (117.74 MB/s)"},
      // The finished state, polled again and again, prints once.
      {"big.bin", 300 * kMiB, 300 * kMiB, 123456789, std::nullopt},
      {"big.bin", 300 * kMiB, 300 * kMiB, 0, std::nullopt},
      {"small.txt", 1, 1, kMiB, std::nullopt},
      {"empty.bin", 5 * kMiB, 0, kMiB, std::nullopt},
      {"none", 0, 10 * kMiB, kMiB, std::nullopt},
  };
  SyncProgress progress;
  for (const auto& poll : polls) {
    SCOPED_TRACE(std::string(poll.path) + " " + std::to_string(poll.done));
    EXPECT_EQ(progress.line_for(poll.path, poll.done, poll.size, poll.speed), poll.line);
  }
}

TEST(CliSyncProgress, OneYInEitherCaseConfirms) {
  for (const char* yes : {"y", "Y", "  y  ", "\ty\r"}) EXPECT_TRUE(confirms_sync(yes)) << yes;
  for (const char* no : {"", " ", "yes", "Yes", "n", "N", "yy", "y y", "ÿ"}) EXPECT_FALSE(confirms_sync(no)) << no;
}

}  // namespace
}  // namespace tolvaren::cli
