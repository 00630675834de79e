#pragma once
// App events on their way to browser pages: the host's application handle
// hands every event the core emits to an `EventHub`, and each open
// `GET /__events` stream drains a queue of its own. In the window the shell
// evaluates the page's event function instead; a browser has only HTTP.
//
// Thread-safe.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "app_events/app_handle.h"
#include "common/json.h"

namespace tolvaren::e2e {

class EventHub {
 public:
  // One open stream's queue of `{"name", "payload"}` texts.
  class Subscription {
   public:
    // The next events, waiting up to `wait` for one; empty after the wait,
    // on `stop` or once the hub closed (see `closed`).
    std::vector<std::string> next(std::chrono::milliseconds wait, const std::stop_token& stop);
    bool closed() const;

   private:
    friend class EventHub;
    mutable std::mutex mutex_;
    std::condition_variable_any ready_;
    std::deque<std::string> queue_;  // guarded by mutex_
    bool closed_ = false;            // guarded by mutex_
  };

  std::shared_ptr<Subscription> subscribe();
  void unsubscribe(const std::shared_ptr<Subscription>& subscription);
  // Queues the event on every open stream; answers how many got it.
  std::size_t publish(std::string_view name, const Json& payload);
  std::size_t subscriber_count();
  // Wakes and ends every stream; later subscriptions start closed.
  void close();

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<Subscription>> subscriptions_;  // guarded by mutex_
  bool closed_ = false;                                       // guarded by mutex_
};

// The host's application handle: events go to the hub, desktop
// notifications are kept for the tests to read (no notification service runs
// in the scratch session), and the tray calls succeed and change nothing, as
// without a display.
class HostAppHandle final : public app_events::AppHandle {
 public:
  explicit HostAppHandle(EventHub& hub) : hub_(hub) {}

  Result<void, std::string> show_notification(const std::string& title, const std::string& body) override;
  bool has_tray_icon(std::string_view id) override;
  Result<void, std::string> set_tray_image(std::string_view id, app_events::TrayImage image) override;
  Result<void, std::string> set_tray_tooltip(std::string_view id, std::string_view tooltip) override;

  // Every notification so far as {"title", "body"}, in order.
  Json notifications() const;

 protected:
  Result<void, std::string> deliver_event(app_events::AppEvent event, const Json& payload) override;

 private:
  EventHub& hub_;
  mutable std::mutex mutex_;
  Json notifications_ = Json::array();  // guarded by mutex_
};

// The event of this wire name, or none for a name the core never emits.
std::optional<app_events::AppEvent> app_event_named(std::string_view name);

}  // namespace tolvaren::e2e
