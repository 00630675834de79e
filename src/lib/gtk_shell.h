#pragma once
// The desktop shell on GTK 3 and WebKitGTK: the main window with its web
// view, the embedded front-end served over the "tolvaren" URI scheme with the
// security policy header, the page's message handler (answered through the
// bridge), navigation kept on the embedded origin, the file dialogs, and the
// application handle that delivers app events to the page.
//
// GTK has no "exit requested" when the last window closes; the shell raises
// it itself and asks `on_run_event`, so that the application can stay in the
// tray with no window.
//
// Threads: every member is for the GTK main thread, except `post`,
// `request_exit` and the application handle, which any thread may use.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app_events/app_handle.h"
#include "lib/app_config.h"
#include "lib/command_host.h"

typedef struct _WebKitWebView WebKitWebView;

namespace tolvaren::lib {

// Opens the display for GTK: false when neither DISPLAY nor WAYLAND_DISPLAY
// is set or GTK cannot open one. Call once, on the main thread, first.
bool open_display();

class GtkShell {
 public:
  // After `open_display`. `shell` is kept for the shell's life.
  GtkShell(ShellContext shell, std::filesystem::path app_data_folder);
  ~GtkShell();
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  // The handle to give the core: notifications, events to the page, the tray.
  std::shared_ptr<app_events::AppHandle> app() const;

  // From now on page messages are served by `host`, whose states also decide
  // the window and exit events; until then application commands answer
  // "The application is still starting". `host` must outlive the shell's loop.
  void serve(CommandHost& host);

  // Shows and focuses the main window, building it (label "main", the entry
  // page, title "Tolvaren", 1050 x 800) when there is none. A window that
  // cannot be built logs "Failed to recreate main window: {}".
  void show_main_window();
  // The main window's web view, or null when there is no window.
  WebKitWebView* main_web_view() const;

  // Runs `job` on the GTK main thread soon. Any thread.
  void post(std::function<void()> job);

  // Runs GTK's loop until the application exits; answers the exit code.
  int run();
  // Asks to leave the loop with `code`, as the last window's closing does:
  // `on_run_event` may prevent it. Any thread.
  void request_exit(int code);
  // Leaves the loop with `code` whatever the tray mode says (a termination
  // signal). Any thread.
  void force_exit(int code);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvaren::lib
