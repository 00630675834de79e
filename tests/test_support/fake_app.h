#pragma once
// A recording stand-in for the desktop shell's application handle.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "app_events/app_handle.h"

namespace tolvaren::testing {

class FakeApp : public app_events::AppHandle {
 public:
  struct Notification {
    std::string title;
    std::string body;
  };
  struct Event {
    std::string name;
    Json payload;
  };

  Result<void, std::string> show_notification(const std::string& title, const std::string& body) override;
  bool has_tray_icon(std::string_view id) override;
  Result<void, std::string> set_tray_image(std::string_view id, app_events::TrayImage image) override;
  Result<void, std::string> set_tray_tooltip(std::string_view id, std::string_view tooltip) override;

  std::vector<Notification> notifications() const;
  // The notifications once there are at least `count`, or those there are
  // when `timeout` has passed. A run shows its notification after its event
  // has gone out, so a client that has seen the event may be ahead of it.
  std::vector<Notification> notifications_once(std::size_t count,
                                               std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  std::vector<Event> events() const;
  std::vector<app_events::TrayImage> tray_images() const;
  std::vector<std::string> tooltips() const;

  // Knobs for failure paths.
  bool tray_present = true;
  bool fail_tray_image = false;
  // Notifications fail and are not recorded.
  std::atomic<bool> fail_notifications = false;

 protected:
  Result<void, std::string> deliver_event(app_events::AppEvent event, const Json& payload) override;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable notified_;   // a notification was recorded
  std::vector<Notification> notifications_;    // guarded by mutex_
  std::vector<Event> events_;                  // guarded by mutex_
  std::vector<app_events::TrayImage> images_;  // guarded by mutex_
  std::vector<std::string> tooltips_;          // guarded by mutex_
};

}  // namespace tolvaren::testing
