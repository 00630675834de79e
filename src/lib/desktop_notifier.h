#pragma once
// Desktop notifications through libnotify, for every application handle of
// the shell (with or without a window).
//
// Thread-safe.
#include <mutex>
#include <string>

#include "common/result.h"

namespace tolvaren::lib {

class DesktopNotifier {
 public:
  DesktopNotifier();
  ~DesktopNotifier();
  DesktopNotifier(const DesktopNotifier&) = delete;
  DesktopNotifier& operator=(const DesktopNotifier&) = delete;

  // Fails with "Failed to show notification: {}" and the service's text, for
  // instance when no notification service runs on the session bus.
  Result<void, std::string> show(const std::string& title, const std::string& body);
  // Whether a notification service answers on the session bus.
  bool service_available();

 private:
  std::mutex mutex_;  // libnotify is not safe to enter from several threads at once
};

}  // namespace tolvaren::lib
