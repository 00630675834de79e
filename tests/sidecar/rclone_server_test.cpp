// The shared rclone test server: it starts quickly with its remotes, and
// nothing of it outlives the test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "sidecar/rc_client.h"
#include "test_support/rclone_server.h"
#include "test_support/temp_dir.h"

namespace tolvaren::sidecar {
namespace {

// Starts real rclone servers and checks that they serve their remotes, take extra options and
// disappear when they are stopped or destroyed. Signal 0 delivers nothing and only asks whether
// the process can be signalled, which is how the tests see that it is gone. Requests go through an
// RcClient built from the server's port, user and password.
bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0; }

TEST(RcloneServer, ServesItsRemotesAndStopsCleanly) {
  testing::RcloneServerOptions options;
  options.with_sftp = true;
  auto server = testing::RcloneServer::start(options);
  // Kept in a local, as the server object no longer exists when the process is checked again.
  const pid_t pid = server->pid();
  ASSERT_TRUE(process_exists(pid));
  RcClient client(server->port(), server->user(), server->password(), make_rc_channel());
  ASSERT_TRUE(client.noop());
  EXPECT_THAT(*client.list_remotes(), ::testing::UnorderedElementsAre("alias", "local", "sftp"));

  // The files are written straight to disk and then seen through rclone, which proves that each
  // remote points at the folder the server reports.
  testing::write_file(server->alias_root() / "x.txt", "x");
  testing::write_file(server->sftp_root() / "y.txt", "y");
  EXPECT_EQ(client.list("alias:", "")->size(), 1u);
  EXPECT_EQ(client.list("sftp:", "")->size(), 1u);
  EXPECT_TRUE(client.stat("local:" + server->alias_root().string(), "x.txt")->has_value());

  // Credentials are required.
  EXPECT_FALSE(RcClient(server->port(), server->user(), "wrong", make_rc_channel()).noop());

  // Must be read before the reset below, which destroys the server.
  const auto folder = server->work_dir();
  server.reset();
  EXPECT_FALSE(process_exists(pid));
  EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST(RcloneServer, PassesExtraArgumentsAndEnvironment) {
  testing::RcloneServerOptions options;
  options.extra_args = {"--bwlimit", "3Ki"};
  // A whole config section, which shows up as one more remote.
  options.extra_config = "[second]\ntype = alias\nremote = /tmp";
  auto server = testing::RcloneServer::start(options);
  RcClient client(server->port(), server->user(), server->password(), make_rc_channel());
  auto rate = client.call<Json>("core/bwlimit", Json::object());
  ASSERT_TRUE(rate);
  // The limit was given on the command line, so reading it back shows that the arguments reached
  // the running process.
  EXPECT_EQ((*rate)["rate"], "3Ki");
  EXPECT_THAT(*client.list_remotes(), ::testing::Contains("second"));
  server->stop();
  EXPECT_FALSE(server->running());
  // The client outlives the server, and its request must then come back as a failure.
  EXPECT_FALSE(client.noop());
}

TEST(RcloneServer, FailedStartIsReportedWithRclonesOutput) {
  testing::RcloneServerOptions options;
  options.extra_args = {"--no-such-flag"};
  try {
    testing::RcloneServer::start(options);
    FAIL() << "started with an unknown flag";
  } catch (const std::runtime_error& e) {
    // The flag's name in the message shows that rclone's own complaint is passed on, not just the
    // fact that the start failed.
    EXPECT_THAT(e.what(), ::testing::HasSubstr("no-such-flag"));
  }
}

TEST(RcloneServer, RunsShortCommands) {
  const auto result = testing::run_rclone({"version"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_THAT(result.output, ::testing::StartsWith("rclone v"));
  EXPECT_NE(testing::free_loopback_port(), 0);
}

}  // namespace
}  // namespace tolvaren::sidecar
