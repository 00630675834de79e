/*
 * Feeds parse_resident_memory fixed status texts to pin which VmRSS lines count, then asks
 * resident_memory_bytes about this process and about a pid nobody has.
 */
#include "platform_base/process_memory.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace tolvaren::platform {
namespace {

TEST(ResidentMemory, ReadsTheVmRssLineInKibibytes) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> bytes;
  };
  // A number and the unit kB are both required: 1234 kB becomes 1263616 bytes, and 0 kB is a real
  // zero, not an absent value.
  const std::vector<Case> cases = {
      {"Name:\trclone\nVmPeak:\t  9000 kB\nVmRSS:\t   1234 kB\nRssAnon:\t 1000 kB\n", 1234u * 1024},
      {"VmRSS:\t0 kB", 0u},
      {"Name:\tkthreadd\nState:\tS (sleeping)\n", std::nullopt},  // kernel threads have none
      {"VmRSS:\t12 MB\n", std::nullopt},
      {"VmRSS:\t kB\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_resident_memory(c.text), c.bytes);
  }
}

TEST(ResidentMemory, OfThisProcessAndOfNone) {
  const auto own = resident_memory_bytes(static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(own.has_value());
  EXPECT_GT(*own, 1024u * 1024);
  // Far above the highest pid Linux can hand out.
  EXPECT_EQ(resident_memory_bytes(0x7ffffff0u), std::nullopt);
}

}  // namespace
}  // namespace tolvaren::platform
