#pragma once
// The tray icon and its menu: the desktop's StatusNotifierItem (through
// libayatana-appindicator) with the idle or busy picture, the tooltip
// "Tolvaren v" and the version, and three items: "Open Tolvaren", the check item
// "Run at Startup" (launch at login) and "Quit". The menu's clicks come to
// `on_tray_menu_event`; the sync engine switches the picture through the
// application handle, which the shell hands the icon to.
//
// GTK is entered only on its main thread: `build_tray` must be called there
// (after `gtk_init`), and the icon and the check item move every change they
// are asked for from another thread onto it, through the default main
// context. A change asked for on the main thread happens at once.
//
// Log targets: "tolvaren_lib" for the menu, "tolvaren_lib::tray" for the icon.
//
// Typical use (on the GTK main thread):
//   auto tray = tray::build_tray({.app = app, .db = db, .launch_at_login = login,
//                                 .show_main_window = show, .quit = quit});
//   if (!tray) return fail(tray.error());
//   app->attach_tray_icon(tray->icon);
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app_events/app_handle.h"
#include "app_events/autostart_menu_item.h"
#include "common/result.h"
#include "db/pool.h"
#include "platform/autostart.h"

namespace tolvaren::tray {

inline constexpr std::string_view kOpenItemId = "open";
inline constexpr std::string_view kAutostartItemId = "autostart";
inline constexpr std::string_view kQuitItemId = "quit";

// What the menu reaches. Copied into the menu's handlers for the icon's life.
struct TrayServices {
  std::shared_ptr<app_events::AppHandle> app;
  std::shared_ptr<db::DbPool> db;
  std::shared_ptr<platform::LaunchAtLogin> launch_at_login;  // may be null: then "Run at Startup" does nothing
  std::function<void()> show_main_window;                    // run on the GTK main thread
  std::function<void()> quit;                                // sets the quitting flag, asks the loop to exit 0
};

namespace detail {
struct TrayWidgets;
}

// The one tray icon of the process, id "main". Thread-safe; a request from
// another thread is carried out later on the GTK main thread, so success
// means it was handed over. Whoever built it owns it; destroying it removes
// the icon from the desktop (on the GTK main thread).
class TrayIcon final : public app_events::TrayIconControl {
 public:
  explicit TrayIcon(std::shared_ptr<detail::TrayWidgets> widgets) : widgets_(std::move(widgets)) {}

  // True for "main".
  bool has_icon(std::string_view id) const override;
  // Shows the idle or the busy picture. Fails with "Tray icon files are
  // missing" when they could not be written at start.
  Result<void, std::string> set_image(app_events::TrayImage image) override;
  // The desktop's StatusNotifierItem of libayatana carries no tooltip of its
  // own: the text becomes the item's title, which trays show in its place.
  Result<void, std::string> set_tooltip(std::string_view tooltip) override;

 private:
  std::shared_ptr<detail::TrayWidgets> widgets_;
};

struct BuiltTray {
  std::shared_ptr<TrayIcon> icon;
  std::shared_ptr<app_events::AutostartMenuItem> autostart_item;
};

// Builds the icon (idle) and its menu, the check item checked when launch at
// login is registered (a failed query leaves it unchecked). On the GTK main
// thread. Fails with "Failed to load tray-idle.png" (or "... 32x32.png") when
// a picture cannot be decoded, or with the text of the part that could not be
// created. Icon files that cannot be written leave the tray without a picture
// (logged).
Result<BuiltTray, std::string> build_tray(const TrayServices& services);

// The menu's handler, by item id:
//   "open"      `show_main_window`;
//   "autostart" asks launch at login whether it is registered (a failed
//               query changes nothing and logs nothing), turns it the other
//               way, stores `launchAtStartup` ("true"/"false"), sets `item`'s
//               check mark (when there is an item) and emits
//               "settings:changed" with `key` and `value` texts. A change
//               that fails is logged and changes nothing else: the mark,
//               the setting and the event never claim what did not happen;
//   "quit"      `quit`;
// any other id nothing. Runs on the GTK main thread when the menu calls it.
void on_tray_menu_event(const TrayServices& services, app_events::AutostartMenuItem* item, std::string_view id);

}  // namespace tolvaren::tray
