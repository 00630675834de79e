/*
 * Checks how the data and cache folders are derived from the environment: an absolute XDG variable
 * wins, while an unset, empty or relative one falls back to a folder under HOME. The data folder
 * gets the application's own name appended; the cache folder is returned without it. Both tests
 * change the process environment and leave it changed, so each sets HOME itself.
 */
#include "platform/app_paths.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tolvaren::platform {
namespace {

TEST(AppDataFolder, FollowsXdgDataHomeAndFallsBackToHome) {
  struct Case {
    const char* xdg;  // nullptr: unset
    const char* expected;
  } cases[] = {
      {"/data/xdg", "/data/xdg/com.tolvaren.client"},
      {nullptr, "/home/tester/.local/share/com.tolvaren.client"},
      {"", "/home/tester/.local/share/com.tolvaren.client"},
      {"relative/path", "/home/tester/.local/share/com.tolvaren.client"},
  };
  setenv("HOME", "/home/tester", 1);
  for (const auto& c : cases) {
    // A null pointer cannot be made into the trace's text, so the unset case gets a label.
    SCOPED_TRACE(c.xdg ? c.xdg : "(unset)");
    if (c.xdg) {
      setenv("XDG_DATA_HOME", c.xdg, 1);
    } else {
      unsetenv("XDG_DATA_HOME");
    }
    EXPECT_EQ(app_data_folder(), std::filesystem::path(c.expected));
  }
}

TEST(UserCacheFolder, FollowsXdgCacheHomeAndFallsBackToHome) {
  struct Case {
    const char* xdg;  // nullptr: unset
    const char* expected;
  } cases[] = {
      {"/cache/xdg", "/cache/xdg"},
      {nullptr, "/home/tester/.cache"},
      {"", "/home/tester/.cache"},
      {"relative/cache", "/home/tester/.cache"},
  };
  setenv("HOME", "/home/tester", 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xdg ? c.xdg : "(unset)");
    if (c.xdg) {
      setenv("XDG_CACHE_HOME", c.xdg, 1);
    } else {
      unsetenv("XDG_CACHE_HOME");
    }
    EXPECT_EQ(user_cache_folder(), std::filesystem::path(c.expected));
  }
}

}  // namespace
}  // namespace tolvaren::platform
