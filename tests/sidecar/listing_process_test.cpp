// A listing made by an rclone of our own: only a listing printed whole by a
// process that ended well is a listing, and the process never outlives the
// call, however the call is left.
#include "sidecar/listing_process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "test_support/temp_dir.h"

namespace tolvaren::sidecar {
namespace {

using ::testing::HasSubstr;

constexpr const char* kItem = R"({"Path":"a.txt","Name":"a.txt","Size":1,"ModTime":"2024-05-01T10:00:00Z","IsDir":false})";

// A stand-in for rclone: the shell runs `script`; the arguments appended
// ("lsjson" and the listing's) are its $1, $2, ...
platform::ProcessCommand fake_rclone(const std::string& script) {
  return platform::ProcessCommand{.program = "/bin/sh", .args = {"-c", script, "fake-rclone"}};
}

struct Listed {
  Result<void, std::string> outcome;
  std::size_t items = 0;
};

Listed list_with(const platform::ProcessCommand& command) {
  Listed out{{}, 0};
  out.outcome = run_listing_process(command, {"--recursive", "--", "remote:"}, MimeTypeKey::Optional,
                                    [&](ListItem&&) { ++out.items; });
  return out;
}

TEST(ListingProcess, OnlyAWholeListingFromAProcessThatEndedWellIsAListing) {
  const std::string item = kItem;
  struct Case {
    const char* name;
    std::string script;
    const char* failure;  // none: the listing is read
  };
  const Case cases[] = {
      {"whole listing", "printf '[\\n%s\\n]\\n' '" + item + "'", nullptr},
      {"the arguments reach the program", "test \"$*\" = 'lsjson --recursive -- remote:' && printf '[]'", nullptr},
      {"cut short, exit 0", "printf '[\\n%s,\\n{\"Path\":' '" + item + "'", "rclone lsjson printed no listing"},
      {"whole listing, exit 3", "printf '[\\n%s\\n]\\n' '" + item + "'; echo 'directory not found' >&2; exit 3",
       "rclone lsjson failed (exit code: 3): directory not found"},
      {"whole listing, an error logged",
       "printf '[\\n%s\\n]\\n' '" + item + "'; echo '2026/12/16 17:00:00 ERROR : x: cannot read' >&2",
       "rclone lsjson failed (exit code: 0): 2026/12/16 17:00:00 ERROR : x: cannot read"},
      {"killed mid-output", "printf '[\\n%s,\\n' '" + item + "'; kill -9 $$", "rclone lsjson failed (signal: 9"},
      {"not a listing", "echo 'Usage: rclone lsjson'", "rclone lsjson printed no listing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Listed listed = list_with(fake_rclone(c.script));
    if (!c.failure) {
      EXPECT_TRUE(listed.outcome) << listed.outcome.error();
      continue;
    }
    ASSERT_FALSE(listed.outcome);
    EXPECT_THAT(listed.outcome.error(), HasSubstr(c.failure));
  }
  const Listed missing = list_with(platform::ProcessCommand{.program = "/no/such/rclone"});
  ASSERT_FALSE(missing.outcome);
  EXPECT_THAT(missing.outcome.error(), HasSubstr("rclone lsjson could not be started: "));
}

// A plan that gives up while the listing still runs (its reader throws, as a
// cancelled or failing plan unwinds) ends the process and reaps it.
TEST(ListingProcess, AReaderThatGivesUpLeavesNoProcessBehind) {
  testing::TempDir dir("tolvaren-lister");
  const std::filesystem::path pid_file = dir.path() / "pid";
  const auto command = fake_rclone("echo $$ > '" + pid_file.string() + "'; printf '[\\n%s,\\n' '" +
                                   std::string(kItem) + "'; exec sleep 60");
  EXPECT_THROW(
      (void)run_listing_process(command, {}, MimeTypeKey::Optional,
                                [](ListItem&&) { throw std::runtime_error("the plan was given up"); }),
      std::runtime_error);
  const std::string pid = testing::read_file(pid_file);
  ASSERT_FALSE(pid.empty());
  EXPECT_FALSE(std::filesystem::exists("/proc/" + pid.substr(0, pid.find('\n')))) << "killed and reaped";
}

}  // namespace
}  // namespace tolvaren::sidecar
