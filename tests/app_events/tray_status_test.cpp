/*
 * Checks that a missing tray icon or a rejected image ends in a log line and not in a failure of
 * the caller, using a fake app whose faults are switched on between calls.
 */
#include "app_events/tray_status.h"

#include <gtest/gtest.h>

#include "test_support/fake_app.h"
#include "test_support/log_capture.h"

namespace tolvaren::app_events {
namespace {

using tolvaren::testing::FakeApp;

TEST(UpdateTrayIcon, MissingIconAndFailuresAreOnlyLogged) {
  tolvaren::testing::LogCapture logs;
  auto app = std::make_shared<FakeApp>();
  TrayStatus tray(app);
  app->tray_present = false;
  update_tray_icon(tray, true);
  EXPECT_TRUE(logs.contains("Tray icon 'main' not found when updating icon"));
  app->tray_present = true;
  app->fail_tray_image = true;
  update_tray_icon(tray, false);
  EXPECT_TRUE(logs.contains("Failed to update tray icon: image rejected"));
  // Two calls but one tooltip: the call that found no tray icon set none.
  EXPECT_EQ(app->tooltips().size(), 1u) << "the tooltip is still set";
}

}  // namespace
}  // namespace tolvaren::app_events
