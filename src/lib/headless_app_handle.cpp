#include "lib/headless_app_handle.h"

#include <libnotify/notify.h>

#include <string>

namespace tolvaren::lib {

namespace {
constexpr const char* kAppName = "Tolvaren";
}

HeadlessAppHandle::HeadlessAppHandle() { notify_init(kAppName); }

HeadlessAppHandle::~HeadlessAppHandle() {
  if (notify_is_initted()) notify_uninit();
}

Result<void, std::string> HeadlessAppHandle::show_notification(const std::string& title, const std::string& body) {
  std::lock_guard lock(notify_mutex_);
  NotifyNotification* notification = notify_notification_new(title.c_str(), body.c_str(), nullptr);
  GError* error = nullptr;
  const bool shown = notify_notification_show(notification, &error);
  g_object_unref(notification);
  if (shown) return {};
  std::string message = error ? error->message : "the notification service did not answer";
  if (error) g_error_free(error);
  return fail("Failed to show notification: " + message);
}

bool HeadlessAppHandle::has_tray_icon(std::string_view) { return false; }

Result<void, std::string> HeadlessAppHandle::set_tray_image(std::string_view, app_events::TrayImage) { return {}; }

Result<void, std::string> HeadlessAppHandle::set_tray_tooltip(std::string_view, std::string_view) { return {}; }

Result<void, std::string> HeadlessAppHandle::deliver_event(app_events::AppEvent, const Json&) { return {}; }

}  // namespace tolvaren::lib
