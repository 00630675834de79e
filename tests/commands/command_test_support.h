#pragma once
// Small readers shared by the command tests.
#include <algorithm>
#include <string>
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

}  // namespace tolvaren::commands
