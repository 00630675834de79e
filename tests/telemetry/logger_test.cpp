/*
 * Checks the logger from installation to output: record layout, the level filter, the debug log
 * flag and the masking of secret values. Tests install it through the fixture, log a few records,
 * and look at the capture, at the debug log file or at standard error redirected to a file. The
 * level filter decides whether a record is written, and the flag whether the debug log receives it
 * too.
 */
#include <fcntl.h>
#include <unistd.h>

#include <regex>

#include "telemetry/logger_fixture.h"

namespace tolvaren::telemetry {
namespace {

using tolvaren::testing::read_file;

TEST_F(LoggerTest, FirstRecordAnnouncesTheLoggerOnStandardErrorOnly) {
  install();
  auto records = capture_->records();
  // Installation itself logs this record, so tests that index into records() find their own from 1
  // on.
  ASSERT_EQ(records.size(), 1u);
  const std::regex layout(R"(^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z INFO  telemetry\] (.*)\n$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(records[0].text, m, layout)) << records[0].text;
  EXPECT_EQ(m[1].str(), "logger initialized with default level=info path=" + log_file().string() +
                            " file_logging_default=disabled");
  EXPECT_TRUE(std::filesystem::exists(log_file()));
  // The file is created at installation but stays empty, because file logging starts switched off.
  EXPECT_EQ(read_file(log_file()), "");
}

TEST_F(LoggerTest, RecordLayoutPadsTheLevelToFive) {
  // The default filter would drop the debug record and leave four instead of five.
  install("trace");
  info("tolvaren_lib::telemetry", "hello {}", 1);
  warn("x", "w");
  error("x", "e");
  debug("x", "d");
  auto records = capture_->records();
  ASSERT_EQ(records.size(), 5u);
  const std::regex info_form(R"(^\[[0-9T:.-]+Z INFO  tolvaren_lib::telemetry\] hello 1\n$)");
  EXPECT_TRUE(std::regex_match(records[1].text, info_form)) << records[1].text;
  EXPECT_NE(records[2].text.find("Z WARN  x] w\n"), std::string::npos);
  EXPECT_NE(records[3].text.find("Z ERROR x] e\n"), std::string::npos);
  EXPECT_NE(records[4].text.find("Z DEBUG x] d\n"), std::string::npos);
}

TEST_F(LoggerTest, ContinuationLinesAreIndentedByFour) {
  install();
  info("t", "first\nsecond\nthird");
  const std::string text = capture_->records().back().text;
  // Only a record's first line starts with a bracket, so the indent shows which lines belong to
  // the record above.
  EXPECT_TRUE(text.ends_with("] first\n    second\n    third\n")) << text;
}

// The flag counts at the moment of each record: turning it on doesn't bring back "before", and
// turning it off doesn't remove "during".
TEST_F(LoggerTest, DebugLogReceivesRecordsOnlyWhileTheFlagIsOn) {
  install();
  info("t", "before");
  set_debug_log_enabled(true);
  info("t", "during");
  set_debug_log_enabled(false);
  info("t", "after");
  const std::string file = read_file(log_file());
  EXPECT_EQ(file.find("before"), std::string::npos);
  EXPECT_NE(file.find("INFO  t] during\n"), std::string::npos);
  EXPECT_EQ(file.find("after"), std::string::npos);
}

TEST_F(LoggerTest, SecretsInAMessageReachNeitherTheTerminalNorTheDebugLog) {
  // Standard error into a file of the test's own for the length of the test.
  const std::filesystem::path terminal = dir_ / "stderr.txt";
  // Keeps the real standard error so that it can be put back at the end.
  const int saved = ::dup(STDERR_FILENO);
  const int file = ::open(terminal.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Checked before the redirect, so a failure here returns with standard error still in place.
  ASSERT_GE(file, 0);
  ::dup2(file, STDERR_FILENO);
  ::close(file);
  install();
  set_debug_log_enabled(true);
  // The message is a format string, so the doubled braces come out as single ones.
  info("rclone_rc", "RESP #3 operations/publiclink: {{\"url\":\"https://h.net/f?se=EXPIRY&sig=SIGNATURE\"}}");
  warn("t", "listing :sftp,host=h,user=me,pass=PASSWORD:backup failed");
  info("t", "sign in at http://127.0.0.1:53682/auth?state=STATE");
  set_debug_log_enabled(false);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);

  std::string observed;
  for (const auto& record : capture_->records()) observed += record.text;
  // The three places a record can reach: standard error, the debug log and the capture.
  const std::string written[] = {read_file(terminal), read_file(log_file()), observed};
  for (const std::string& text : written) {
    for (const char* secret : {"SIGNATURE", "PASSWORD", "STATE", "EXPIRY"}) {
      // The search is case-sensitive, so the parameter name "state" may remain while the value
      // "STATE" must not.
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
    }
  }
  // Only the values are replaced; the names and the text around them stay readable. In the sftp
  // line the value ends at the colon, so ":backup" survives.
  EXPECT_NE(written[1].find(R"(https://h.net/f?se=<redacted>&sig=<redacted>)"), std::string::npos) << written[1];
  EXPECT_NE(written[1].find("pass=<redacted>:backup failed"), std::string::npos) << written[1];
}

TEST_F(LoggerTest, DefaultFilterIsInfoAndDirectivesNarrowByTarget) {
  install();
  debug("t", "hidden");
  EXPECT_FALSE(capture_->contains("hidden"));
  // The bare level applies where no directive matches. A directive covers its target and the
  // children after "::", so the orchestrator target gets trace from its parent, while
  // rclone_rc_other only shares leading letters and falls back to warn.
  set_level_filter("warn,rclone_rc=debug,tolvaren_lib::sync_engine=trace");
  info("t", "quiet");
  debug("rclone_rc", "rc debug");
  trace("tolvaren_lib::sync_engine::orchestrator", "engine trace");
  info("rclone_rc_other", "not a child of rclone_rc");
  EXPECT_FALSE(capture_->contains("quiet"));
  EXPECT_TRUE(capture_->contains("rc debug"));
  EXPECT_TRUE(capture_->contains("engine trace"));
  EXPECT_FALSE(capture_->contains("not a child"));
}

TEST_F(LoggerTest, SecondInstallationChangesNothing) {
  install();
  tolvaren::testing::TempDir other;
  // The second folder must be ignored: records keep going to the first file and no debug.log
  // appears in the other.
  init_logger(other.path());
  set_debug_log_enabled(true);
  info("t", "still here");
  EXPECT_NE(read_file(log_file()).find("still here"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(other / "debug.log"));
}

TEST_F(LoggerTest, OnlyTheInstallingCallAnnouncesTheLogger) {
  install();
  init_logger(dir_.path());
  init_logger(dir_.path());
  EXPECT_EQ(capture_->count("logger initialized"), 1u);
}

// Uses no fixture, so no logger is installed; the record is dropped before it reaches the capture.
TEST(LoggerBeforeInstall, DropsRecords) {
  tolvaren::testing::LogCapture capture;
  info("t", "nobody hears this");
  EXPECT_TRUE(capture.records().empty());
}

}  // namespace
}  // namespace tolvaren::telemetry
