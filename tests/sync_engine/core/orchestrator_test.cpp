/*
 * Tests the rule that a pair is synced by at most one holder at a time, and that the tray icon
 * follows the set of running pairs. A successful try_begin_pair_sync hands out a guard, and
 * destroying that guard frees the pair again. FakeApp records the tray calls, so the tests can
 * compare the whole history of images instead of the last one.
 */
#include "sync_engine/core/orchestrator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "db/settings.h"
#include "sync_engine/planning/ignore_rules.h"
#include "test_support/db_fixture.h"
#include "test_support/fake_app.h"

namespace tolvaren::sync_engine {
namespace {

using app_events::TrayImage;
using app_events::TrayStatus;
using tolvaren::testing::FakeApp;

// Members are built in this order and destroyed in reverse: the tray needs the app, and the
// orchestrator needs the database pool and the tray, so it has to come last.
struct OrchestratorTest : ::testing::Test {
  tolvaren::testing::TestDb t;
  std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
  std::shared_ptr<TrayStatus> tray = std::make_shared<TrayStatus>(app);
  Orchestrator orchestrator{t.pool(),
                            nullptr,
                            t.folder() / ".tolvaren-trash",
                            tray,
                            [] { return false; },
                            platform::free_space_for_path,
                            std::make_shared<IgnoreRuleCache>(),
                            nullptr};
};

TEST_F(OrchestratorTest, OneGuardPerPairAndTheTrayFollows) {
  EXPECT_TRUE(orchestrator.active_pair_ids().empty());
  auto first = orchestrator.try_begin_pair_sync("p1");
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(orchestrator.try_begin_pair_sync("p1").has_value());
  EXPECT_EQ(app->tray_images(), std::vector<TrayImage>{TrayImage::Busy});
  EXPECT_EQ(app->tooltips(), std::vector<std::string>{"Tolvaren v5.7.0"});
  // Destroying the guard is what releases the pair. The refused second attempt above must have
  // left no trace, or the image list would hold more than one Busy.
  first.reset();
  EXPECT_EQ(app->tray_images(), (std::vector<TrayImage>{TrayImage::Busy, TrayImage::Idle}));
  EXPECT_TRUE(orchestrator.try_begin_pair_sync("p1").has_value());
}

TEST_F(OrchestratorTest, TheIconTurnsIdleOnlyWhenNoPairSyncs) {
  auto a = orchestrator.try_begin_pair_sync("a");
  auto b = orchestrator.try_begin_pair_sync("b");
  ASSERT_TRUE(a && b);
  a.reset();
  EXPECT_EQ(orchestrator.active_pair_ids(), std::vector<std::string>{"b"});
  EXPECT_EQ(app->tray_images(), std::vector<TrayImage>{TrayImage::Busy}) << "b still syncs";
  b.reset();
  EXPECT_EQ(app->tray_images(), (std::vector<TrayImage>{TrayImage::Busy, TrayImage::Idle}));
}

TEST_F(OrchestratorTest, GuardSurvivesAMoveAndReleasesOnce) {
  auto guard = orchestrator.try_begin_pair_sync("p");
  ASSERT_TRUE(guard);
  PairSyncGuard moved = std::move(*guard);
  // This destroys the moved-from guard. It must not release "p", because the reservation now
  // belongs to moved.
  guard.reset();
  EXPECT_EQ(orchestrator.active_pair_ids(), std::vector<std::string>{"p"});
}

TEST_F(OrchestratorTest, RacingThreadsGetExactlyOneGuard) {
  std::atomic<int> winners{0};
  // Winning guards are kept here until the end of the test. If a thread dropped its guard at once,
  // a later thread could rightly win as well and the count would exceed 1. Each thread touches
  // only its own slot, so the vector needs no lock.
  std::vector<std::optional<PairSyncGuard>> held(16);
  {
    // The jthreads join when this scope closes, so the count is read after all 16 attempts are
    // over.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 16; ++i) {
      threads.emplace_back([&, i] {
        auto& slot = held[static_cast<std::size_t>(i)];
        if (auto guard = orchestrator.try_begin_pair_sync("same")) {
          slot.emplace(std::move(*guard));
          ++winners;
        }
      });
    }
  }
  EXPECT_EQ(winners.load(), 1);
}

TEST_F(OrchestratorTest, PauseFlagIsNotPersisted) {
  EXPECT_FALSE(orchestrator.is_paused());
  orchestrator.set_paused(true);
  EXPECT_TRUE(orchestrator.is_paused());
  EXPECT_TRUE(db::get_all_settings(t.db()).value().empty());
  orchestrator.set_paused(false);
  EXPECT_FALSE(orchestrator.is_paused());
}

TEST(PairSyncGuardWithoutTray, WorksTheSame) {
  auto active = std::make_shared<ActivePairs>();
  auto guard = try_begin_pair_sync("p", active, nullptr);
  ASSERT_TRUE(guard);
  EXPECT_FALSE(try_begin_pair_sync("p", active, nullptr));
}

}  // namespace
}  // namespace tolvaren::sync_engine
