/*
 * Keeps a copy of what passes through the application handle in vectors under one mutex, and
 * answers each query with a copy of its list, so a test can read while other threads still call.
 * The failure knobs are checked before anything is stored, so a rejected call leaves no record.
 */
#include "test_support/fake_app.h"

namespace tolvaren::testing {

Result<void, std::string> FakeApp::show_notification(const std::string& title, const std::string& body) {
  if (fail_notifications) return fail(std::string("no notification daemon"));
  {
    std::lock_guard lock(mutex_);
    notifications_.push_back({title, body});
  }
  // Notified after the lock's scope has closed, so a woken waiter can take the mutex at once.
  notified_.notify_all();
  return {};
}

Result<void, std::string> FakeApp::deliver_event(app_events::AppEvent event, const Json& payload) {
  std::lock_guard lock(mutex_);
  events_.push_back({std::string(app_events::to_string(event)), payload});
  return {};
}

bool FakeApp::has_tray_icon(std::string_view id) { return tray_present && id == app_events::kMainTrayIconId; }

Result<void, std::string> FakeApp::set_tray_image(std::string_view, app_events::TrayImage image) {
  if (fail_tray_image) return fail(std::string("image rejected"));
  std::lock_guard lock(mutex_);
  images_.push_back(image);
  return {};
}

Result<void, std::string> FakeApp::set_tray_tooltip(std::string_view, std::string_view tooltip) {
  std::lock_guard lock(mutex_);
  tooltips_.emplace_back(tooltip);
  return {};
}

std::vector<FakeApp::Notification> FakeApp::notifications() const {
  std::lock_guard lock(mutex_);
  return notifications_;
}

std::vector<FakeApp::Notification> FakeApp::notifications_once(std::size_t count,
                                                               std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The condition is checked before the first wait, so a count already reached returns
  // immediately. The result is ignored because a timeout also returns whatever is there.
  notified_.wait_for(lock, timeout, [&] { return notifications_.size() >= count; });
  return notifications_;
}

std::vector<FakeApp::Event> FakeApp::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<app_events::TrayImage> FakeApp::tray_images() const {
  std::lock_guard lock(mutex_);
  return images_;
}

std::vector<std::string> FakeApp::tooltips() const {
  std::lock_guard lock(mutex_);
  return tooltips_;
}

}  // namespace tolvaren::testing
