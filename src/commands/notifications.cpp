/*
 * Passes a desktop notification to the application handle and answers whether it was shown; a
 * missing handle and a failed display both become false, not an error.
 */
#include "commands/notifications.h"

#include "telemetry/logger.h"

namespace tolvaren::commands {

CommandResult notify_send_linux(const CommandEnv& env, const std::string& title, const std::string& body) {
  if (!env.app) return OrderedJson(false);
  if (auto shown = env.app->show_notification(title, body); !shown) {
    telemetry::debug("tolvaren_lib::commands::notifications", "Notification not shown: {}", shown.error());
    return OrderedJson(false);
  }
  return OrderedJson(true);
}

}  // namespace tolvaren::commands
