// The front-end's notification command through the command path.
#include <gtest/gtest.h>

#include "lib/command_host.h"
#include "test_support/command_client.h"

namespace tolvaren::commands {
namespace {

// The client is built from host and app and so must be declared after them. The test keeps its own
// share of app to set failures and read what was shown.
struct NotifyHost {
  lib::CommandHost host;
  std::shared_ptr<testing::FakeApp> app = std::make_shared<testing::FakeApp>();
  testing::CommandClient client{host, app};
};

TEST(NotifySendLinux, ShowsTheNotificationThroughTheApplicationHandle) {
  NotifyHost n;
  EXPECT_EQ(n.client.invoke("notify_send_linux", {{"title", "Backup"}, {"body", "Done — 3 files"}}), OrderedJson(true));
  // Empty texts count as given; only a missing key is refused.
  EXPECT_EQ(n.client.invoke("notify_send_linux", {{"title", ""}, {"body", ""}}), OrderedJson(true));
  const auto shown = n.app->notifications();
  // Fatal, because the lines below index into the list.
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].title, "Backup");
  EXPECT_EQ(shown[0].body, "Done — 3 files");
}

TEST(NotifySendLinux, AnswersFalseWhenShowingFails) {
  NotifyHost n;
  n.app->fail_notifications = true;
  // A failure to show is an ordinary answer of false, not a command error.
  EXPECT_EQ(n.client.invoke("notify_send_linux", {{"title", "t"}, {"body", "b"}}), OrderedJson(false));
}

TEST(NotifySendLinux, BothTextsAreRequired) {
  NotifyHost n;
  EXPECT_EQ(n.client.invoke("notify_send_linux", {{"title", "t"}}).error(),
            "command notify_send_linux missing required key body");
  // The missing key is found before anything is shown.
  EXPECT_TRUE(n.app->notifications().empty());
}

}  // namespace
}  // namespace tolvaren::commands
