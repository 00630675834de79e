#pragma once
// The desktop's side of a tray icon, for tests: a StatusNotifierWatcher of
// the test's own on the session bus (which dbus-run-session makes private to
// the test), and a reader of the registered item as a tray host would read
// it: its properties and its menu over com.canonical.dbusmenu, whose items it
// can also click.
//
// Everything runs through GLib's default main context, on a D-Bus connection
// of its own, and waits by iterating that context (`run_main_loop_until`), so
// the tray in the same process goes on answering. Not thread-safe; use it on
// the GTK thread.
//
// Typical use:
//   StatusNotifierWatcher watcher;
//   auto tray = tray::build_tray(services);
//   auto item = watcher.wait_for_item();
//   EXPECT_EQ(watcher.string_property(*item, "IconName"), "tolvaren-tray-idle");
#include <gio/gio.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tolvaren::testing {

class StatusNotifierWatcher {
 public:
  struct Item {
    std::string bus_name;
    std::string object_path;
  };
  struct MenuEntry {
    int id = 0;
    std::string label;
    std::string toggle_type;  // "checkmark" for a check item, empty for a plain one
    int toggle_state = -1;    // 1 checked, 0 unchecked, -1 not given
    bool enabled = true;
    bool visible = true;
  };

  // Connects, exports the watcher and, with `take_name_now`, owns
  // "org.kde.StatusNotifierWatcher"; a failure is a test failure.
  explicit StatusNotifierWatcher(bool take_name_now = true);
  // Owns the watcher's name now.
  void take_name();
  // Owns the watcher's name once this process has exported `item_path` on
  // its shared session connection, as a desktop tray that starts after the
  // application.
  void take_name_after_export(const std::string& item_path);
  // Gives the name up, as a tray host that quits.
  void release_name();
  // From now on answers RegisterStatusNotifierItem with the error "this
  // tray takes no items".
  void refuse_registrations() { refuse_ = true; }
  // How many registrations it refused.
  int refusals() const { return refusals_; }
  ~StatusNotifierWatcher();
  StatusNotifierWatcher(const StatusNotifierWatcher&) = delete;
  StatusNotifierWatcher& operator=(const StatusNotifierWatcher&) = delete;

  // The first item that registered, once one has.
  std::optional<Item> wait_for_item(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Every registration accepted so far, in order.
  const std::vector<Item>& items() const { return items_; }

  // A text or object-path property of org.kde.StatusNotifierItem; none when
  // the call fails or the property has another type.
  std::optional<std::string> string_property(const Item& item, const std::string& name);
  // Reads until the property holds `value`; whether it came to.
  bool wait_for_property(const Item& item, const std::string& name, const std::string& value,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // The top level of the item's menu (`GetLayout` of its `Menu` object).
  std::vector<MenuEntry> menu(const Item& item);
  // The menu entry labelled `label`, waiting until the menu has it.
  std::optional<MenuEntry> wait_for_entry(const Item& item, const std::string& label,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Sends `Event(id, "clicked", ...)` as a host does on a click; whether the
  // menu accepted it.
  bool click(const Item& item, int id);

 private:
  // Calls a method and waits for its reply; null on failure (the error
  // recorded in `last_error_`). Takes `parameters` if it is floating.
  GVariant* call(const std::string& bus_name, const std::string& path, const char* interface, const char* method,
                 GVariant* parameters, const GVariantType* reply_type);
  static void on_method_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                   GError**, gpointer self);

  GDBusConnection* connection_ = nullptr;
  GDBusNodeInfo* introspection_ = nullptr;
  guint registration_ = 0;
  guint name_owner_ = 0;
  bool name_acquired_ = false;
  bool refuse_ = false;
  int refusals_ = 0;
  std::vector<Item> items_;
  std::string last_error_;
};

}  // namespace tolvaren::testing
