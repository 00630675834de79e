/*
 * Plays the tray watcher on the session bus and reads the item under test back over D-Bus.
 * Registrations arrive in `on_method_call` while the main loop runs and collect in `items_`; the
 * readers then address an item by the bus name and object path stored there. Properties, menu
 * layouts and clicks go out through `call`, which sends asynchronously and iterates the main
 * context until the reply is in. The object is exported before the name is taken, and the wait
 * functions poll or iterate the loop rather than block, because the item may live in this same
 * process.
 */
#include "test_support/status_notifier_watcher.h"

#include <gtest/gtest.h>

#include "test_support/main_loop.h"

namespace tolvaren::testing {

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";

// GDBus checks incoming calls against this description before it calls a handler, so the method
// names, property names and argument types here have to match the strings compared in
// `on_method_call` and `on_get_property`. A method missing here never reaches the handler.
constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// A missing key and a value that is not a string both give an empty string. "&s" only borrows the
// characters from `dictionary`, so they are copied before the caller drops its reference.
std::string text_of(GVariant* dictionary, const char* key) {
  const gchar* value = nullptr;
  return g_variant_lookup(dictionary, key, "&s", &value) ? std::string(value) : std::string();
}

}  // namespace

// Opens a private connection from the bus address instead of taking the shared one of
// `g_bus_get_sync`, so the watcher has a unique name apart from that of the application in this
// process. Without a connection it records a test failure and returns with `connection_` null,
// which `call` turns into a null reply.
StatusNotifierWatcher::StatusNotifierWatcher(bool take_name_now) {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (address) {
    connection_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
  }
  if (!connection_) {
    ADD_FAILURE() << "no session bus: " << (error ? error->message : "unknown");
    if (error) g_error_free(error);
    return;
  }
  introspection_ = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
  // The setter slot is null because the three properties in `kWatcherXml` are read-only.
  static const GDBusInterfaceVTable vtable{&on_method_call, &on_get_property, nullptr, {}};
  // Exported before the name is taken: an item may register as soon as it sees the name appear,
  // and must then find the object.
  registration_ = g_dbus_connection_register_object(connection_, kWatcherPath, introspection_->interfaces[0], &vtable,
                                                    this, nullptr, nullptr);
  if (take_name_now) take_name();
}

// The name is granted in a callback that the main context delivers, so the loop has to run before
// `name_acquired_` can turn true. With no flags set, a name already held by another owner is not
// taken over; the request queues and the expectation fails when the wait runs out.
void StatusNotifierWatcher::take_name() {
  name_owner_ = g_bus_own_name_on_connection(
      connection_, kWatcherName, G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, gpointer self) { static_cast<StatusNotifierWatcher*>(self)->name_acquired_ = true; },
      nullptr, this, nullptr);
  EXPECT_TRUE(run_main_loop_until([this] { return name_acquired_; })) << "the watcher's name was not granted";
}

