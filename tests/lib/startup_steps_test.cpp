/*
 * Runs two start-up steps that read stored settings, the rclone memory limit and the paused state,
 * against a fresh database for each case. Each case stores its settings first, then starts the log
 * capture, then calls the step and compares both its result and its log lines. That order keeps
 * lines logged during preparation out of the count.
 */
#include "lib/startup_steps.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/app_context.h"
#include "db/settings.h"
#include "test_support/db_fixture.h"
#include "test_support/log_capture.h"

namespace tolvaren::lib {
namespace {

struct MemoryLimitCase {
  std::optional<std::string> primary;   // rcloneMemoryLimitMB
  std::optional<std::string> fallback;  // rcloneMemoryLimitMb
  std::uint64_t limit;
  std::string warning;  // the one warning expected, or empty for none
};

TEST(StartupMemoryLimit, ReadsTheFirstKeyThenTheSecondWithWarningsForTheSecondOnly) {
  const std::string invalid = "Invalid numeric setting 'rcloneMemoryLimitMb'=";
  // An unusable first value falls through silently, while an unusable second one warns and gives
  // 512. A leading plus is accepted ("+700" gives 700) but a leading space is not (" 7" gives
  // 512), and 0 is kept as a value rather than replaced by the default. 18446744073709551615 is
  // the largest unsigned 64-bit number and passes; one more overflows.
  const MemoryLimitCase cases[] = {
      {.primary = "+700", .fallback = "abc", .limit = 700, .warning = ""},
      {.primary = "0", .fallback = std::nullopt, .limit = 0, .warning = ""},
      {.primary = "-5", .fallback = std::nullopt, .limit = 512, .warning = ""},
      {.primary = "", .fallback = "300", .limit = 300, .warning = ""},
      {.primary = "abc", .fallback = "+42", .limit = 42, .warning = ""},
      {.primary = "-5",
       .fallback = "abc",
       .limit = 512,
       .warning = invalid + "'abc' (invalid digit found in string); using default 512"},
      {.primary = std::nullopt,
       .fallback = "",
       .limit = 512,
       .warning = invalid + "'' (cannot parse integer from empty string); using default 512"},
      {.primary = "18446744073709551616",
       .fallback = "18446744073709551616",
       .limit = 512,
       .warning = invalid + "'18446744073709551616' (number too large to fit in target type); using default 512"},
      {.primary = std::nullopt,
       .fallback = "+",
       .limit = 512,
       .warning = invalid + "'+' (invalid digit found in string); using default 512"},
      {.primary = std::nullopt,
       .fallback = " 7",
       .limit = 512,
       .warning = invalid + "' 7' (invalid digit found in string); using default 512"},
      {.primary = "18446744073709551615", .fallback = std::nullopt, .limit = 18446744073709551615ull, .warning = ""},
      {.primary = std::nullopt, .fallback = std::nullopt, .limit = 512, .warning = ""},
  };
  for (const MemoryLimitCase& row : cases) {
    SCOPED_TRACE(row.primary.value_or("<none>") + " / " + row.fallback.value_or("<none>"));
    testing::TestDb t;
    // No value here means no row at all, which differs from an empty string: an empty second value
    // warns, a missing one does not.
    if (row.primary) {
      ASSERT_TRUE(db::set_setting(t.db(), "rcloneMemoryLimitMB", *row.primary));
    }
    if (row.fallback) {
      ASSERT_TRUE(db::set_setting(t.db(), "rcloneMemoryLimitMb", *row.fallback));
    }
    testing::LogCapture log;
    EXPECT_EQ(read_rclone_memory_limit_mb(t.db()), row.limit);
    const auto lines = log.messages("tolvaren_lib");
    if (row.warning.empty()) {
      // The streamed message is evaluated only when the check fails, so front() is not called on
      // an empty list.
      EXPECT_TRUE(lines.empty()) << lines.front();
    } else {
      // Has to end the test on failure, since front() below needs a line.
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines.front(), row.warning);
    }
  }
}

TEST(StartupPause, OnlyTheExactLowerCaseTextRestoresThePauseWithOneLogLine) {
  const std::string line = "Restored persisted paused state: sync is paused";
  for (const auto& [stored, paused] : std::vector<std::pair<std::optional<std::string>, bool>>{
           {"true", true}, {"TRUE", false}, {"True", false}, {"false", false}, {" true", false}, {std::nullopt, false}}) {
    SCOPED_TRACE(stored.value_or("<none>"));
    testing::TestDb t;
    if (stored) {
      ASSERT_TRUE(db::set_setting(t.db(), "syncGlobalPaused", *stored));
    }
    app::AppContext context;
    auto orchestrator = context.make_shared_orchestrator(t.pool(), nullptr, t.folder() / "trash", nullptr);
    runtime::TaskRuntime tasks;
    testing::LogCapture log;

    EXPECT_EQ(restore_stored_pause(t.db(), orchestrator, tasks), paused);
    // The returned flag and the orchestrator's own state must agree, so a step that only reported
    // the pause would fail here.
    EXPECT_EQ(orchestrator->read()->is_paused(), paused);
    EXPECT_EQ(log.count(line), paused ? 1u : 0u);
  }
}

}  // namespace
}  // namespace tolvaren::lib
