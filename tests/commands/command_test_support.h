#pragma once
// Small readers shared by the command tests.
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "db/activity_log.h"
#include "test_support/command_app.h"

namespace tolvaren::commands {

// Every activity entry, oldest first.
inline std::vector<db::ActivityEvent> activity(testing::CommandApp& app) {
  auto entries = db::query_activity_events(app.db(), db::ActivityQuery{.limit = 1000});
  EXPECT_TRUE(entries) << entries.error().message();
  auto out = entries ? *entries : std::vector<db::ActivityEvent>{};
  std::reverse(out.begin(), out.end());
  return out;
}

// The keys of a record, in the order it prints them.
inline std::vector<std::string> keys_of(const OrderedJson& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// The names of the app events so far, in order.
inline std::vector<std::string> event_names(const testing::CommandClient& client) {
  std::vector<std::string> names;
  for (const auto& event : client.events()) names.push_back(event.name);
  return names;
}

// Transfers of 64 KiB a second each way, read by the supervisor when it
// starts rclone: a file of 256 KiB then takes about 4 s.
inline void slow_transfers(testing::CommandApp& app) {
  app.set_setting("uploadLimitKBps", "64");
  app.set_setting("downloadLimitKBps", "64");
}

// Waits until `sync_get_active_pairs` answers `pairs`, or `limit` has passed.
inline bool wait_for_active_pairs(testing::CommandClient& client, const OrderedJson& pairs,
                                  std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (client.invoke("sync_get_active_pairs") != pairs) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace tolvaren::commands
