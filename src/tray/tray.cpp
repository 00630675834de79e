#include "tray/tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "db/settings.h"
#include "telemetry/logger.h"
#include "tray/registration_watchdog.h"
#include "tray/tray_icons.h"

namespace tolvaren::tray {

namespace detail {

// The GTK side of the tray, destroyed on the GTK main thread (see
// `make_widgets`). `gtk_thread` and `files` are fixed once `build_tray` has
// returned and may be read anywhere; the rest only on the GTK main thread.
struct TrayWidgets {
  std::thread::id gtk_thread = std::this_thread::get_id();
  std::optional<TrayIconFiles> files;     // none: the tray shows no picture
  AppIndicator* indicator = nullptr;      // owned
  GtkWidget* menu = nullptr;              // owned (a reference of our own)
  GtkCheckMenuItem* autostart = nullptr;  // owned by the menu
  bool autostart_shown = false;           // the registration as we last learnt it
  bool changing_autostart = false;        // our own change of the mark is running
  std::unique_ptr<RegistrationWatchdog> watchdog;  // none without a session bus

  ~TrayWidgets() {
    if (indicator) {
      // An indicator that lost its host at start keeps a reference to itself
      // and outlives ours: it must not call the watchdog afterwards.
      if (watchdog) g_signal_handlers_disconnect_by_data(indicator, watchdog.get());
      g_object_unref(indicator);
    }
    if (menu) {
      gtk_widget_destroy(menu);
      g_object_unref(menu);
    }
  }
};

}  // namespace detail

namespace {

using detail::TrayWidgets;

constexpr std::string_view kMenuLog = "tolvaren_lib";
constexpr std::string_view kTrayLog = "tolvaren_lib::tray";
// The StatusNotifierItem's id, by which desktops remember the icon's place
// and visibility; "main" is only the shell's own name for it.
constexpr const char* kIndicatorId = "tolvaren";
// How long the indicator has to register with a tray host by itself before
// the watchdog does it; it normally takes a few milliseconds.
constexpr std::chrono::milliseconds kRegistrationPatience{2000};

// Where libayatana-appindicator exports the item of the indicator `id`.
std::string indicator_item_path(std::string_view id) {
  std::string path = "/org/ayatana/NotificationItem/";
  for (const char c : id) path += g_ascii_isalnum(c) ? c : '_';
  return path;
}

// Runs `work` on the GTK main thread: at once when called there, otherwise
// from the default main context's next iteration.
void run_on_gtk_thread(std::thread::id gtk_thread, std::function<void()> work) {
  if (std::this_thread::get_id() == gtk_thread) {
    work();
    return;
  }
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(work)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Whoever drops the last reference, the widgets die on the GTK main thread.
std::shared_ptr<TrayWidgets> make_widgets() {
  return std::shared_ptr<TrayWidgets>(new TrayWidgets(), [](TrayWidgets* widgets) {
    run_on_gtk_thread(widgets->gtk_thread, [widgets] { delete widgets; });
  });
}

// Sets the check mark without the menu's handler taking it for a click.
void show_autostart(TrayWidgets& widgets, bool checked) {
  widgets.autostart_shown = checked;
  widgets.changing_autostart = true;
  gtk_check_menu_item_set_active(widgets.autostart, checked);
  widgets.changing_autostart = false;
}

class TrayAutostartItem final : public app_events::AutostartMenuItem {
 public:
  explicit TrayAutostartItem(std::shared_ptr<TrayWidgets> widgets) : widgets_(std::move(widgets)) {}

  Result<void, std::string> set_checked(bool checked) override {
    run_on_gtk_thread(widgets_->gtk_thread, [weak = std::weak_ptr(widgets_), checked] {
      if (auto widgets = weak.lock()) show_autostart(*widgets, checked);
    });
    return {};
  }

 private:
  std::shared_ptr<TrayWidgets> widgets_;
};

// One item's click. Holds the services for the menu's life; the widgets and
// the check item only weakly, since they own the menu that owns this.
struct MenuAction {
  TrayServices services;
  std::weak_ptr<TrayWidgets> widgets;
  std::weak_ptr<app_events::AutostartMenuItem> autostart_item;
  std::string id;
};

void on_item_activated(GtkMenuItem*, gpointer data) {
  const auto& action = *static_cast<MenuAction*>(data);
  auto widgets = action.widgets.lock();
  if (!widgets) return;
  if (action.id == kAutostartItemId) {
    if (widgets->changing_autostart) return;
    // GTK has flipped the mark on the click already; it shows the
    // registration, so it waits for the handler to say what that now is.
    show_autostart(*widgets, widgets->autostart_shown);
  }
  auto item = action.autostart_item.lock();
  on_tray_menu_event(action.services, item.get(), action.id);
}

GtkWidget* add_item(GtkWidget* menu, GtkWidget* item, MenuAction action) {
  g_signal_connect_data(item, "activate", G_CALLBACK(on_item_activated), new MenuAction(std::move(action)),
                        [](gpointer data, GClosure*) { delete static_cast<MenuAction*>(data); }, GConnectFlags{});
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  return item;
}

void build_menu(const TrayServices& services, const std::shared_ptr<TrayWidgets>& widgets,
                const std::shared_ptr<app_events::AutostartMenuItem>& autostart_item) {
  const auto action = [&](std::string_view id) {
    return MenuAction{.services = services, .widgets = widgets, .autostart_item = autostart_item, .id = std::string(id)};
  };
  widgets->menu = GTK_WIDGET(g_object_ref_sink(gtk_menu_new()));
  add_item(widgets->menu, gtk_menu_item_new_with_label("Open Tolvaren"), action(kOpenItemId));
  widgets->autostart = GTK_CHECK_MENU_ITEM(add_item(
      widgets->menu, gtk_check_menu_item_new_with_label(app_events::kAutostartMenuItemText), action(kAutostartItemId)));
  add_item(widgets->menu, gtk_menu_item_new_with_label("Quit"), action(kQuitItemId));
  // The desktop's menu mirrors only the items that are shown.
  gtk_widget_show_all(widgets->menu);
}

void toggle_launch_at_login(const TrayServices& services, app_events::AutostartMenuItem* item) {
  if (!services.launch_at_login) return;
  auto registered = services.launch_at_login->is_enabled();
  if (!registered) return;
  const bool on = !*registered;
  if (auto changed = on ? services.launch_at_login->enable() : services.launch_at_login->disable(); !changed) {
    telemetry::warn(kMenuLog, "Failed to update autostart registration: {}", changed.error());
    return;
  }
  const std::string value = on ? "true" : "false";
  if (services.db) {
    if (auto stored = db::set_setting(*services.db, "launchAtStartup", value); !stored) {
      telemetry::error(kMenuLog, "Failed to save launchAtStartup setting from tray: {}", stored.error().message());
    }
  }
  if (item) {
    if (auto checked = item->set_checked(on); !checked) {
      telemetry::warn(kMenuLog, "Failed to update autostart tray menu item: {}", checked.error());
    }
  }
  if (services.app) {
    (void)services.app->emit_event(app_events::AppEvent::SettingsChanged,
                                   Json{{"key", "launchAtStartup"}, {"value", value}});
  }
}

// The shared session connection, made before the indicator asks for it: its
// own asynchronous request then only picks it up, which makes it rare that
// the indicator sees a running tray host before its connection is there; the
// watchdog covers what is left of that race. Null (logged) without a bus.
GDBusConnection* connect_session_bus() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    telemetry::error(kTrayLog, "Tray icon could not register with the desktop's tray: {}", error->message);
    g_error_free(error);
  }
  return bus;
}

// The indicator tells the watchdog whether a tray host has its item.
void watch_registration(TrayWidgets& widgets, GDBusConnection* bus) {
  widgets.watchdog =
      std::make_unique<RegistrationWatchdog>(bus, indicator_item_path(kIndicatorId), kRegistrationPatience);
  g_signal_connect(widgets.indicator, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED,
                   G_CALLBACK(+[](AppIndicator*, gboolean connected, gpointer watchdog) {
                     static_cast<RegistrationWatchdog*>(watchdog)->set_registered(connected);
                   }),
                   widgets.watchdog.get());
}

// With no tray host the indicator shows a status icon of GTK's instead, and
// each time it draws that icon it looks for its icon folder in GTK's icon
// search path with a loop that runs past the end of the list while the folder
// is missing from it: what lies after the list decides whether the program
// crashes (under the address sanitizer it does, on every desktop without a
// tray). With the folder listed already, the loop stops at it. The indicator
// compares the folder as we name it, or inside a snap its real path.
void list_in_icon_search_path(const std::filesystem::path& folder) {
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  std::error_code ignored;
  for (const auto& name : {folder.string(), std::filesystem::canonical(folder, ignored).string()}) {
    if (name.empty()) continue;
    gchar** listed = nullptr;
    gint count = 0;
    gtk_icon_theme_get_search_path(theme, &listed, &count);
    const bool present = std::any_of(listed, listed + count, [&](const gchar* entry) { return name == entry; });
    g_strfreev(listed);
    if (!present) gtk_icon_theme_append_search_path(theme, name.c_str());
  }
}

}  // namespace

