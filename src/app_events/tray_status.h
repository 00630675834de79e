#pragma once
// The tray icon's busy state, shared by everything that starts a sync.
#include <atomic>
#include <memory>

#include "app_events/app_handle.h"

namespace tolvaren::app_events {

// Built once by the shell and shared for the whole run. The engine switches
// it through the per-pair sync guard.
struct TrayStatus {
  explicit TrayStatus(std::shared_ptr<AppHandle> handle) : app(std::move(handle)) {}
  std::shared_ptr<AppHandle> app;
  std::atomic<bool> busy{false};
};

// Swaps the busy flag for `busy`; when it changed, sets the main tray icon's
// image and tooltip. Never fails: problems are logged under the tray target.
void update_tray_icon(TrayStatus& tray, bool busy);

}  // namespace tolvaren::app_events
