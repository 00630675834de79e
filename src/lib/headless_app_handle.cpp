/*
 * Only notifications do any work here, passed to the notifier with its result returned as it
 * stands; without a display the remaining calls answer success or false at once, so callers need
 * no special case.
 */
#include "lib/headless_app_handle.h"

namespace tolvaren::lib {

Result<void, std::string> HeadlessAppHandle::show_notification(const std::string& title, const std::string& body) {
  return notifier_.show(title, body);
}

bool HeadlessAppHandle::has_tray_icon(std::string_view) { return false; }

Result<void, std::string> HeadlessAppHandle::set_tray_image(std::string_view, app_events::TrayImage) { return {}; }

Result<void, std::string> HeadlessAppHandle::set_tray_tooltip(std::string_view, std::string_view) { return {}; }

Result<void, std::string> HeadlessAppHandle::deliver_event(app_events::AppEvent, const Json&) { return {}; }

}  // namespace tolvaren::lib
