// Applying a batch through the command path: the answer at once, then the
// task's events, notifications and files, against a real rclone.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "command_test_support.h"
#include "db/settings.h"
#include "sync_engine/core/outcome.h"
#include "test_support/log_capture.h"

namespace tolvaren::commands {
namespace {

using namespace std::chrono_literals;
using testing::CommandApp;
using Clock = std::chrono::steady_clock;

// Plans the fixture's pair through sync_start and hands back the batch id that sync_execute needs.
// A failed plan is reported with EXPECT, because a gtest ASSERT can't be used in a function that
// returns a value; the caller then goes on with an empty id.
std::string plan_batch(CommandApp& app) {
  auto plan = app.client().invoke("sync_start", {{"pairId", app.pair_id()}});
  EXPECT_TRUE(plan) << plan.error();
  return plan ? (*plan)["batchId"].get<std::string>() : "";
}

// Reads the operations afresh on each call, so it can be polled. Done means that no operation is
// planned or in progress: a failed one counts as finished, and so does a batch with no operations.
bool batch_done(CommandApp& app, const std::string& batch_id) {
  for (const auto& op : app.batch(batch_id)) {
    if (op.status == "planned" || op.status == "in_progress") return false;
  }
  return true;
}

// The pair's name as failure notifications write it: the last part of the local folder, then the
// account. A folder /x/Docs under an account Work gives "Docs (Work)".
std::string label_of(CommandApp& app) { return app.local_root().filename().string() + " (" + app.account().name + ")"; }

TEST(SyncExecute, AnswersAtOnceThenReportsTheRunAndUploads) {
  CommandApp app;
  auto& client = app.client();
  app.set_setting("notifyOnSyncComplete", "both");
  app.write_local("a.txt", "hello");
  const std::string batch_id = plan_batch(app);
  // Planning may have sent events already. Their count is taken here so that they can be cut off
  // the front of the list later.
  const auto before = client.events().size();
  testing::LogCapture logs;

  ASSERT_EQ(client.invoke("sync_execute", {{"batchId", batch_id}}), OrderedJson(nullptr));
  // Checked without waiting: the suppression has to be in place by the time the command answers,
  // not at some later point of the task.
  EXPECT_TRUE(app.watcher().is_suppressed(app.pair_id()));
  // Bounds the polling. A batch that never finishes ends the loop after 60 s and leaves the
  // verdict to the checks that follow.
  const auto deadline = Clock::now() + 60s;
  while (!batch_done(app, batch_id) && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  // The poll may notice the end a few milliseconds late, which makes the measured gap shorter than
  // the real one, never longer.
  const auto applied_at = Clock::now();
  ASSERT_TRUE(client.wait_for_event("sync:complete"));
  EXPECT_GE(Clock::now() - applied_at, 2900ms) << "the watcher is given time before the outcome";
  EXPECT_FALSE(app.watcher().is_suppressed(app.pair_id()));

  auto events = client.events();
  events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(before));
  // Start, at least one progress event and the outcome. With fewer, the loop below would have
  // nothing to check and pass.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front().name, "sync:start");
  EXPECT_EQ(events.front().payload, (Json{{"batchId", batch_id}}));
  EXPECT_EQ(events.back().name, "sync:complete");
  // Runs from the second event to the last but one; the first and last were checked above.
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    SCOPED_TRACE(events[i].payload.dump());
    ASSERT_EQ(events[i].name, "sync:progress");
    std::vector<std::string> keys;
    for (const auto& [key, value] : events[i].payload.items()) keys.push_back(key);
    // The whole key list is compared, in alphabetical order, so an added, dropped or renamed key
    // fails here.
    EXPECT_EQ(keys, (std::vector<std::string>{"batchId", "completed", "currentFile", "direction", "fileCompleted",
                                              "fileTotal", "speed", "total"}));
    EXPECT_EQ(events[i].payload["batchId"], batch_id);
    EXPECT_EQ(events[i].payload["currentFile"], "a.txt");
    EXPECT_EQ(events[i].payload["direction"], "to_remote");
    // Progress is counted in bytes: "hello" is 5 long.
    EXPECT_EQ(events[i].payload["total"], 5);
  }
  EXPECT_EQ(events.back().payload, (Json{{"batchId", batch_id},
                                         {"filesChanged", 1},
                                         {"provider", app.account().provider},
                                         {"accountName", app.account().name},
                                         {"fileNames", {"a.txt"}},
                                         {"action", "uploaded"},
                                         {"conflictCount", 0}}));
  EXPECT_EQ(app.read_remote("a.txt"), "hello");

  const auto notes = app.app().notifications_once(1);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].title, sync_engine::provider_display_name(app.account().provider));
  EXPECT_EQ(notes[0].body, app.account().name + " · a.txt — uploaded");
  EXPECT_TRUE(logs.contains(R"(start action=sync_execute context={"batchId":")" + batch_id + R"("})"));
  EXPECT_TRUE(
      logs.contains(R"(success action=sync_execute context={"batchId":")" + batch_id + R"(","state":"spawned"})"));
  // Not satisfied by the "spawned" line above: there a comma follows the batch id, here the
  // context closes right after it.
  EXPECT_TRUE(logs.contains(R"(success action=sync_execute context={"batchId":")" + batch_id + R"("})"));
}