void StatusNotifierWatcher::take_name_after_export(const std::string& item_path) {
  GDBusConnection* shared = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_TRUE(shared);
  // The string belongs to the connection, so it is copied before the reference is dropped.
  const std::string own_name = g_dbus_connection_get_unique_name(shared);
  g_object_unref(shared);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool exported = false;
  // Probes the item by reading its "Id" until some reply arrives; the value itself is thrown away.
  // The deadline is checked between probes, so a probe begun just before the 20 seconds are over
  // can still run to its own time limit.
  while (!exported && std::chrono::steady_clock::now() < deadline) {
    GVariant* reply = call(own_name, item_path, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", kItemInterface, "Id"), G_VARIANT_TYPE("(v)"));
    exported = reply != nullptr;
    if (reply) g_variant_unref(reply);
    // Runs the loop between probes instead of sleeping, which gives the application in this
    // process the chance to export the item.
    if (!exported) run_main_loop_for(std::chrono::milliseconds(20));
  }
  // On failure this returns from the function, so the name stays untaken.
  ASSERT_TRUE(exported) << item_path << " was never exported: " << last_error_;
  take_name();
}

// Clearing `name_acquired_` matters for a later `take_name`, whose wait would otherwise be
// satisfied by the earlier grant. `items_` is kept, so `wait_for_item` still returns the first
// item from before the release.
void StatusNotifierWatcher::release_name() {
  if (name_owner_) g_bus_unown_name(name_owner_);
  name_owner_ = 0;
  name_acquired_ = false;
}

// Undoes the constructor backwards: the name and the object go while the connection still exists,
// then the connection is closed. Each step tests its handle, since a constructor that found no bus
// leaves them zero or null.
StatusNotifierWatcher::~StatusNotifierWatcher() {
  if (name_owner_) g_bus_unown_name(name_owner_);
  if (registration_) g_dbus_connection_unregister_object(connection_, registration_);
  if (introspection_) g_dbus_node_info_unref(introspection_);
  if (connection_) {
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
}

// Each invocation gets exactly one answer: the error for a refused item, otherwise the empty reply
// at the end, which also serves RegisterStatusNotifierHost. A refused item is counted but not
// added to `items_`.
void StatusNotifierWatcher::on_method_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                                           const gchar* method, GVariant* parameters,
                                           GDBusMethodInvocation* invocation, gpointer self) {
  auto& watcher = *static_cast<StatusNotifierWatcher*>(self);
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    if (watcher.refuse_) {
      ++watcher.refusals_;
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.AccessDenied",
                                                 "this tray takes no items");
      return;
    }
    const gchar* service = nullptr;
    g_variant_get(parameters, "(&s)", &service);
    // An item names either its object path (on the caller's connection) or a bus name.
    if (service[0] == '/') {
      // The path says nothing about who owns it, so the caller's unique name completes it: sender
      // ":1.7" with "/Tray/Item" is stored as {":1.7", "/Tray/Item"}.
      watcher.items_.push_back({sender, service});
    } else {
      // A bare bus name implies the conventional object path, whoever the sender was:
      // "org.example.Item" is stored as {"org.example.Item", "/StatusNotifierItem"}.
      watcher.items_.push_back({service, "/StatusNotifierItem"});
    }
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

// Answers two properties with constants and treats the remaining one as the item list, so a
// property added to `kWatcherXml` needs its own branch here. Items are written as name and path
// joined, as in ":1.7/StatusNotifierItem".
GVariant* StatusNotifierWatcher::on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                                 const gchar* name, GError**, gpointer self) {
  auto& watcher = *static_cast<StatusNotifierWatcher*>(self);
  // True from the start, without any host having registered, so that an item which asks for a host
  // first finds one.
  if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
  for (const auto& item : watcher.items_) {
    g_variant_builder_add(&builder, "s", (item.bus_name + item.object_path).c_str());
  }
  return g_variant_builder_end(&builder);
}

std::optional<StatusNotifierWatcher::Item> StatusNotifierWatcher::wait_for_item(std::chrono::milliseconds timeout) {
  if (!run_main_loop_until([this] { return !items_.empty(); }, timeout)) return std::nullopt;
  return items_.front();
}

// Sends asynchronously and iterates the main context, because the callee may be served by that
// same context: a blocking call would keep it from ever answering. The caller owns the returned
// reply and must unref it. A reply that does not match `reply_type` counts as a failure; a null
// type accepts any.
GVariant* StatusNotifierWatcher::call(const std::string& bus_name, const std::string& path, const char* interface,
                                      const char* method, GVariant* parameters, const GVariantType* reply_type) {
  // Lives on this stack frame while the callback writes into it, so the wait below has to outlast
  // the call: 10 seconds against the call's limit of 5000 ms.
  struct Pending {
    bool done = false;
    GVariant* reply = nullptr;
    std::string error;
  } pending;
  if (!connection_) return nullptr;
  g_dbus_connection_call(
      connection_, bus_name.c_str(), path.c_str(), interface, method, parameters, reply_type, G_DBUS_CALL_FLAGS_NONE,
      5000, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto& p = *static_cast<Pending*>(data);
        GError* error = nullptr;
        p.reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (error) {
          p.error = error->message;
          g_error_free(error);
        }
        p.done = true;
      },
      &pending);
  // The reply comes within the call's own time limit, success or not.
  run_main_loop_until([&] { return pending.done; }, std::chrono::seconds(10));
  // Overwritten by each call that is sent, so a success clears the message of an earlier failure.
  last_error_ = pending.error;
  return pending.reply;
}