bool TrayIcon::has_icon(std::string_view id) const { return id == app_events::kMainTrayIconId; }

Result<void, std::string> TrayIcon::set_image(app_events::TrayImage image) {
  if (!widgets_->files) return fail(std::string("Tray icon files are missing"));
  const bool busy = image == app_events::TrayImage::Busy;
  run_on_gtk_thread(widgets_->gtk_thread, [weak = std::weak_ptr(widgets_), busy] {
    auto widgets = weak.lock();
    if (!widgets) return;
    const std::string_view name = busy ? TrayIconFiles::kBusyName : TrayIconFiles::kIdleName;
    app_indicator_set_icon_full(widgets->indicator, std::string(name).c_str(),
                                busy ? "Tolvaren is syncing" : "Tolvaren");
  });
  return {};
}

Result<void, std::string> TrayIcon::set_tooltip(std::string_view tooltip) {
  run_on_gtk_thread(widgets_->gtk_thread, [weak = std::weak_ptr(widgets_), text = std::string(tooltip)] {
    if (auto widgets = weak.lock()) app_indicator_set_title(widgets->indicator, text.c_str());
  });
  return {};
}

Result<BuiltTray, std::string> build_tray(const TrayServices& services) {
  auto icons = decode_tray_icons();
  if (!icons) return fail(icons.error());
  auto widgets = make_widgets();
  if (auto files = TrayIconFiles::write(*icons)) {
    widgets->files.emplace(std::move(*files));
  } else {
    telemetry::error(kTrayLog, "{}", files.error());
  }
  auto autostart_item = std::make_shared<TrayAutostartItem>(widgets);
  build_menu(services, widgets, autostart_item);

  GDBusConnection* bus = connect_session_bus();

  const std::string icon_name(widgets->files ? TrayIconFiles::kIdleName : "");
  // No folder at all without files: the indicator looks up even an empty one.
  const std::string icon_folder = widgets->files ? widgets->files->folder().string() : "";
  if (widgets->files) list_in_icon_search_path(widgets->files->folder());
  widgets->indicator =
      app_indicator_new_with_path(kIndicatorId, icon_name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                  icon_folder.empty() ? nullptr : icon_folder.c_str());
  if (!widgets->indicator) {
    if (bus) g_object_unref(bus);
    return fail(std::string("Failed to create the tray icon"));
  }
  app_indicator_set_title(widgets->indicator, app_events::tray_tooltip().c_str());
  app_indicator_set_menu(widgets->indicator, GTK_MENU(widgets->menu));
  app_indicator_set_status(widgets->indicator, APP_INDICATOR_STATUS_ACTIVE);
  if (bus) {
    watch_registration(*widgets, bus);
    g_object_unref(bus);
  }

  if (services.launch_at_login) {
    if (auto registered = services.launch_at_login->is_enabled(); registered && *registered) {
      show_autostart(*widgets, true);
    }
  }
  return BuiltTray{.icon = std::make_shared<TrayIcon>(std::move(widgets)), .autostart_item = std::move(autostart_item)};
}

void on_tray_menu_event(const TrayServices& services, app_events::AutostartMenuItem* item, std::string_view id) {
  if (id == kOpenItemId) {
    if (services.show_main_window) services.show_main_window();
  } else if (id == kAutostartItemId) {
    toggle_launch_at_login(services, item);
  } else if (id == kQuitItemId) {
    if (services.quit) services.quit();
  }
}

}  // namespace tolvaren::tray
