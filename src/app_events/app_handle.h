#pragma once
// What the core asks of the desktop shell: desktop notifications, app events
// to the front-end and the tray icon. The shell fills in `AppHandle`; the
// command line has none, and tests use a recording fake. It sits below the
// engine and the commands, so that either can emit events without including
// the other.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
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
// "Tolvaren v5.7.0", with the program's version.
std::string tray_tooltip();

// The shell's tray icon as the core reaches it, through the application
// handle. Implementations must be thread-safe.
class TrayIconControl {
 public:
  virtual ~TrayIconControl() = default;
  // False when the shell has no tray icon with this id.
  virtual bool has_icon(std::string_view id) const = 0;
  virtual Result<void, std::string> set_image(TrayImage image) = 0;
  virtual Result<void, std::string> set_tooltip(std::string_view tooltip) = 0;
};

// A handler of the core's own for one app event; it runs on the emitter's
// thread, after the event was handed to the front-end, and must not emit.
using AppEventListener = std::function<void(const Json& payload)>;

// The desktop application's handle. Implementations must be thread-safe: the
// core calls them from any task. Failures come back as texts.
class AppHandle {
 public:
  virtual ~AppHandle() = default;

  virtual Result<void, std::string> show_notification(const std::string& title, const std::string& body) = 0;

  // Hands the event to the front-end (`deliver_event`), then calls every
  // listener of that event, whatever the delivery answered; answers the
  // delivery's outcome.
  Result<void, std::string> emit_event(AppEvent event, const Json& payload);
  // Registers `listener` for every later emission of `event`; listeners stay
  // for the handle's life.
  void listen_event(AppEvent event, AppEventListener listener);

  // Hands the tray icon, once the shell has built it, to the three tray
  // methods below. The handle keeps only a weak reference: whoever built the
  // icon owns it (the icon's menu reaches back to this handle).
  void attach_tray_icon(std::weak_ptr<TrayIconControl> icon);

  // By default the attached icon's answers: false, and "Tray icon '{}' not
  // found", while there is none (not attached yet, or gone). A handle without
  // a tray may answer for itself.
  virtual bool has_tray_icon(std::string_view id);
  virtual Result<void, std::string> set_tray_image(std::string_view id, TrayImage image);
  virtual Result<void, std::string> set_tray_tooltip(std::string_view id, std::string_view tooltip);

 protected:
  // The shell's delivery of an event to every window of the front-end.
  virtual Result<void, std::string> deliver_event(AppEvent event, const Json& payload) = 0;

 private:
  // The attached icon with this id, or null.
  std::shared_ptr<TrayIconControl> tray_icon(std::string_view id) const;

  std::mutex listeners_mutex_;
  std::vector<std::pair<AppEvent, AppEventListener>> listeners_;  // guarded by listeners_mutex_
  mutable std::mutex tray_mutex_;
  std::weak_ptr<TrayIconControl> tray_icon_;  // guarded by tray_mutex_
};

}  // namespace tolvaren::app_events
