// What the command-line sync prints between polls, and which answers confirm.
#include <gtest/gtest.h>

#include "cli/cli_sync.h"

namespace tolvaren::cli {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

TEST(CliSyncProgress, ALineOnlyAtExactMultiplesOfFiveMebibytes) {
  const struct {
    std::uint64_t done, size;
    double speed;
    std::optional<std::string> line;
  } cases[] = {
      {5 * kMiB, 10 * kMiB, 2.5 * kMiB, "  Syncing docs/a.bin: 50% (2.50 MB/s)"},
      {5 * kMiB, 40 * kMiB, 1 * kMiB, "  Syncing docs/a.bin: 12.5% (1.00 MB/s)"},
      {5 * kMiB, 15 * kMiB, 0, "  Syncing docs/a.bin: 33.33333333333333% (0.00 MB/s)"},
      {10 * kMiB, 10 * kMiB, 123456789, "  Syncing docs/a.bin: 100% (117.74 MB/s)"},
      {5 * kMiB + 1, 10 * kMiB, kMiB, std::nullopt},
      {5 * kMiB - 1, 10 * kMiB, kMiB, std::nullopt},
      {0, 10 * kMiB, kMiB, std::nullopt},
      {5 * kMiB, 0, kMiB, std::nullopt},
      {1, 1, kMiB, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.done);
    EXPECT_EQ(sync_progress_line("docs/a.bin", c.done, c.size, c.speed), c.line);
  }
}

TEST(CliSyncProgress, OneYInEitherCaseConfirms) {
  for (const char* yes : {"y", "Y", "  y  ", "\ty\r"}) EXPECT_TRUE(confirms_sync(yes)) << yes;
  for (const char* no : {"", " ", "yes", "Yes", "n", "N", "yy", "y y", "ÿ"}) EXPECT_FALSE(confirms_sync(no)) << no;
}

}  // namespace
}  // namespace tolvaren::cli
