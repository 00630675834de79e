/*
 * Runs retry_transfer against scripted attempts and checks how often it tries, how long it waits
 * in between and which error it ends with. The attempt callback plays one script step per call,
 * and the wait callback only records what it is asked for, so the test never sleeps. A failed step
 * leads to a wait and another attempt, up to three attempts, unless a stop is requested.
 */
#include "sync_engine/applying/transfer_retry.h"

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
    std::vector<milliseconds> waits;
    std::optional<std::string> error;  // the run's error text; none: success
  };
  // Three failures give two waits, as nothing follows the last attempt. A stop passes its own
  // error through unchanged, while a stop request replaces the step's text with one that names the
  // path.
  const Case cases[] = {
      {"first succeeds", {"ok"}, 1, {}, std::nullopt},
      {"second succeeds", {"busy", "ok"}, 2, {milliseconds(2000)}, std::nullopt},
      {"three failures",
       {"one", "two", "three"},
       3,
       {milliseconds(2000), milliseconds(4000)},
       "rclone error: Delete failed after 3 retries: three"},
      {"a stop ends at once", {"busy", "stop"}, 2, {milliseconds(2000)}, "Config error: changed"},
      // The application quits while an attempt runs: no wait, no attempt after it.
      {"a stop request ends the retries",
       {"busy", "quitting"},
       2,
       {milliseconds(2000)},
       "rclone error: Delete interrupted by a stop request: cloud/a.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int attempts = 0;
    std::vector<milliseconds> waits;
    bool stop_requested = false;
    const ApplyWaits apply_waits{[](milliseconds) {}, [&](milliseconds wait) { waits.push_back(wait); },
                                 [&] { return stop_requested; }};
    auto result = retry_transfer("Delete", "cloud/a.txt", apply_waits, [&](int n) {
      EXPECT_EQ(n, ++attempts);
      // Attempts are numbered from 1. One attempt more than the script holds makes at() throw, so
      // it cannot go unnoticed.
      const std::string& step = c.script.at(static_cast<std::size_t>(n - 1));
      if (step == "ok") return AttemptOutcome::done();
      // This step goes on to return a plain failure, so only the flag can keep the 4000 ms wait
      // from following.
      if (step == "quitting") stop_requested = true;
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
