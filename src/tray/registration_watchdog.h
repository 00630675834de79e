#pragma once
// Makes sure a running tray host hears of the tray icon.
//
// libayatana-appindicator learns of the desktop's tray host through a watch
// of its own on the name "org.kde.StatusNotifierWatcher", and it gets its own
// session-bus connection at the same time; both arrive asynchronously. When
// the host's name is seen before that connection is there, the indicator
// never asks the host to show it, and a desktop whose tray is already running
// shows no icon until the tray restarts.
//
// The watchdog watches the same name on the same connection. Whenever a host
// owns the name and the indicator has not reported registering with it within
// `patience`, the watchdog registers the item's object path with the host
// itself, as the indicator would have. A host that refuses is logged once per
// watchdog (target "tolvaren_lib::tray"); a host that comes later or comes
// back is given the same chance again.
//
// Use it on the thread that runs GLib's default main context (the GTK main
// thread): its callbacks come from there. Not thread-safe.
//
// Typical use:
//   RegistrationWatchdog watchdog(bus, "/org/ayatana/NotificationItem/tolvaren", 2s);
//   // from the indicator's "connection-changed" signal:
//   watchdog.set_registered(connected);
#include <gio/gio.h>

#include <chrono>
#include <string>

namespace tolvaren::tray {

class RegistrationWatchdog {
 public:
  // `connection` is the one on which the item is exported at `item_path`;
  // the watchdog keeps a reference to it.
  RegistrationWatchdog(GDBusConnection* connection, std::string item_path, std::chrono::milliseconds patience);
  // Stops watching; a registration on its way is abandoned.
  ~RegistrationWatchdog();
  RegistrationWatchdog(const RegistrationWatchdog&) = delete;
  RegistrationWatchdog& operator=(const RegistrationWatchdog&) = delete;

  // What the indicator reports of itself: true once a host accepted it,
  // false when it lost the host.
  void set_registered(bool registered) { registered_ = registered; }
  // Whether the current host has the item, by the indicator's word or the
  // watchdog's own registration.
  bool registered() const { return registered_; }

 private:
  static void on_host_appeared(GDBusConnection*, const gchar* name, const gchar* owner, gpointer self);
  static void on_host_vanished(GDBusConnection*, const gchar* name, gpointer self);
  static gboolean on_patience_over(gpointer self);
  static void on_register_reply(GObject* source, GAsyncResult* result, gpointer self);
  void stop_waiting();

  GDBusConnection* connection_;
  std::string item_path_;
  std::chrono::milliseconds patience_;
  GCancellable* cancellable_;
  guint watch_ = 0;
  guint patience_timer_ = 0;
  bool host_present_ = false;
  bool registered_ = false;
  bool refusal_logged_ = false;
};

}  // namespace tolvaren::tray