TEST(SyncExecute, ASecondRunOfThePairDuringASlowTransferFailsAsAlreadySyncing) {
  CommandApp app;
  auto& client = app.client();
  // Without the slowdown the first run could end before the second one asks for the pair.
  slow_transfers(app);
  app.write_local("big.bin", std::string(256 * 1024, 'x'));
  const std::string first = plan_batch(app);
  // Both batches are planned before either runs. Once the first had uploaded the file, there would
  // be no change left to plan.
  const std::string second = plan_batch(app);  // the same change, planned again

  ASSERT_EQ(client.invoke("sync_execute", {{"batchId", first}}), OrderedJson(nullptr));
  // The command answers before its task holds the pair, so without this wait the second task could
  // get there first and the roles would swap.
  ASSERT_TRUE(wait_for_active_pairs(client, OrderedJson::array({app.pair_id()}))) << "the first run never took the pair";
  // The second batch is accepted, as its operations are still planned. The clash shows up in its
  // task, as an event rather than as this answer.
  ASSERT_EQ(client.invoke("sync_execute", {{"batchId", second}}), OrderedJson(nullptr));
  ASSERT_TRUE(client.wait_for_event("sync:error"));
  EXPECT_TRUE(client.events_named("sync:complete").empty()) << "the slow transfer is still running";
  EXPECT_TRUE(app.watcher().is_suppressed(app.pair_id())) << "the failed run must not end the running one's quiet";
  EXPECT_EQ(client.events_named("sync:error")[0],
            (Json{{"batchId", second}, {"error", "Sync pair " + app.pair_id() + " is already syncing"}}));
  ASSERT_TRUE(client.wait_for_event("sync:complete"));
  EXPECT_EQ(client.events_named("sync:complete")[0]["batchId"], first);
  EXPECT_EQ(app.read_remote("big.bin").size(), 256u * 1024);
  EXPECT_FALSE(app.watcher().is_suppressed(app.pair_id()));

  const auto notes = app.app().notifications_once(1);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].title, "Sync failed");
  EXPECT_EQ(notes[0].body, label_of(app) + " — Sync pair " + app.pair_id() + " is already syncing");
}

TEST(SyncExecute, WhilePausedTheTaskFailsAfterTheSettleTime) {
  CommandApp app;
  auto& client = app.client();
  app.write_local("a.txt", "hello");
  // Planned before the pause, so that the pause meets the apply and not the planning.
  const std::string batch_id = plan_batch(app);
  ASSERT_EQ(client.invoke("sync_pause_all"), OrderedJson(nullptr));
  const auto asked = Clock::now();
  ASSERT_EQ(client.invoke("sync_execute", {{"batchId", batch_id}}), OrderedJson(nullptr));
  ASSERT_TRUE(client.wait_for_event("sync:error"));
  // The settle time is kept on the failing path too, not just after a run that applied something.
  EXPECT_GE(Clock::now() - asked, 2900ms);
  // sync:start goes out although the pause then stops the run, so a listener sees a start followed
  // by an error.
  EXPECT_EQ(client.events_named("sync:start").size(), 1u);
  EXPECT_EQ(client.events_named("sync:error")[0], (Json{{"batchId", batch_id}, {"error", "Sync is paused"}}));
  const auto notes = app.app().notifications_once(1);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].body, label_of(app) + " — Sync is paused");
  EXPECT_FALSE(std::filesystem::exists(app.remote_file("a.txt")));
  EXPECT_FALSE(app.watcher().is_suppressed(app.pair_id()));
}

TEST(SyncExecute, RefusesBatchesWithNothingLeftToApplyBeforeStartingAnything) {
  CommandApp app;
  auto& client = app.client();
  app.write_local("a.txt", "hello");
  const std::string batch_id = plan_batch(app);
  ASSERT_EQ(client.invoke("sync_execute", {{"batchId", batch_id}}), OrderedJson(nullptr));
  // The batch has to be through before it is tried again; until then it would still have planned
  // operations.
  ASSERT_TRUE(client.wait_for_event("sync:complete"));
  // The user edits the uploaded file in the cloud; the old batch must not
  // overwrite it with the local version again.
  app.write_remote("a.txt", "edited in the cloud");
  const auto events = client.events().size();

  // A known batch whose operations are used up and an unknown id get different texts; the unknown
  // one is reported as empty, not as missing.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {batch_id, "Batch " + batch_id + " has no planned operations left to apply"},
      {"no-such-batch", "Empty batch"},
  };
  for (const auto& [id, error] : cases) {
    SCOPED_TRACE(id);
    auto answer = client.invoke("sync_execute", {{"batchId", id}});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), error);
  }
  // A task started by mistake would send its events after the answer, so it gets a moment to show
  // itself.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(client.events().size(), events) << "no task was started";
  EXPECT_FALSE(app.watcher().is_suppressed(app.pair_id()));
  EXPECT_EQ(app.read_remote("a.txt"), "edited in the cloud");
}

}  // namespace
}  // namespace tolvaren::commands
