// Run at login from the command line: the autostart entry in the test's own
// config folder, written and removed by the built executable.
#include <gtest/gtest.h>

#include "cli/cli_process.h"
#include "test_support/temp_dir.h"

namespace tolvaren::cli {
namespace {

using testing::CliUser;

TEST(CliStartup, EnableWritesTheEntryAndDisableRemovesIt) {
  const CliUser user;
  const auto entry = user.config_home() / "autostart" / "tolvaren.desktop";

  const auto enabled = user.run({"enable-startup"});
  EXPECT_EQ(enabled.out, "Successfully enabled run at startup.\n");
  EXPECT_EQ(enabled.err, "");
  ASSERT_TRUE(std::filesystem::exists(entry));
  const auto text = testing::read_file(entry);
  EXPECT_NE(text.find(testing::tolvaren_executable().string()), std::string::npos) << text;
  EXPECT_NE(text.find("--minimized"), std::string::npos) << text;

  EXPECT_EQ(user.run({"enable-startup"}).out, "Successfully enabled run at startup.\n");
  EXPECT_EQ(testing::read_file(entry), text) << "a second enable leaves the same one entry";

  EXPECT_EQ(user.run({"disable-startup"}).out, "Successfully disabled run at startup.\n");
  EXPECT_FALSE(std::filesystem::exists(entry));
  const auto again = user.run({"disable-startup"});
  EXPECT_EQ(again.out, "Successfully disabled run at startup.\n") << "nothing to remove is not an error";
  EXPECT_EQ(again.err, "");
}

TEST(CliStartup, AFailedWriteIsReportedAsAnIoError) {
  const CliUser user;
  // A file where the autostart folder should be.
  testing::write_file(user.config_home() / "autostart", "in the way");
  const auto run = user.run({"enable-startup"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err.rfind("Failed to enable run at startup: I/O error: ", 0), 0u) << run.err;
}

}  // namespace
}  // namespace tolvaren::cli
