// The reader of rclone's error output, fed through a real pipe.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "sidecar/manager_internal.h"
#include "telemetry/logger.h"
#include "test_support/log_capture.h"

namespace tolvaren::sidecar {
namespace {

class StderrEcho : public ::testing::Test {
 protected:
  void TearDown() override { telemetry::set_debug_log_enabled(false); }

  // Writes `text` into a pipe read by the echo reader and waits for the
  // reader to end at the end of the stream.
  void feed(const std::string& text) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    std::thread reader(detail::echo_rclone_stderr, platform::UniqueFd(fds[0]));
    std::string_view rest = text;
    while (!rest.empty()) {
      const ssize_t n = ::write(fds[1], rest.data(), rest.size());
      ASSERT_GT(n, 0);
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fds[1]);
    reader.join();
  }

  testing::LogCapture logs_;
};

TEST_F(StderrEcho, LinesAreLoggedWithTheirPrefixAndBadBytesDoNotStopTheReader) {
  telemetry::set_debug_log_enabled(true);
  const std::string long_line(20000, 'x');
  feed("first\r\nbad \xff\xfe byte\nutf-8 \xc3\xa9\n\n" + long_line + "\nlast without a line end");
  EXPECT_EQ(logs_.messages("rclone_activity"),
            (std::vector<std::string>{"[rclone] first", "[rclone] bad \xef\xbf\xbd\xef\xbf\xbd byte",
                                      "[rclone] utf-8 \xc3\xa9", "[rclone] ", "[rclone] " + long_line,
                                      "[rclone] last without a line end"}));
  for (const auto& record : logs_.records()) EXPECT_EQ(record.level, telemetry::Level::Info);
}

TEST_F(StderrEcho, WithTheFlagOffEverythingIsReadAndNothingLogged) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i) + " \x80\n";  // far more than a pipe holds
  feed(text);
  EXPECT_TRUE(logs_.messages("rclone_activity").empty());
}

}  // namespace
}  // namespace tolvaren::sidecar
