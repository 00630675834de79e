/*
 * Renders a desktop autostart entry and treats that file as the only state of launch at login.
 * `launch_at_login_of_this_program` joins the running executable's path and the user's entry path
 * into a LaunchAtLogin. Its `enable` builds the text through `quote_exec_argument` and replaces
 * the file, `disable` deletes it and `is_enabled` reads it back. Nothing is cached in the object,
 * so an edit made by the desktop counts from the next call.
 */
#include <fmt/format.h>

#include <cstdlib>

#include "common/text.h"
#include "platform/app_paths.h"
#include "platform/autostart.h"
#include "platform_base/file_system.h"

namespace tolvaren::platform {

namespace {

constexpr std::string_view kEntryFileName = "tolvaren.desktop";

bool has_control_character(std::string_view text) {
  for (const char c : text) {
    // UTF-8 bytes from 0x80 up must pass; as signed chars they would be negative and fall below
    // 0x20.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return true;
  }
  return false;
}

// Whether one line of the entry is `Hidden=true`, blanks around `=` allowed.
bool is_hidden_line(std::string_view line) {
  const auto equals = line.find('=');
  if (equals == std::string_view::npos) return false;
  // The whole key is compared, with case, so neither "X-Hidden=true" nor "Hidden=True" matches.
  return trim_ascii_space(line.substr(0, equals)) == "Hidden" && trim_ascii_space(line.substr(equals + 1)) == "true";
}

}  // namespace

Result<std::string, std::string> quote_exec_argument(std::string_view argument) {
  if (has_control_character(argument)) return fail(std::string("the text holds a control character"));
  std::string quoted = "\"";
  for (const char c : argument) {
    switch (c) {
      // The quoting rule's backslash, itself escaped by the string rule that
      // readers undo first: `\$` alone is an invalid escape to GLib.
      case '"':
      case '`':
      case '$':
        // For `$` the file gets two backslashes and `$`. The string rule reduces that to one
        // backslash and `$`, and the quoting rule then to a plain `$`.
        quoted += "\\\\";
        quoted += c;
        break;
      case '\\':
        // Four backslashes in the file become two after the string rule and one after the quoting
        // rule.
        quoted += "\\\\\\\\";
        break;
      case '%':
        // A single `%` would start a field code such as `%f`, which launchers replace.
        quoted += "%%";
        break;
      default:
        quoted += c;
    }
  }
  quoted += '"';
  return quoted;
}

LaunchAtLogin::LaunchAtLogin(std::filesystem::path entry, std::filesystem::path program, std::vector<std::string> args)
    : entry_(std::move(entry)), program_(std::move(program)), args_(std::move(args)) {}

Result<std::string, std::string> LaunchAtLogin::entry_text() const {
  auto exec = quote_exec_argument(program_.string());
  if (!exec) return fail(fmt::format("Invalid program path for autostart: {}", exec.error()));
  for (const auto& arg : args_) {
    auto quoted = quote_exec_argument(arg);
    if (!quoted) return fail(fmt::format("Invalid autostart argument: {}", quoted.error()));
    *exec += ' ' + *quoted;
  }
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Tolvaren\n"
      "Comment=Keeps your folders in step with cloud storage\n"
      "Exec={}\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      *exec);
}

Result<void, std::string> LaunchAtLogin::enable() const {
  // Rendered before the disk is touched, so a path that cannot be quoted leaves an existing entry
  // as it was.
  auto text = entry_text();
  if (!text) return fail(text.error());
  if (auto made = create_private_folder(entry_.parent_path()); !made) {
    return fail(fmt::format("Failed to create {}: {}", entry_.parent_path().string(), made.error().message()));
  }
  if (auto written = write_private_file_atomically(entry_, *text); !written) {
    return fail(fmt::format("Failed to write {}: {}", entry_.string(), written.error().message()));
  }
  return {};
}

Result<void, std::string> LaunchAtLogin::disable() const {
  std::error_code ec;
  // For a missing file, remove returns false and leaves `ec` clear, so disabling twice succeeds.
  std::filesystem::remove(entry_, ec);
  if (ec) return fail(fmt::format("Failed to remove {}: {}", entry_.string(), ec.message()));
  return {};
}

Result<bool, std::string> LaunchAtLogin::is_enabled() const {
  auto status = file_status(entry_);
  if (!status) return fail(fmt::format("Failed to read {}: {}", entry_.string(), status.error().message()));
  if (!*status) return false;
  auto text = read_whole_file(entry_);
  if (!text) return fail(fmt::format("Failed to read {}: {}", entry_.string(), text.error().message()));
  bool hidden = false;
  // One matching line is enough to switch the entry off; a later "Hidden=false" does not undo it.
  for_each_piece(*text, '\n', [&](std::string_view line) { hidden = hidden || is_hidden_line(line); });
  return !hidden;
}

std::optional<std::filesystem::path> autostart_entry_path() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) {
    std::filesystem::path base(xdg);
    // A relative value is ignored and falls through to the default below the home folder.
    if (base.is_absolute()) return base / "autostart" / kEntryFileName;
  }
  auto home = home_folder();
  if (!home) return std::nullopt;
  return *home / ".config" / "autostart" / kEntryFileName;
}

Result<LaunchAtLogin, std::string> launch_at_login_of_this_program() {
  std::error_code ec;
  // The error_code overload turns an unreadable link into a returned failure instead of an
  // exception.
  auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(fmt::format("Failed to find the running program: {}", ec.message()));
  auto entry = autostart_entry_path();
  if (!entry) return fail(std::string("Failed to find the autostart folder: no home folder"));
  return LaunchAtLogin(std::move(*entry), std::move(program), {std::string(kMinimizedArgument)});
}

}  // namespace tolvaren::platform
