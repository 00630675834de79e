/*
 * Wraps libnotify's process-wide session: construction opens it under the application's name and
 * destruction closes it. Showing a notification and probing the service both hold one mutex for
 * the whole call.
 */
#include "lib/desktop_notifier.h"

#include <libnotify/notify.h>

namespace tolvaren::lib {

namespace {
constexpr const char* kAppName = "Tolvaren";
}

DesktopNotifier::DesktopNotifier() { notify_init(kAppName); }

DesktopNotifier::~DesktopNotifier() {
  if (notify_is_initted()) notify_uninit();
}

Result<void, std::string> DesktopNotifier::show(const std::string& title, const std::string& body) {
  std::lock_guard lock(mutex_);
  NotifyNotification* notification = notify_notification_new(title.c_str(), body.c_str(), nullptr);
  GError* error = nullptr;
  const bool shown = notify_notification_show(notification, &error);
  g_object_unref(notification);
  if (shown) return {};
  // A failed show need not set `error`, so the message has a fallback text; a set error is freed
  // only after its text is copied.
  std::string message = error ? error->message : "the notification service did not answer";
  if (error) g_error_free(error);
  return fail("Failed to show notification: " + message);
}

bool DesktopNotifier::service_available() {
  std::lock_guard lock(mutex_);
  char *name = nullptr, *vendor = nullptr, *version = nullptr, *spec = nullptr;
  const bool answered = notify_get_server_info(&name, &vendor, &version, &spec);
  // The four strings belong to the caller, and `g_free` accepts the nulls left when no service
  // answers.
  g_free(name);
  g_free(vendor);
  g_free(version);
  g_free(spec);
  return answered;
}

}  // namespace tolvaren::lib
