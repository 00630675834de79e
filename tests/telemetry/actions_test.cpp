/*
 * Checks the text of durations, action lines and perf lines. The fixture tests install the logger,
 * write through the action helpers or a PerfTimer, and read the captured messages back by target.
 * Action lines depend on the level filter, while perf lines also need the debug log flag.
 */
#include "telemetry/actions.h"

#include <thread>

#include "telemetry/logger_fixture.h"

namespace tolvaren::telemetry {
namespace {

// Trailing zeros are dropped, so 1'020'000 ns gives "1.02ms", and seconds are the largest unit, so
// 61 s stays "61s".
TEST(DurationText, ShowsTheLargestUnitExactly) {
  using std::chrono::nanoseconds;
  struct Case {
    std::int64_t ns;
    const char* text;
  } cases[] = {
      {2'000'000'000, "2s"},   {1'500'000'000, "1.5s"},
      {250'000'000, "250ms"},  {12'345, "12.345µs"},
      {900, "900ns"},          {0, "0ns"},
      {1'000, "1µs"},          {1'000'000'001, "1.000000001s"},
      {61'000'000'000, "61s"}, {1'020'000, "1.02ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_duration(nanoseconds{c.ns}), c.text);
  }
}

TEST_F(LoggerTest, ActionLinesWithSortedContext) {
  install();
  Json context;
  // Inserted before batchId on purpose: the expected line has batchId first, which shows the
  // sorting.
  context["pairId"] = "p1";
  context["batchId"] = "b1";
  log_action_start("sync_start", context);
  log_action_success("sync_start", context);
  log_action_error("sync_start", "boom", Json::object());
  const auto lines = capture_->messages("action");
  ASSERT_EQ(lines.size(), 2u);  // the start line is debug, below the default filter
  EXPECT_EQ(lines[0], R"(success action=sync_start context={"batchId":"b1","pairId":"p1"})");
  EXPECT_EQ(lines[1], "error action=sync_start error=boom context={}");
  // Record 0 is the logger's own announcement and record 1 the success line, so the error is at
  // index 2.
  EXPECT_EQ(capture_->records()[2].level, Level::Error);
}

TEST_F(LoggerTest, StartLineAppearsAtDebug) {
  install("debug");
  log_action_start("preview", Json::object());
  EXPECT_EQ(capture_->messages("action"), std::vector<std::string>{"start action=preview context={}"});
}

TEST_F(LoggerTest, PerfLinesOnlyWhileTheDebugLogIsOn) {
  install();
  {
    // The flag is off at creation and on at the end of the scope; such a timer must stay silent.
    PerfTimer off("created_off");
    set_debug_log_enabled(true);
  }
  EXPECT_TRUE(capture_->messages("perf").empty());
  {
    PerfTimer on("step");
    // At least 2 ms must pass, or the duration could be printed in a smaller unit and miss the
    // "ms" ending.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  log_perf_event("execute_batch_start", "batch_id=b, ops=3");
  {
    PerfTimer relabelled("execute_batch");
    // finish writes the line under the new label, and the destructor must not add another; the
    // count of three below would show it.
    relabelled.finish("execute_batch (failed)");
  }
  const auto lines = capture_->messages("perf");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].starts_with("step duration: ")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with("ms")) << lines[0];
  EXPECT_EQ(lines[1], "execute_batch_start: batch_id=b, ops=3");
  EXPECT_TRUE(lines[2].starts_with("execute_batch (failed) duration: ")) << lines[2];
}

TEST_F(LoggerTest, TimerStartedOnButEndedOffWritesNothing) {
  install();
  set_debug_log_enabled(true);
  {
    PerfTimer t("step");
    set_debug_log_enabled(false);
  }
  EXPECT_TRUE(capture_->messages("perf").empty());
}

}  // namespace
}  // namespace tolvaren::telemetry
