#pragma once
// What the core asks of the desktop shell: desktop notifications, app events
// to the front-end (and to the core's own listeners) and the tray icon. The shell fills in `AppHandle`; the
// command line has none, and tests use a recording fake. It sits below the
// engine and the commands, so that either can emit events without including
// the other.
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace tolvaren::app_events {

// The app events the core emits to the front-end; `to_string` gives the wire name.
enum class AppEvent {
  SyncScanning,
  SyncStart,
  SyncProgress,
  SyncComplete,
  SyncError,
  ActivityChanged,
  SettingsChanged
};
std::string_view to_string(AppEvent event);

enum class TrayImage { Idle, Busy };

inline constexpr std::string_view kMainTrayIconId = "main";
inline constexpr std::string_view kTrayTooltip = "Tolvaren v5.7.0";

// The desktop application's handle. Implementations must be thread-safe: the
// core calls them from any task. Failures come back as texts.
class AppHandle {
 public:
  using Listener = std::function<void(const Json& payload)>;

  virtual ~AppHandle() = default;

  virtual Result<void, std::string> show_notification(const std::string& title, const std::string& body) = 0;
  // Delivers the event to the front-end, then calls the core's listeners of
  // that event on the emitting thread (whatever the delivery answered). The
  // answer is the delivery's.
  Result<void, std::string> emit_event(AppEvent event, const Json& payload);
  // From now on `listener` hears every `event` emitted through this handle.
  // Listeners must be short and must not emit: they run on the emitter's
  // thread. There is no removal; a listener that outlives its owner holds a
  // weak reference and does nothing.
  void listen_event(AppEvent event, Listener listener);

  // False when the shell has no tray icon with this id.
  virtual bool has_tray_icon(std::string_view id) = 0;
  virtual Result<void, std::string> set_tray_image(std::string_view id, TrayImage image) = 0;
  virtual Result<void, std::string> set_tray_tooltip(std::string_view id, std::string_view tooltip) = 0;

 protected:
  // The shell's (or a fake's) delivery of an event to the front-end.
  virtual Result<void, std::string> deliver_event(AppEvent event, const Json& payload) = 0;

 private:
  struct Subscription {
    AppEvent event;
    Listener listener;
  };
  std::mutex listeners_mutex_;
  std::vector<Subscription> listeners_;  // guarded by listeners_mutex_
};

}  // namespace tolvaren::app_events