std::optional<std::string> StatusNotifierWatcher::string_property(const Item& item, const std::string& name) {
  GVariant* reply = call(item.bus_name, item.object_path, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", kItemInterface, name.c_str()), G_VARIANT_TYPE("(v)"));
  if (!reply) return std::nullopt;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  std::optional<std::string> text;
  // The item's "Menu" property is an object path, not a string, and `menu` and `click` read it
  // through here; `g_variant_get_string` serves both types.
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) {
    text = g_variant_get_string(value, nullptr);
  }
  g_variant_unref(value);
  g_variant_unref(reply);
  return text;
}

// A failed read compares unequal to `value` and is simply tried again, so the item need not answer
// yet when this starts. The deadline is tested after the read, so even a zero timeout reads once.
bool StatusNotifierWatcher::wait_for_property(const Item& item, const std::string& name, const std::string& value,
                                              std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (string_property(item, name) != value) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    run_main_loop_for(std::chrono::milliseconds(20));
  }
  return true;
}

// An item without a menu, a failed call and an empty menu all give an empty vector.
std::vector<StatusNotifierWatcher::MenuEntry> StatusNotifierWatcher::menu(const Item& item) {
  std::vector<MenuEntry> entries;
  const auto menu_path = string_property(item, "Menu");
  if (!menu_path) return entries;
  // Parent 0 is the root of the menu, depth -1 asks for all levels, and the empty name list asks
  // for all properties. Submenus therefore arrive too, but only the root's direct children are
  // read below.
  GVariant* reply = call(item.bus_name, *menu_path, kMenuInterface, "GetLayout",
                         g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
                         G_VARIANT_TYPE("(u(ia{sv}av))"));
  if (!reply) return entries;
  guint revision = 0;
  GVariant* root = nullptr;
  g_variant_get(reply, "(u@(ia{sv}av))", &revision, &root);
  // A layout node is (id, properties, children), so index 2 holds the children, each boxed in a
  // variant of its own that has to be opened first.
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id = 0;
    GVariant* properties = nullptr;
    g_variant_get_child(child, 0, "i", &id);
    properties = g_variant_get_child_value(child, 1);
    MenuEntry entry{.id = id, .label = text_of(properties, "label"), .toggle_type = text_of(properties, "toggle-type")};
    gint32 state = 0;
    // A menu may leave out properties that have their default value. A failed lookup leaves the
    // entry's own default in place: without "enabled" the entry stays enabled, without
    // "toggle-state" it stays at -1.
    if (g_variant_lookup(properties, "toggle-state", "i", &state)) entry.toggle_state = state;
    gboolean flag = TRUE;
    if (g_variant_lookup(properties, "enabled", "b", &flag)) entry.enabled = flag;
    if (g_variant_lookup(properties, "visible", "b", &flag)) entry.visible = flag;
    entries.push_back(std::move(entry));
    g_variant_unref(properties);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(reply);
  return entries;
}

// Fetches the whole menu afresh on each pass. If several entries share the label, the last one
// wins. The deadline is tested before the first read, so a zero timeout finds nothing, unlike in
// `wait_for_property`.
std::optional<StatusNotifierWatcher::MenuEntry> StatusNotifierWatcher::wait_for_entry(
    const Item& item, const std::string& label, std::chrono::milliseconds timeout) {
  std::optional<MenuEntry> found;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!found && std::chrono::steady_clock::now() < deadline) {
    for (const auto& entry : menu(item)) {
      if (entry.label == label) found = entry;
    }
    if (!found) run_main_loop_for(std::chrono::milliseconds(20));
  }
  return found;
}

bool StatusNotifierWatcher::click(const Item& item, int id) {
  const auto menu_path = string_property(item, "Menu");
  if (!menu_path) return false;
  // The arguments are the entry id, the event name, a placeholder for event data and a zero
  // timestamp. True means that the menu answered without an error, not that the action behind the
  // entry has finished.
  GVariant* reply = call(item.bus_name, *menu_path, kMenuInterface, "Event",
                         g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr);
  if (!reply) return false;
  g_variant_unref(reply);
  return true;
}

}  // namespace tolvaren::testing
