/*
 * Fans app events out to the open event streams, with a queue for each stream so that a slow
 * reader holds up no other. `HostAppHandle` passes the core's events to `EventHub::publish`, which
 * appends one text to every subscription, and each stream collects its own with `next`. Where both
 * locks are needed, the hub's is taken before the subscription's, and new code must keep that
 * order. Closing is final for the hub.
 */
#include "e2e/event_stream.h"

#include <algorithm>

namespace tolvaren::e2e {

std::vector<std::string> EventHub::Subscription::next(std::chrono::milliseconds wait, const std::stop_token& stop) {
  std::unique_lock lock(mutex_);
  // The result is ignored because the queue tells enough: a timeout or a stop normally leaves it
  // empty. Events queued before a close are still handed out, so a reader should use them before
  // it acts on `closed`.
  ready_.wait_for(lock, stop, wait, [this] { return closed_ || !queue_.empty(); });
  std::vector<std::string> events(queue_.begin(), queue_.end());
  queue_.clear();
  return events;
}

bool EventHub::Subscription::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::shared_ptr<EventHub::Subscription> EventHub::subscribe() {
  auto subscription = std::make_shared<Subscription>();
  std::lock_guard lock(mutex_);
  if (closed_) {
    // Needs no lock on the subscription, which no other thread has seen yet.
    subscription->closed_ = true;
  } else {
    subscriptions_.push_back(subscription);
  }
  return subscription;
}

void EventHub::unsubscribe(const std::shared_ptr<Subscription>& subscription) {
  std::lock_guard lock(mutex_);
  std::erase(subscriptions_, subscription);
}

std::size_t EventHub::publish(std::string_view name, const Json& payload) {
  // Built once, before the lock. Invalid UTF-8 is replaced, as the dump would otherwise throw into
  // whoever emitted the event.
  const std::string text =
      Json{{"name", name}, {"payload", payload}}.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::lock_guard lock(mutex_);
  for (const auto& subscription : subscriptions_) {
    {
      std::lock_guard queue_lock(subscription->mutex_);
      subscription->queue_.push_back(text);
    }
    subscription->ready_.notify_all();
  }
  return subscriptions_.size();
}

std::size_t EventHub::subscriber_count() {
  std::lock_guard lock(mutex_);
  return subscriptions_.size();
}

void EventHub::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  for (const auto& subscription : subscriptions_) {
    {
      std::lock_guard queue_lock(subscription->mutex_);
      subscription->closed_ = true;
    }
    subscription->ready_.notify_all();
  }
  subscriptions_.clear();
}

Result<void, std::string> HostAppHandle::show_notification(const std::string& title, const std::string& body) {
  std::lock_guard lock(mutex_);
  notifications_.push_back({{"title", title}, {"body", body}});
  return {};
}

bool HostAppHandle::has_tray_icon(std::string_view) { return false; }

Result<void, std::string> HostAppHandle::set_tray_image(std::string_view, app_events::TrayImage) { return {}; }

Result<void, std::string> HostAppHandle::set_tray_tooltip(std::string_view, std::string_view) { return {}; }

Json HostAppHandle::notifications() const {
  std::lock_guard lock(mutex_);
  return notifications_;
}

Result<void, std::string> HostAppHandle::deliver_event(app_events::AppEvent event, const Json& payload) {
  hub_.publish(app_events::to_string(event), payload);
  return {};
}

std::optional<app_events::AppEvent> app_event_named(std::string_view name) {
  using app_events::AppEvent;
  // This list is kept by hand: an event missing from it is treated as an unknown name.
  for (AppEvent event : {AppEvent::SyncScanning, AppEvent::SyncStart, AppEvent::SyncProgress, AppEvent::SyncComplete,
                         AppEvent::SyncError, AppEvent::ActivityChanged, AppEvent::SettingsChanged}) {
    if (app_events::to_string(event) == name) return event;
  }
  return std::nullopt;
}

}  // namespace tolvaren::e2e
