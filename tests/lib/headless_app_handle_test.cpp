/*
 * Checks the handle used without a desktop: a failed notification comes back as an error value,
 * events still reach listeners, and tray calls succeed while no icon exists.
 */
#include "lib/headless_app_handle.h"

#include <gtest/gtest.h>

#include "test_support/scoped_env.h"

namespace tolvaren::lib {
namespace {

TEST(HeadlessAppHandle, WithoutANotificationServiceTheFailureIsAnsweredNotThrown) {
  // Points the session bus at a path meant not to exist, so the outcome does not depend on the
  // machine's own desktop.
  testing::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tolvaren-bus");
  testing::ScopedEnv no_display("DISPLAY", std::nullopt);
  HeadlessAppHandle app;
  const auto shown = app.show_notification("Sync complete", "3 files uploaded");
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error().rfind("Failed to show notification: ", 0), 0u) << shown.error();
}

TEST(HeadlessAppHandle, EventsReachTheCoresListenersAndTheTrayCallsChangeNothing) {
  HeadlessAppHandle app;
  int heard = 0;
  app.listen_event(app_events::AppEvent::SettingsChanged, [&](const Json&) { ++heard; });
  EXPECT_TRUE(app.emit_event(app_events::AppEvent::SettingsChanged, Json::object()));
  // Read straight after the emit, so listeners must have run before it returns.
  EXPECT_EQ(heard, 1);
  EXPECT_FALSE(app.has_tray_icon(app_events::kMainTrayIconId));
  EXPECT_TRUE(app.set_tray_image(app_events::kMainTrayIconId, app_events::TrayImage::Busy));
  EXPECT_TRUE(app.set_tray_tooltip(app_events::kMainTrayIconId, app_events::tray_tooltip()));
}

}  // namespace
}  // namespace tolvaren::lib
