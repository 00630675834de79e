/*
 * Hands targets to the desktop by two routes: a D-Bus call that selects a file in the file
 * manager, and xdg-open run as a child process. Revealing tries the bus first with a
 * percent-encoded URI, and on any error logs it and opens the parent folder through the second
 * route. No state is kept between calls; each reveal opens its own bus connection and closes it
 * again.
 */
#include <systemd/sd-bus.h>

#include <chrono>
#include <cstring>
#include <memory>

#include "platform/opener.h"
#include "platform_base/process.h"
#include "telemetry/logger.h"

namespace tolvaren::platform {
namespace {

constexpr std::string_view kTarget = "tolvaren_lib::platform::opener";
// xdg-open normally hands over and ends at once; a generic fallback may keep
// running as long as the application it started. Past this wait the handler
// counts as started.
constexpr auto kHandOverWait = std::chrono::seconds(5);
// In microseconds, so 5 s: bounds how long a silent file manager can hold up the fallback.
constexpr std::uint64_t kBusCallTimeoutUsec = 5'000'000;

struct BusDeleter {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using BusPtr = std::unique_ptr<sd_bus, BusDeleter>;

// Consumes `error`: the text is copied out before the free, since name and message belong to it.
// `r` is a negative errno, used when the bus supplied no error of its own.
std::string bus_error_text(sd_bus_error& error, int r) {
  std::string text = sd_bus_error_is_set(&error) ? std::string(error.name) + ": " + (error.message ? error.message : "")
                                                 : std::string(std::strerror(-r));
  sd_bus_error_free(&error);
  return text;
}

// org.freedesktop.FileManager1.ShowItems([uri], "") on the session bus.
Result<void, std::string> show_items(const std::string& uri) {
  sd_bus* raw = nullptr;
  if (const int r = sd_bus_open_user(&raw); r < 0) return fail(std::string(std::strerror(-r)));
  BusPtr bus(raw);
  sd_bus_set_method_call_timeout(bus.get(), kBusCallTimeoutUsec);
  sd_bus_message* call = nullptr;
  int r = sd_bus_message_new_method_call(bus.get(), &call, "org.freedesktop.FileManager1",
                                         "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1", "ShowItems");
  if (r < 0) return fail(std::string(std::strerror(-r)));
  // Declared after `bus`, so the message is released before its connection is closed, on the early
  // returns too.
  std::unique_ptr<sd_bus_message, decltype(&sd_bus_message_unref)> message(call, &sd_bus_message_unref);
  // "as" is an array of strings, preceded by its element count: one URI here. The "s" after it is
  // the startup id, left empty.
  r = sd_bus_message_append(call, "as", 1, uri.c_str());
  if (r >= 0) r = sd_bus_message_append(call, "s", "");
  if (r < 0) return fail(std::string(std::strerror(-r)));
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  r = sd_bus_call(bus.get(), call, 0, &error, &reply);
  // Released before the result is checked; on failure it is still null, which the unref accepts.
  sd_bus_message_unref(reply);
  if (r < 0) return fail(bus_error_text(error, r));
  sd_bus_error_free(&error);
  return {};
}

bool is_unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '/';
}

}  // namespace

std::string file_uri(const std::filesystem::path& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const std::string absolute = std::filesystem::absolute(path).lexically_normal().native();
  std::string uri = "file://";
  // Unsigned, so bytes of 0x80 and above stay positive and both halves index kHex within 0 to 15.
  // A space (0x20) becomes "%20", and a two-byte UTF-8 character becomes two escapes.
  for (const unsigned char c : absolute) {
    if (is_unreserved(c)) {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 0x0F];
    }
  }
  return uri;
}

Result<void, std::string> open_with_desktop(const std::string& target) {
  if (target.empty()) return fail(std::string("Refusing to open an empty target"));
  if (target.front() == '-') return fail("Refusing to open a target that begins with '-': " + target);
  auto child = Process::spawn(ProcessCommand{.program = "xdg-open", .args = {target}});
  if (!child) return fail("Failed to start xdg-open: " + child.error());
  // Three outcomes: an error from waiting, an empty value when the handler still runs after the
  // wait, which counts as success, or an exit status, which must be successful.
  auto ended = child->wait_for(kHandOverWait);
  if (!ended) return fail("Failed to start xdg-open: " + ended.error());
  if (*ended && !(*ended)->success()) return fail("xdg-open could not open " + target + ": " + (*ended)->text());
  return {};
}

Result<void, std::string> reveal_in_file_manager(const std::filesystem::path& file) {
  // "x.desktop/" names the file itself, and its parent_path() would too: the
  // opener would then launch it. Normalised, the parent is the real folder.
  std::filesystem::path item = std::filesystem::absolute(file).lexically_normal();
  // A trailing slash leaves an empty filename: "/a/x.desktop/" becomes "/a/x.desktop", whose
  // parent is then "/a". The root "/" has no relative part and stays as it is.
  if (!item.has_filename() && item.has_relative_path()) item = item.parent_path();
  const auto shown = show_items(file_uri(item));
  if (shown) return {};
  telemetry::debug(kTarget, "The file manager could not show {} ({}); opening its folder", item.string(),
                   shown.error());
  const std::filesystem::path folder = item.parent_path();
  std::error_code error;
  // The error code keeps a missing or unreadable folder from throwing; it simply counts as not a
  // folder.
  if (!std::filesystem::is_directory(folder, error)) {
    return fail("Refusing to open " + folder.string() + ": it is not a folder");
  }
  return open_with_desktop(folder.string());
}

}  // namespace tolvaren::platform
