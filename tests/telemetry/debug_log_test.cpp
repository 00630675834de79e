/*
 * Checks the debug log file on disk: its mode, its size, rotation into debug.log.1 and truncation.
 * The tests set a file length directly instead of logging that much, call the rotate or truncate
 * function, and then log again to see where new records land.
 */
#include "telemetry/debug_log.h"

#include <sys/stat.h>

#include <fstream>

#include "telemetry/logger_fixture.h"

namespace tolvaren::telemetry {
namespace {

using tolvaren::testing::read_file;

// Growing a file this way fills it with zero bytes, so a size near the rotation limit needs no
// real records.
void fill(const std::filesystem::path& path, std::uint64_t bytes) { std::filesystem::resize_file(path, bytes); }

TEST(DebugLogBeforeInstall, TruncateDoesNothingAndSizeIsUnknown) {
  EXPECT_TRUE(truncate_debug_log().has_value());
  EXPECT_EQ(debug_log_size(), std::nullopt);
  EXPECT_EQ(debug_log_path(), std::nullopt);
  rotate_debug_log(0);  // must not crash
}

TEST_F(LoggerTest, FileIsPrivateToTheUser) {
  install();
  struct stat st {};
  ASSERT_EQ(::stat(log_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(debug_log_path(), log_file());
}

TEST_F(LoggerTest, RotationAtTheLimitOnlyAndTheNextRecordsGoToTheFreshFile) {
  install();
  set_debug_log_enabled(true);
  // One byte below the limit must leave the file alone; exactly the limit, 10485760 bytes, must
  // rotate it.
  fill(log_file(), kDebugLogRotateBytes - 1);
  rotate_debug_log(kDebugLogRotateBytes);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "debug.log.1"));
  EXPECT_EQ(debug_log_size(), kDebugLogRotateBytes - 1);

  fill(log_file(), kDebugLogRotateBytes);
  rotate_debug_log(kDebugLogRotateBytes);
  EXPECT_EQ(std::filesystem::file_size(dir_ / "debug.log.1"), kDebugLogRotateBytes);
  EXPECT_TRUE(capture_->contains("Rotated debug.log (10485760 bytes archived)"));
  const std::string fresh = read_file(log_file());
  EXPECT_NE(fresh.find("INFO  tolvaren_lib::telemetry] Rotated debug.log (10485760 bytes archived)"),
            std::string::npos);

  info("t", "next record");
  EXPECT_NE(read_file(log_file()).find("next record"), std::string::npos);
  // An unchanged archive size shows that the logger writes to the new file and no longer to the
  // renamed one.
  EXPECT_EQ(std::filesystem::file_size(dir_ / "debug.log.1"), kDebugLogRotateBytes);
}

TEST_F(LoggerTest, SecondRotationReplacesTheArchive) {
  install();
  fill(log_file(), 100);
  rotate_debug_log(100);
  fill(log_file(), 200);
  rotate_debug_log(100);
  // 200 and not 100: the archive of the first rotation is gone.
  EXPECT_EQ(std::filesystem::file_size(dir_ / "debug.log.1"), 200u);
}

TEST_F(LoggerTest, TruncateEmptiesAndLoggingContinues) {
  install();
  set_debug_log_enabled(true);
  info("t", "old record");
  ASSERT_TRUE(truncate_debug_log().has_value());
  EXPECT_EQ(debug_log_size(), 0u);
  info("t", "new record");
  const std::string file = read_file(log_file());
  EXPECT_EQ(file.find("old record"), std::string::npos);
  // If writing went on at the old offset, the file would begin with a gap of zero bytes instead of
  // the bracket that opens a record.
  EXPECT_EQ(file.rfind("[", 0), 0u) << "records continue at the start of the emptied file";
}

TEST_F(LoggerTest, TruncateReportsTheSystemError) {
  install();
  // A directory under the log's name makes opening it for writing fail whatever rights the user
  // has.
  std::filesystem::remove(log_file());
  std::filesystem::create_directory(log_file());
  auto result = truncate_debug_log();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Is a directory");
}

}  // namespace
}  // namespace tolvaren::telemetry
