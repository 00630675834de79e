/*
 * Checks the form of generated version 4 identifiers and that they stay distinct, first in one
 * thread and then across several running at once. Sets collect the identifiers, so a repeat shows
 * up as a size below the number made.
 */
#include "common/uuid.h"

#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <set>
#include <thread>
#include <vector>

namespace tolvaren {
namespace {

TEST(Uuid, IsVersion4LowerCaseHyphenatedAndUnique) {
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = new_uuid_v4();
    ASSERT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

// Each thread has a source of its own: none may repeat another's.
TEST(Uuid, ThreadsMakingThemAtOnceNeverRepeatOneAnother) {
  constexpr int kThreads = 8;
  constexpr int kEach = 500;
  std::mutex mutex;
  std::set<std::string> seen;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      std::vector<std::string> made;
      for (int i = 0; i < kEach; ++i) made.push_back(new_uuid_v4());
      // Only the merge is locked; the identifiers are made before it, so the generators can really
      // overlap.
      std::lock_guard lock(mutex);
      seen.insert(made.begin(), made.end());
    });
  }
  // Joining first makes it sound to read the set without the lock.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace tolvaren
