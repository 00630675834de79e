/*
 * Writes batches of sync operations straight into a test database, runs the startup recovery over
 * them and compares what it leaves behind. The fixture supplies an account and a pair for the
 * operations to belong to, and a log capture for the lines recovery writes. Each test first adds
 * operations in chosen states and ages, then calls recover(), then reads statuses, error messages
 * and log lines. No rclone or watchdog thread is involved, as recovery gets a context with nothing
 * but the database set.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "common/time.h"
#include "db/sync_operations.h"
#include "test_support/db_fixture.h"
#include "test_support/log_capture.h"
#include "watchdog/monitor.h"

namespace tolvaren::watchdog {
namespace {

using namespace std::chrono_literals;

class RecoveryTest : public ::testing::Test {
 protected:
  RecoveryTest() {
    const auto account = store_.add_account();
    pair_id_ = store_.add_pair(account.id, (store_.folder() / "local").string(), "Sync").id;
  }

  // Inserts one operation of `batch` with `status`, planned `age` ago.
  std::string add(const std::string& batch, const std::string& status, std::chrono::seconds age = 60s,
                  std::optional<std::string> created_at = std::nullopt) {
    // The counter runs across all batches of a test, so names differ everywhere: f1, f2 and so on.
    const std::string name = "f" + std::to_string(++count_);
    auto op = testing::sample_operation(batch, pair_id_, "create", "to_remote", name, name);
    op.status = status;
    // The counter's milliseconds keep the insertion order in the times. The half second steadies
    // the logged age: operation 4 with an age of 1800 s is dated 1800.496 s back, so in whole
    // seconds it stays 1800 for another half second.
    op.created_at = created_at.value_or(format_rfc3339(now() - age - 500ms + std::chrono::milliseconds(count_)));
    // Thrown because gtest's ASSERT macros work only in functions returning void; the exception
    // fails the test.
    if (auto r = db::insert_sync_operations(store_.db(), {op}); !r) throw std::runtime_error(r.error().message());
    return op.id;
  }

  // Status and error message of every operation, by id.
  std::map<std::string, std::pair<std::string, std::optional<std::string>>> states(const std::string& batch) {
    std::map<std::string, std::pair<std::string, std::optional<std::string>>> out;
    const auto ops = db::list_batch_operations(store_.db(), batch).value();
    for (const auto& op : ops) {
      // Keyed by id, so comparisons do not depend on the order of the rows.
      out[op.id] = {op.status.text(), op.error_message};
    }
    return out;
  }

  void recover() {
    WatchdogContext context;
    context.db = store_.pool();
    recover_incomplete_batches(context);
  }

  testing::TestDb store_;
  std::string pair_id_;
  // Has to start at 0 and stay small: at 500 the milliseconds it adds would use up the half second
  // in add().
  int count_ = 0;
  testing::LogCapture logs_;
};

using State = std::pair<std::string, std::optional<std::string>>;

// A batch with an operation in progress counts as a crash, one with nothing but planned operations
// as a preview, and one with planned beside finished operations as partial. Finished operations
// keep their state in each case.
TEST_F(RecoveryTest, ClosesEachKindOfInterruptedBatchWithItsReason) {
  const auto crash_done = add("crash", "completed");
  const auto crash_running = add("crash", "in_progress");
  const auto crash_planned = add("crash", "planned");
  // 30 minutes and 3 hours fall on either side of the age limit for previews. Both get the same
  // error message; the log line alone tells them apart.
  const auto recent = add("recent", "planned", 30min);
  const auto old = add("old", "planned", 3h);
  // Crash and partial share the age of 60 s. Their counters, 1 to 3 against 6 and 7, make crash a
  // few milliseconds older and so fix the order of the log lines.
  const auto partial_done = add("partial", "completed");
  const auto partial_planned = add("partial", "planned");

  recover();

  const std::string crash = "Interrupted by crash";
  const std::string preview = "Preview not executed — cancelled on startup";
  EXPECT_EQ(states("crash"), (std::map<std::string, State>{{crash_done, {"completed", std::nullopt}},
                                                           {crash_running, {"failed", crash}},
                                                           {crash_planned, {"failed", crash}}}));
  EXPECT_EQ(states("recent"), (std::map<std::string, State>{{recent, {"failed", preview}}}));
  EXPECT_EQ(states("old"), (std::map<std::string, State>{{old, {"failed", preview}}}));
  EXPECT_EQ(states("partial"), (std::map<std::string, State>{{partial_done, {"completed", std::nullopt}},
                                                             {partial_planned, {"failed", "Orphaned on startup"}}}));
  const auto crash_ops = db::list_batch_operations(store_.db(), "crash").value();
  for (const auto& op : crash_ops) {
    // Closing an operation also gives it an execution time, even if it was never started.
    if (op.status == db::OperationStatus::Failed) {
      EXPECT_TRUE(op.executed_at.has_value());
    }
  }

  // Oldest batch first.
  EXPECT_EQ(
      logs_.messages(std::string(kMonitorTarget)),
      (std::vector<std::string>{"Discarding orphaned preview batch old (age 10800s — never executed)",
                                "Discarding recent unexecuted preview batch recent (age 1800s)",
                                "Found in-progress batch from crash: crash", "Found partially-complete batch: partial",
                                "Recovered 4 incomplete batch(es) on startup"}));

  // Everything is final now: a second launch finds nothing.
  testing::LogCapture again;
  recover();
  EXPECT_EQ(again.messages(std::string(kMonitorTarget)), std::vector<std::string>{});
}

// A batch with a rolled back operation is reported and counted as partially complete, though none
// of its operations changes.
TEST_F(RecoveryTest, RolledBackOperationsStayAndAnUnreadablePlanTimeCountsAsOld) {
  const auto rolled = add("undone", "rolled_back");
  const auto done = add("undone", "completed");
  // The text replaces the computed time, so the age of 0 s has no effect. As it cannot be parsed,
  // the age becomes the largest signed 64-bit number, which is above any limit.
  const auto odd = add("odd", "planned", 0s, "yesterday");

  recover();

  EXPECT_EQ(states("undone"), (std::map<std::string, State>{{rolled, {"rolled_back", std::nullopt}},
                                                            {done, {"completed", std::nullopt}}}));
  EXPECT_EQ(states("odd"),
            (std::map<std::string, State>{{odd, {"failed", "Preview not executed — cancelled on startup"}}}));
  EXPECT_TRUE(logs_.contains("Found partially-complete batch: undone"));
  EXPECT_TRUE(logs_.contains("Discarding orphaned preview batch odd (age 9223372036854775807s — never executed)"));
  EXPECT_TRUE(logs_.contains("Recovered 2 incomplete batch(es) on startup"));
}

// Completed and failed are both final, so recovery stays silent and does not even write a summary
// with a count of 0.
TEST_F(RecoveryTest, NoPendingBatchWritesNoLine) {
  add("finished", "completed");
  add("finished", "failed");
  recover();
  EXPECT_EQ(logs_.messages(std::string(kMonitorTarget)), std::vector<std::string>{});
}

}  // namespace
}  // namespace tolvaren::watchdog
