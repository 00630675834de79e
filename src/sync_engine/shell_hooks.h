#pragma once
// What the sync engine needs of the desktop shell: the tray icon's busy state,
// desktop notifications and app events to the front-end. The shell fills in
// `AppHandle`; the command line has none, and tests use a recording fake.
#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace tolvaren::sync_engine {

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
// engine calls them from any task. Failures come back as texts.
class AppHandle {
 public:
  virtual ~AppHandle() = default;

  virtual Result<void, std::string> show_notification(const std::string& title, const std::string& body) = 0;
  virtual Result<void, std::string> emit_event(AppEvent event, const Json& payload) = 0;

  // False when the shell has no tray icon with this id.
  virtual bool has_tray_icon(std::string_view id) = 0;
  virtual Result<void, std::string> set_tray_image(std::string_view id, TrayImage image) = 0;
  virtual Result<void, std::string> set_tray_tooltip(std::string_view id, std::string_view tooltip) = 0;
};

// The tray icon's shared state, built once by the shell and shared for the
// whole run. The engine switches it through the per-pair sync guard.
struct TrayStatus {
  explicit TrayStatus(std::shared_ptr<AppHandle> handle) : app(std::move(handle)) {}
  std::shared_ptr<AppHandle> app;
  std::atomic<bool> busy{false};
};

// Swaps the busy flag for `busy`; when it changed, sets the main tray icon's
// image and tooltip. Never fails: problems are logged under the tray target.
void update_tray_icon(TrayStatus& tray, bool busy);

}  // namespace tolvaren::sync_engine
