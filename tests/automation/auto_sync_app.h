#pragma once
// The command app with what the automatic syncs use: their services over the
// app's store, shared engine and watcher, with rclone already running (an
// automatic run never starts it), and the metered-connection state a test
// sets.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "automation/auto_sync.h"
#include "automation/metered_pause.h"
#include "automation/pair_runs.h"
#include "test_support/command_app.h"

namespace tolvaren::automation {

class AutoSyncApp : public testing::CommandApp {
 public:
  explicit AutoSyncApp(testing::CommandAppOptions options = {}) : CommandApp(std::move(options)) {
    auto started = sidecar().write()->ensure_running();
    if (!started) throw std::runtime_error(started.error().message());
  }

  AutoSyncServices services() {
    return {.app = app_,
            .db = store().pool(),
            .orchestrator = context().states.get<SharedOrchestrator>(),
            .runs = context().states.get<PairRuns>(),
            .metered_pause = [network = network_, db = store().pool()] {
              return network->rule.check(*db, [&] {
                return network->metered ? platform::MeteredState::Metered : platform::MeteredState::NotMetered;
              });
            }};
  }

  void set_metered(bool metered) { network_->metered = metered; }

 private:
  // Shared with the services, which runs still under way may hold after the app.
  struct Network {
    std::atomic<bool> metered{false};
    automation::MeteredPauseRule rule;
  };
  std::shared_ptr<Network> network_ = std::make_shared<Network>();
};

template <class Predicate>
bool eventually(Predicate done, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A pair whose `count` files are synced, then deleted locally: a plan of
// `count` deletes, above a deletion guard of 1.
inline void trip_deletion_guard(testing::SyncFixture& f, int count = 3) {
  for (int i = 0; i < count; ++i) f.write_both("file-" + std::to_string(i) + ".txt", "content " + std::to_string(i));
  f.seed_baseline();
  db::SyncPairUpdate guard;
  guard.max_deletion_guard = 1;
  f.update_pair(guard);
  for (int i = 0; i < count; ++i) f.remove_local("file-" + std::to_string(i) + ".txt");
}

}  // namespace tolvaren::automation
