/*
 * Pins a store holding one shared object per type: an unregistered type yields null and a second
 * registration is refused.
 */
#include "lib/managed_states.h"

#include <gtest/gtest.h>

#include <string>

namespace tolvaren::lib {
namespace {

struct Counter {
  int value = 0;
};

TEST(ManagedStates, LooksStatesUpByTypeAndKeepsTheFirstRegistration) {
  ManagedStates states;
  EXPECT_EQ(states.get<Counter>(), nullptr);
  auto first = std::make_shared<Counter>(Counter{1});
  EXPECT_TRUE(states.manage(first));
  EXPECT_FALSE(states.manage(std::make_shared<Counter>(Counter{2})));
  // Compares pointers, so the very object first registered must come back.
  EXPECT_EQ(states.get<Counter>(), first);
  EXPECT_EQ(states.get<std::string>(), nullptr);  // another type is its own slot
}

}  // namespace
}  // namespace tolvaren::lib
