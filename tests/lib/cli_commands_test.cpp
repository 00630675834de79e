// The settings screen's shell-alias commands through the command path.
#include <gtest/gtest.h>

#include "lib/command_host.h"
#include "platform/app_paths.h"
#include "test_support/command_client.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_dir.h"

namespace tolvaren::lib {
namespace {

// The client is built from the host and the app, so both stand above it: members are initialised
// in order of declaration and destroyed in reverse, which ends the client first.
struct CliCommandHost {
  CommandHost host;
  std::shared_ptr<testing::FakeApp> app = std::make_shared<testing::FakeApp>();
  testing::CommandClient client{host, app};
};

TEST(CliCommands, TheExecutablePathIsTheCanonicalOne) {
  CliCommandHost h;
  const auto answer = h.client.invoke("cli_get_exe_path", {});
  ASSERT_TRUE(answer) << answer.error();
  const std::string path = answer->get<std::string>();
  // The command runs inside the test program, so the expected path is this test's own binary with
  // the link resolved.
  EXPECT_EQ(path, std::filesystem::canonical("/proc/self/exe").string());
}

TEST(CliCommands, InstallAnswersTheReportAndWritesTheUsersProfiles) {
  const testing::TempDir home;
  const testing::ScopedEnv env("HOME", home.path().string());
  CliCommandHost h;
  const auto answer = h.client.invoke("cli_install", {});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->get<std::string>(), "Updated " + (home / ".bashrc").string() + "\nUpdated " +
                                            (home / ".zshrc").string() +
                                            "\nDone! Restart your terminal (or run: source ~/.zshrc) to apply.");
  EXPECT_NE(testing::read_file(home / ".bashrc").find("# Tolvaren CLI\ntolvaren() { '"), std::string::npos);

  // A folder where each profile belongs makes opening it for writing fail, even for root, whom
  // permission bits would not stop. The files from the first install must go first, since
  // create_directories cannot replace a file.
  std::filesystem::remove(home / ".bashrc");
  std::filesystem::remove(home / ".zshrc");
  std::filesystem::create_directories(home / ".bashrc");
  std::filesystem::create_directories(home / ".zshrc");
  const auto refused = h.client.invoke("cli_install", {});
  ASSERT_FALSE(refused);
  // Searching backwards from position 0 can match only a prefix, so the text after the quote stays
  // open.
  EXPECT_EQ(refused.error().rfind("Could not write to shell profile. Add this manually to your shell profile:\n"
                                  "tolvaren() { '",
                                  0),
            0u)
      << refused.error();
}

}  // namespace
}  // namespace tolvaren::lib
