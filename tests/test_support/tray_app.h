#pragma once
// A recording application handle whose tray methods reach the tray icon
// attached to it, as the desktop shell's handle does; notifications and
// events are recorded as by `FakeApp`.
#include "test_support/fake_app.h"

namespace tolvaren::testing {

class TrayApp : public FakeApp {
 public:
  bool has_tray_icon(std::string_view id) override { return AppHandle::has_tray_icon(id); }
  Result<void, std::string> set_tray_image(std::string_view id, app_events::TrayImage image) override {
    return AppHandle::set_tray_image(id, image);
  }
  Result<void, std::string> set_tray_tooltip(std::string_view id, std::string_view tooltip) override {
    return AppHandle::set_tray_tooltip(id, tooltip);
  }
};

}  // namespace tolvaren::testing
