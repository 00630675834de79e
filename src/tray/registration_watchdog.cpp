/*
 * Follows the tray host's name on the session bus and registers the item itself when nobody else
 * has done so in time. A host that appears starts a one-shot timer; when it fires with
 * `registered_` still false, an asynchronous call goes to the host, and its reply sets the flag or
 * logs the refusal. The callbacks get a bare pointer to the watchdog, so the destructor has to
 * shut off each of them.
 */
#include "tray/registration_watchdog.h"

#include "telemetry/logger.h"

namespace tolvaren::tray {

namespace {

constexpr std::string_view kTrayLog = "tolvaren_lib::tray";
constexpr const char* kHostName = "org.kde.StatusNotifierWatcher";
constexpr const char* kHostPath = "/StatusNotifierWatcher";
constexpr const char* kHostInterface = "org.kde.StatusNotifierWatcher";

}  // namespace

RegistrationWatchdog::RegistrationWatchdog(GDBusConnection* connection, std::string item_path,
                                           std::chrono::milliseconds patience)
    : connection_(G_DBUS_CONNECTION(g_object_ref(connection))),
      item_path_(std::move(item_path)),
      patience_(patience),
      cancellable_(g_cancellable_new()) {
  watch_ = g_bus_watch_name_on_connection(connection_, kHostName, G_BUS_NAME_WATCHER_FLAGS_NONE, &on_host_appeared,
                                          &on_host_vanished, this, nullptr);
}

RegistrationWatchdog::~RegistrationWatchdog() {
  // The watch goes first, because a host appearing could otherwise start the timer again.
  g_bus_unwatch_name(watch_);
  stop_waiting();
  // The reply of a registration on its way then comes as "cancelled" and
  // leaves this object alone.
  g_cancellable_cancel(cancellable_);
  g_object_unref(cancellable_);
  g_object_unref(connection_);
}

// Zero stands for no timer; GLib complains when asked to remove a source that is already gone.
void RegistrationWatchdog::stop_waiting() {
  if (patience_timer_) g_source_remove(patience_timer_);
  patience_timer_ = 0;
}

// Leaves `registered_` as it is: the indicator may have reported success before this callback
// came, and the timer then finds nothing to do.
void RegistrationWatchdog::on_host_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer self) {
  auto& watchdog = *static_cast<RegistrationWatchdog*>(self);
  watchdog.host_present_ = true;
  watchdog.stop_waiting();
  watchdog.patience_timer_ = g_timeout_add(static_cast<guint>(watchdog.patience_.count()), &on_patience_over, self);
}

void RegistrationWatchdog::on_host_vanished(GDBusConnection*, const gchar*, gpointer self) {
  auto& watchdog = *static_cast<RegistrationWatchdog*>(self);
  watchdog.host_present_ = false;
  // Cleared so that the next host is judged afresh; `refusal_logged_` stays, which keeps the error
  // to one per watchdog.
  watchdog.registered_ = false;
  watchdog.stop_waiting();
}

gboolean RegistrationWatchdog::on_patience_over(gpointer self) {
  auto& watchdog = *static_cast<RegistrationWatchdog*>(self);
  // Returning `G_SOURCE_REMOVE` ends this source, so its id must not be left for `stop_waiting`.
  // There is one attempt per appearance of a host, as a refusal starts no new timer.
  watchdog.patience_timer_ = 0;
  if (watchdog.host_present_ && !watchdog.registered_) {
    g_dbus_connection_call(watchdog.connection_, kHostName, kHostPath, kHostInterface, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", watchdog.item_path_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                           watchdog.cancellable_, &on_register_reply, self);
  }
  return G_SOURCE_REMOVE;
}

void RegistrationWatchdog::on_register_reply(GObject* source, GAsyncResult* result, gpointer self) {
  GError* error = nullptr;
  // Uses `source` rather than the watchdog's connection, because after a cancellation `self` may
  // already be destroyed. Nothing may touch `self` before the check for that below.
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (reply) g_variant_unref(reply);
  if (error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    g_error_free(error);
    return;
  }
  auto& watchdog = *static_cast<RegistrationWatchdog*>(self);
  if (!error) {
    watchdog.registered_ = true;
    return;
  }
  // Takes the D-Bus error name off the front of the message, leaving the readable text for the
  // log.
  g_dbus_error_strip_remote_error(error);
  if (!watchdog.refusal_logged_) {
    watchdog.refusal_logged_ = true;
    telemetry::error(kTrayLog, "Tray icon could not register with the desktop's tray: {}", error->message);
  }
  g_error_free(error);
}

}  // namespace tolvaren::tray
