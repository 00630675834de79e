/*
 * Switches the login entry of this program on or off and turns failures into a StartupError. Both
 * directions share change_registration, which looks up the entry and applies the given change. The
 * outer pair of functions prints the result and reduces it to an Outcome.
 */
#include "cli/startup.h"

#include <fmt/format.h>

#include "cli/console.h"
#include "platform/autostart.h"

namespace tolvaren::cli {
namespace {

// Errors are told apart by this prefix alone. If the autostart code worded its message
// differently, a bad path would be reported as Io.
constexpr std::string_view kInvalidProgram = "Invalid program path for autostart: ";

StartupError startup_error(const std::string& text) {
  // The detail stays empty because message() has a fixed text for this kind.
  if (text.starts_with(kInvalidProgram)) return {StartupError::Kind::InvalidPath, {}};
  return {StartupError::Kind::Io, text};
}

template <class Change>
Result<void, StartupError> change_registration(Change change) {
  auto login = platform::launch_at_login_of_this_program();
  // A failed lookup is Io whatever its text says; only errors from the change itself are
  // classified by prefix.
  if (!login) return fail(StartupError{StartupError::Kind::Io, login.error()});
  if (auto changed = change(*login); !changed) return fail(startup_error(changed.error()));
  return {};
}

}  // namespace

std::string StartupError::message() const {
  switch (kind) {
    case Kind::NotImplemented:
      return "Not implemented on this platform";
    case Kind::Io:
      return fmt::format("I/O error: {}", detail);
    case Kind::InvalidPath:
      return "Failed to parse directory path";
  }
  // Reached only if kind holds a value outside the enum.
  return {};
}

Result<void, StartupError> enable_run_at_startup() {
  return change_registration([](const platform::LaunchAtLogin& login) { return login.enable(); });
}

Result<void, StartupError> disable_run_at_startup() {
  return change_registration([](const platform::LaunchAtLogin& login) { return login.disable(); });
}

Outcome enable_startup() {
  auto enabled = enable_run_at_startup();
  if (enabled) {
    print_line("Successfully enabled run at startup.");
    return Outcome::Done;
  }
  print_error(fmt::format("Failed to enable run at startup: {}", enabled.error().message()));
  return Outcome::Failed;
}

Outcome disable_startup() {
  auto disabled = disable_run_at_startup();
  if (disabled) {
    print_line("Successfully disabled run at startup.");
    return Outcome::Done;
  }
  print_error(fmt::format("Failed to disable run at startup: {}", disabled.error().message()));
  return Outcome::Failed;
}

}  // namespace tolvaren::cli
