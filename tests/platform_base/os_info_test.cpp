/*
 * Checks how the display name is taken from os-release text, and what the helpers report about the
 * running system.
 */
#include "platform_base/os_info.h"

#include <gtest/gtest.h>

#include <vector>

namespace tolvaren::platform {
namespace {

TEST(OsInfo, PrettyNameOfAnOsReleaseText) {
  struct Case {
    std::string text;
    std::string name;
  };
  // Quotes of either kind are removed and escaped ones restored. NAME alone must not stand in for
  // PRETTY_NAME: the last case gives an empty string.
  const std::vector<Case> cases = {
      {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n",
       "Debian GNU/Linux 12 (bookworm)"},
      {"PRETTY_NAME='Arch Linux'\n", "Arch Linux"},
      {"PRETTY_NAME=Alpine\n", "Alpine"},
      {"PRETTY_NAME=\"A \\\"quoted\\\" name\"\n", "A \"quoted\" name"},
      {"NAME=Debian\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(os_release_pretty_name(c.text), c.name);
  }
}

TEST(OsInfo, ThisSystem) {
  EXPECT_EQ(os_name(), "linux");
  EXPECT_FALSE(os_version().empty());
}

}  // namespace
}  // namespace tolvaren::platform
