#pragma once
// The tray menu's check item "Run at Startup". The shell registers it as
// managed state when it builds the tray menu; a core that runs without a tray
// (the command line, the tests) simply has none.
#include <string>

#include "common/result.h"

namespace tolvaren::app_events {

inline constexpr const char* kAutostartMenuItemText = "Run at Startup";

// Implementations must be thread-safe: settings commands set it from the
// dispatching thread.
class AutostartMenuItem {
 public:
  virtual ~AutostartMenuItem() = default;
  // Shows the item checked or unchecked; the error text of the shell on failure.
  virtual Result<void, std::string> set_checked(bool checked) = 0;
};

}  // namespace tolvaren::app_events
