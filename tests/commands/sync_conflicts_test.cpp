// The conflict commands against a real conflict found by planning.
#include <gtest/gtest.h>

#include "command_test_support.h"
#include "test_support/log_capture.h"

namespace tolvaren::commands {
namespace {

using testing::CommandApp;

TEST(Conflicts, ARealConflictIsListedResolvedAndThenPlannedAsTheChosenSide) {
  CommandApp app;
  auto& client = app.client();
  db::SyncPairUpdate ask;
  // Set with a store update rather than sync_pair_update, which refuses "ask" as a conflict
  // resolution.
  ask.conflict_resolution = "ask";
  app.update_pair(ask);
  app.write_local("both.txt", "local side");
  // Neither file was synced before and the contents differ, so planning can't tell which side is
  // the newer version of the other.
  app.write_remote("both.txt", "the remote side");
  ASSERT_TRUE(client.invoke("sync_start", {{"pairId", app.pair_id()}}));

  auto listed = client.invoke("sync_list_conflicts");
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  const OrderedJson item = (*listed)[0];
  EXPECT_EQ(keys_of(item),
            (std::vector<std::string>{"id", "syncPairId", "relativePath", "localSize", "localModTime", "localHash",
                                      "remoteSize", "remoteModTime", "remoteHash", "detectedAt"}));
  EXPECT_EQ(item["syncPairId"], app.pair_id());
  EXPECT_EQ(item["relativePath"], "both.txt");
  // The sizes are the byte lengths of the two texts, 10 for "local side" and 15 for "the remote
  // side", which also shows that the sides aren't swapped.
  EXPECT_EQ(item["localSize"], 10);
  EXPECT_EQ(item["remoteSize"], 15);

  testing::LogCapture logs;
  const std::string id = item["id"];
  const auto events_before = client.events().size();
  ASSERT_EQ(client.invoke("sync_resolve_conflict", {{"conflictId", id}, {"resolution", "keep_local"}}),
            OrderedJson(nullptr));
  const auto events = client.events();
  // Resolving adds exactly one event and starts no sync by itself: no sync:start follows.
  ASSERT_EQ(events.size(), events_before + 1);
  EXPECT_EQ(events.back().name, "activity:changed");
  EXPECT_EQ(events.back().payload, (Json{{"source", "conflict_resolved"}}));
  EXPECT_TRUE(logs.contains(R"(success action=sync_resolve_conflict context={"conflictId":")" + id +
                            R"(","resolution":"keep_local"})"));
  EXPECT_EQ(client.invoke("sync_list_conflicts"), OrderedJson::array());

  // The choice takes effect in the next plan. The file exists on both sides, so keeping the local
  // one is an update towards the remote, not a create.
  auto plan = client.invoke("sync_start", {{"pairId", app.pair_id()}});
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ((*plan)["conflicts"], OrderedJson::array());
  ASSERT_EQ((*plan)["updates"].size(), 1u);
  EXPECT_EQ((*plan)["updates"][0]["relativePath"], "both.txt");
  EXPECT_EQ((*plan)["updates"][0]["direction"], "to_remote");
}

TEST(Conflicts, AnUnknownIdIsNotFoundAndEmitsNothing) {
  CommandApp app;
  testing::LogCapture logs;
  auto answer = app.client().invoke("sync_resolve_conflict", {{"conflictId", "nope"}, {"resolution", "keep_remote"}});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Not found: Conflict nope");
  EXPECT_TRUE(app.client().events().empty());
  // The error line's context holds just the conflict id, while the success line in the test above
  // carries the resolution as well.
  EXPECT_TRUE(logs.contains(
      R"(error action=sync_resolve_conflict error=Not found: Conflict nope context={"conflictId":"nope"})"));
  EXPECT_EQ(app.client().invoke("sync_list_conflicts"), OrderedJson::array());
}

}  // namespace
}  // namespace tolvaren::commands
