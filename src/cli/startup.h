#pragma once
// Run at login from the command line: the same autostart entry that the
// settings command and the tray switch, starting this executable with
// "--minimized".
#include <string>

#include "cli/outcome.h"
#include "common/result.h"

namespace tolvaren::cli {

// The error of both operations; `message()` is the text printed after
// "Failed to enable run at startup: ".
struct StartupError {
  enum class Kind { NotImplemented, Io, InvalidPath };
  Kind kind;
  std::string detail;  // the system's text for Io
  std::string message() const;
};

// Writes (or removes) the entry. A write or removal that fails is Io with the
// system's text; an executable path the entry cannot carry is InvalidPath.
Result<void, StartupError> enable_run_at_startup();
Result<void, StartupError> disable_run_at_startup();

// Both print their outcome.
Outcome enable_startup();
Outcome disable_startup();

}  // namespace tolvaren::cli
