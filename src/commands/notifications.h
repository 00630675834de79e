#pragma once
// The front-end's own desktop notification.
#include <string>

#include "commands/command_env.h"

namespace tolvaren::commands {

// Shows `title` and `body` through the application handle's notification
// hook: true when it was shown, false when showing failed or there is no
// handle (the command line). Never fails; reads no setting.
CommandResult notify_send_linux(const CommandEnv& env, const std::string& title, const std::string& body);

}  // namespace tolvaren::commands
