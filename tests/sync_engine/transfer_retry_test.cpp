/*
 * Drives retry_transfer with scripted attempts and a wait callback that only records the requested
 * time, so the retries run without sleeping. Each row then checks the number of attempts, the
 * waits between them and the final result.
 */
#include "sync_engine/transfer_retry.h"

#include <gtest/gtest.h>

#include <vector>

namespace tolvaren::sync_engine {
namespace {

using std::chrono::milliseconds;

// Each case scripts the attempts: "ok", "stop" or a failure text.
TEST(RetryTransfer, AttemptsWaitsAndTheFinalText) {
  struct Case {
    const char* name;
    std::vector<std::string> script;
    int attempts;
    // One entry fewer than the attempts: three failures wait 2000 and 4000 ms, and nothing is
    // waited for after the last.
    std::vector<milliseconds> waits;
    std::optional<std::string> error;  // the run's error text; none: success
  };
  const Case cases[] = {
      {"first succeeds", {"ok"}, 1, {}, std::nullopt},
      {"second succeeds", {"busy", "ok"}, 2, {milliseconds(2000)}, std::nullopt},
      {"three failures",
       {"one", "two", "three"},
       3,
       {milliseconds(2000), milliseconds(4000)},
       "rclone error: Delete failed after 3 retries: three"},
      {"a stop ends at once", {"busy", "stop"}, 2, {milliseconds(2000)}, "Config error: changed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int attempts = 0;
    std::vector<milliseconds> waits;
    auto result = retry_transfer(
        "Delete", "cloud/a.txt", [&](milliseconds wait) { waits.push_back(wait); },
        [&](int n) {
          // Attempt numbers start at 1 and rise by one; the increment counts the call and checks
          // its number together.
          EXPECT_EQ(n, ++attempts);
          // An attempt beyond the script makes at() throw, which fails the test.
          const std::string& step = c.script.at(static_cast<std::size_t>(n - 1));
          if (step == "ok") return AttemptOutcome::done();
          if (step == "stop") return AttemptOutcome::stop(SyncError::config("changed"));
          return AttemptOutcome::failed(step);
        });
    EXPECT_EQ(attempts, c.attempts);
    EXPECT_EQ(waits, c.waits);
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), *c.error);
    } else {
      EXPECT_TRUE(result);
    }
  }
}

}  // namespace
}  // namespace tolvaren::sync_engine
