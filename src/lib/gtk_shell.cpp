/*
 * Runs a GTK main loop with one WebKit window that shows the embedded front-end, and carries
 * traffic between that page and the command host. Page files are answered by `serve_scheme`; page
 * messages enter at `on_script_message`, go through `handle_page_message`, and their answers are
 * posted back to the main thread. Events travel the other way, from `GtkAppHandle::deliver_event`
 * to a script run in the page. Widgets and the page's script values belong to the main thread, so
 * work from elsewhere arrives as idle jobs. GTK must be initialised, as `open_display` does,
 * before a window is built, and `serve` must supply the host before page messages can be handled.
 */
#include "lib/gtk_shell.h"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "lib/bridge.h"
#include "lib/desktop_notifier.h"
#include "lib/gtk_file_filter.h"
#include "lib/window_events.h"
#include "platform/opener.h"
#include "telemetry/logger.h"

namespace tolvaren::lib {

namespace {

constexpr std::string_view kLog = "tolvaren_lib";
constexpr const char* kMessageHandler = "tolvaren";

// Takes the job back from GLib's untyped pointer, so the function and its captures are freed here,
// on the main thread, once it has run.
void run_posted(gpointer data) {
  std::unique_ptr<std::function<void()>> job(static_cast<std::function<void()>*>(data));
  (*job)();
}

void post_to_main(std::function<void()> job) {
  auto* heap = new std::function<void()>(std::move(job));
  // GLib lets any thread add a source. The default priority, unlike the usual idle one, keeps a
  // job from waiting until the loop has nothing else to do.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        run_posted(data);
        // Removing the source makes the job run once; a second call would use the function that
        // `run_posted` has already freed.
        return G_SOURCE_REMOVE;
      },
      heap, nullptr);
}

// Gives an empty string when `object` is no object or the property is absent or not a string, so a
// malformed message still yields a `PageMessage`, with empty fields.
std::string js_string(JSCValue* object, const char* property) {
  if (!jsc_value_is_object(object)) return {};
  JSCValue* value = jsc_value_object_get_property(object, property);
  std::string text;
  if (jsc_value_is_string(value)) {
    char* raw = jsc_value_to_string(value);
    text = raw;
    g_free(raw);
  }
  g_object_unref(value);
  return text;
}

void set_window_icon(GtkWindow* window, const WindowIcon& icon) {
  // The pixbuf below reads `height` rows of `width * 4` bytes, so any other size is skipped: a 32
  // by 32 icon must hold exactly 4,096 bytes.
  if (icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4) return;
  // The pixels are borrowed, not copied, so they must stay in memory for as long as GTK keeps the
  // pixbuf.
  GBytes* bytes = g_bytes_new_static(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4);
  gtk_window_set_icon(window, pixbuf);
  g_object_unref(pixbuf);
  g_bytes_unref(bytes);
}

std::string page_uri(WebKitWebView* view) {
  // WebKit has no address for a view that has not loaded anything yet; that case and a closed
  // window both give the empty string.
  const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
  return uri ? uri : "";
}

}  // namespace

bool open_display() {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  // One non-empty variable is enough, and an empty one counts as unset. `gtk_init_check` then
  // reports a display that cannot be opened, where `gtk_init` would end the program.
  if ((!x11 || !*x11) && (!wayland || !*wayland)) return false;
  return gtk_init_check(nullptr, nullptr);
}

// The application handle of the GTK shell: events reach the page through the
// main window's web view, on the GTK main thread; the tray calls go to the
// icon that set-up attaches.
class GtkAppHandle final : public app_events::AppHandle {
 public:
  explicit GtkAppHandle(GtkShell::Impl& shell) : shell_(shell) {}

  Result<void, std::string> show_notification(const std::string& title, const std::string& body) override {
    return notifier_.show(title, body);
  }
  DesktopNotifier& notifier() { return notifier_; }

 protected:
  Result<void, std::string> deliver_event(app_events::AppEvent event, const Json& payload) override;

 private:
  // This does not keep the shell alive: delivering an event needs the `Impl` to exist still, even
  // though the handle itself is shared.
  GtkShell::Impl& shell_;
  DesktopNotifier notifier_;
};

// The GTK and WebKit callbacks get this object's address as their `data`, so it must not move
// while they are connected; `GtkShell` therefore holds it through a pointer.
struct GtkShell::Impl : BuiltinOperations {
  ShellContext shell;
  std::filesystem::path app_data_folder;
  std::shared_ptr<GtkAppHandle> app;
  PageEventListeners listeners;
  CommandHost* host = nullptr;  // set once by `serve`, main thread only
  GMainLoop* loop = nullptr;
  std::atomic<int> exit_code{0};
  // Jobs posted for the shell run only while it exists: GLib may still hold
  // them when it is destroyed (a test builds several shells in one process).
  std::shared_ptr<Impl*> alive = std::make_shared<Impl*>(this);

  // The job holds just a weak pointer to `alive`, and does nothing once the shell is gone. The
  // lock keeps the marker alive, not the `Impl`, so the shell must be destroyed on the thread that
  // runs these jobs.
  void post_while_alive(std::function<void(Impl&)> job) {
    post_to_main([weak = std::weak_ptr<Impl*>(alive), job = std::move(job)] {
      if (auto self = weak.lock()) job(**self);
    });
  }

  WebKitWebContext* web_context = nullptr;
  GtkWidget* window = nullptr;  // the main window, null when closed
  WebKitWebView* view = nullptr;

  Impl(ShellContext context, std::filesystem::path folder)
      : shell(std::move(context)), app_data_folder(std::move(folder)) {
    loop = g_main_loop_new(nullptr, FALSE);
    web_context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(web_context, std::string(kEmbeddedScheme).c_str(), &Impl::serve_scheme,
                                           this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    const std::string scheme(kEmbeddedScheme);
    // Not registered as local: WebKit then refuses the page's own fetch of
    // its files, and no page of another origin ever loads in the window.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  }

  ~Impl() override {
    if (window) {
      // Gone with the shell: no exit request, no event to the states.
      g_signal_handlers_disconnect_by_data(window, this);
      gtk_widget_destroy(window);
    }
    g_object_unref(web_context);
    g_main_loop_unref(loop);
  }

  // --- the built-in operations that need the display

  bool notification_permission_granted() override { return app->notifier().service_available(); }

  // Only queues the dialog and returns; `reply` is called later, when the user answers it.
  void show_file_dialog(const FileDialogRequest& request, PageReply reply) override {
    post_while_alive([request, reply = std::move(reply)](Impl& self) { self.run_file_dialog(request, reply); });
  }

  void run_file_dialog(const FileDialogRequest& request, PageReply reply) {
    // `save` outranks `directory`: a request with both set gets a save dialog.
    const GtkFileChooserAction action = request.save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                        : request.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                            : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(request.title.c_str(), window ? GTK_WINDOW(window) : nullptr, action,
                                    request.save ? "_Save" : "_Open", "_Cancel");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    // GTK has no multiple selection when saving, so `multiple` is ignored there; `multiple` below
    // applies the same rule to the shape of the reply.
    gtk_file_chooser_set_select_multiple(chooser, request.multiple && !request.save);
    if (request.save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    for (const auto& filter : request.filters) gtk_file_chooser_add_filter(chooser, new_gtk_file_filter(filter));
    if (request.default_path) {
      const std::filesystem::path path(*request.default_path);
      std::error_code error;
      // With the error code, a path that is missing or cannot be examined counts as no folder
      // instead of throwing. A save dialog given "/tmp/out/report.json" then opens "/tmp/out" with
      // "report.json" filled in; a bare "report.json" has no parent and fills in the name alone.
      if (std::filesystem::is_directory(path, error)) {
        gtk_file_chooser_set_current_folder(chooser, path.c_str());
      } else if (request.save) {
        if (path.has_parent_path()) gtk_file_chooser_set_current_folder(chooser, path.parent_path().c_str());
        gtk_file_chooser_set_current_name(chooser, path.filename().c_str());
      } else {
        gtk_file_chooser_set_filename(chooser, path.c_str());
      }
    }
    const bool multiple = request.multiple && !request.save;
    // Ownership passes to the response handler, which frees it, so that handler may run only once
    // for a dialog.
    auto* pending = new PendingDialog{std::move(reply), multiple};
    g_signal_connect(dialog, "response", G_CALLBACK(&Impl::on_dialog_response), pending);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  }

  struct PendingDialog {
    PageReply reply;
    bool multiple;
  };

  static void on_dialog_response(GtkNativeDialog* native, gint response, gpointer data) {
    std::unique_ptr<PendingDialog> pending(static_cast<PendingDialog*>(data));
    pending->reply(chosen_files(GTK_FILE_CHOOSER(native), response, pending->multiple));
    // Drops the reference that creating the dialog gave, after the chosen names have been read
    // from it.
    g_object_unref(native);
  }

  // The reply is null unless the user accepted. With `multiple` it is an array even for one file,
  // such as ["/tmp/a"]; otherwise it is the bare text "/tmp/a".
  static OrderedJson chosen_files(GtkFileChooser* chooser, gint response, bool multiple) {
    if (response != GTK_RESPONSE_ACCEPT) return OrderedJson(nullptr);
    GSList* files = gtk_file_chooser_get_filenames(chooser);
    OrderedJson paths = OrderedJson::array();
    for (GSList* item = files; item; item = item->next) {
      // The JSON value copies the name, so GTK's text can be freed at once; the list's cells are
      // freed separately after the loop.
      paths.push_back(static_cast<const char*>(item->data));
      g_free(item->data);
    }
    g_slist_free(files);
    if (multiple) return paths;
    return paths.empty() ? OrderedJson(nullptr) : paths.front();
  }

  // --- serving the embedded front-end

  static void serve_scheme(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    // The address is judged before any file lookup, so another address under the same scheme gets
    // an error and no content.
    if (!is_frontend_page(self->shell, uri)) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not a page of the application");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    PageResponse page = serve_embedded_file(self->shell, webkit_uri_scheme_request_get_path(request));
    // WebKit may read the stream after this function has returned and `page` is gone, so the body
    // is copied.
    GBytes* bytes = g_bytes_new(page.body.data(), page.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(page.body.size()));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(page.status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, page.mime_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : page.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
    // The response takes ownership of `headers`, which is why they are not released with the
    // objects below.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  // --- the page's messages

  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // The page's address is taken from the web view, not from the message, so the sender does not
    // choose it.
    PageMessage message{.command = js_string(value, "cmd"),
                        .arguments = js_string(value, "args"),
                        .page_uri = page_uri(self->view),
                        .window_label = std::string(self->shell.main_window.label)};
    if (!self->host) {
      // Only a page of ours learns that; a foreign one gets nothing.
      if (is_frontend_page(self->shell, message.page_uri)) {
        webkit_script_message_reply_return_error_message(reply, "The application is still starting");
      }
      return TRUE;
    }
    // The answer may come from a task after this handler has returned, so the reply and its script
    // context are kept alive until then. Exactly one path must release them: the job posted by
    // `answer`, or the dropped branch below. `answer` must therefore run once if the message is
    // taken and not at all if it is dropped.
    webkit_script_message_reply_ref(reply);
    JSCContext* context = jsc_value_get_context(value);
    g_object_ref(context);
    auto answer = [reply, context](const commands::CommandResult& result) {
      // A file name need not be UTF-8: such bytes become U+FFFD rather than
      // an exception on the answering thread.
      const std::string json = result ? result->dump(-1, ' ', false, Json::error_handler_t::replace) : std::string();
      const std::string error = result ? std::string() : result.error();
      const bool ok = result.has_value();
      // The answering thread prepares only text; the script value is made on the main thread. The
      // job uses nothing of the shell and is not tied to its life, so the two references are
      // released even if the shell has gone by the time it runs.
      post_to_main([reply, context, ok, json, error] {
        if (ok) {
          JSCValue* returned = jsc_value_new_from_json(context, json.c_str());
          webkit_script_message_reply_return_value(reply, returned);
          g_object_unref(returned);
        } else {
          webkit_script_message_reply_return_error_message(reply, error.c_str());
        }
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
      });
    };
    const Bridge bridge{self->shell, *self->host, self->app, *self, self->listeners, self->app_data_folder};
    if (!handle_page_message(bridge, std::move(message), answer)) {
      // Dropped: WebKit answers the foreign page with an undefined value.
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    }
    return TRUE;
  }

  // --- keeping the window on its origin

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // A response decision carries no navigation action, so it must leave before the cast below;
    // FALSE hands it to WebKit's default handling.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string target = uri ? uri : "";
    const NavigationVerdict verdict =
        judge_navigation(self->shell, target, webkit_navigation_action_is_user_gesture(action));
    if (verdict == NavigationVerdict::Allow && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    // A page of ours asked for in a new window stays in this one's history
    // only: the application has one window.
    if (verdict == NavigationVerdict::Allow) return TRUE;
    // The query and fragment may hold private data and stay out of the log: "page?x=1#y" is shown
    // as "page". With neither present, `npos` keeps the whole address.
    const std::string shown = target.substr(0, target.find_first_of("?#"));
    if (verdict == NavigationVerdict::OpenExternally) {
      self->open_externally(target);
    } else if (verdict == NavigationVerdict::DropUnasked) {
      telemetry::warn(kLog, "Dropped {}: the page asked to open it without a click of the user", shown);
    } else {
      telemetry::warn(kLog, "Refused to load {} in the window", shown);
    }
    return TRUE;
  }

  // Starts the desktop's opener off the main thread, so the window stays responsive. A thread of
  // its own is the fallback when there is no host yet or `spawn` returns false; the lambda owns a
  // copy of `target` because it outlives this call.
  void open_externally(const std::string& target) {
    auto open = [target] {
      if (auto opened = platform::open_with_desktop(target); !opened) telemetry::warn(kLog, "{}", opened.error());
    };
    if (!host || !host->tasks.spawn(open)) std::thread(open).detach();
  }

  static gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    // The page shows its notifications through the web view; nothing else
    // (camera, location, pointer lock) is ever needed.
    if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) {
      webkit_permission_request_allow(request);
    } else {
      webkit_permission_request_deny(request);
    }
    return TRUE;
  }

  // --- the window

  void show_main_window() {
    // A closed window left `window` null and is built anew here, loading the page from its entry
    // address; an open one is only shown and raised.
    if (!window && !build_main_window()) return;
    gtk_widget_show_all(window);
    gtk_window_present(GTK_WINDOW(window));
  }

  bool build_main_window() {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Connected before the handler is registered, so no message can arrive unheard. The part after
    // "::" must equal the registered name, or the signal never reaches this callback.
    g_signal_connect(content, (std::string("script-message-with-reply-received::") + kMessageHandler).c_str(),
                     G_CALLBACK(&Impl::on_script_message), this);
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandler, nullptr)) {
      telemetry::error(kLog, "Failed to recreate main window: {}", "the page's message handler cannot be registered");
      g_object_unref(content);
      return false;
    }
    // The context and the content manager can be set only at construction, hence the property
    // list. The view keeps its own reference to `content`, so ours is dropped next.
    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                        content, nullptr));
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    g_signal_connect(view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), this);
    g_signal_connect(view, "permission-request", G_CALLBACK(&Impl::on_permission_request), this);

    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    const WindowConfig& config = shell.main_window;
    gtk_window_set_title(GTK_WINDOW(window), std::string(config.title).c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), config.inner_width, config.inner_height);
    gtk_window_set_resizable(GTK_WINDOW(window), config.resizable);
    gtk_widget_set_name(window, std::string(config.label).c_str());
    set_window_icon(GTK_WINDOW(window), shell.default_window_icon);
    // The container takes over the view's floating reference. `view` is thus a borrowed pointer
    // that ends with the window.
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    // `this` must be the data of the window's signals, since the destructor disconnects them by
    // that value.
    g_signal_connect(window, "destroy", G_CALLBACK(&Impl::on_destroy), this);
    g_signal_connect(window, "window-state-event", G_CALLBACK(&Impl::on_window_state), this);
    g_signal_connect(window, "delete-event", G_CALLBACK(&Impl::on_delete), this);
    // Loading comes last, when the message handler and the navigation and permission checks are in
    // place for the first page.
    webkit_web_view_load_uri(view, std::string(shell.frontend.entry_url).c_str());
    return true;
  }

  void window_event(WindowEvent event);

  static void on_destroy(GtkWidget*, gpointer data) { static_cast<Impl*>(data)->on_main_window_destroyed(); }
  // GTK reports a minimise as a change of the window's state.
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    // The changed bit is set on restoring as well as on minimising;
    // `MainWindowAdapter::is_minimized` tells which state the window is in now.
    if (event->changed_mask & GDK_WINDOW_STATE_ICONIFIED) static_cast<Impl*>(data)->window_event(WindowEvent::Resized);
    return FALSE;
  }
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    // The states hear of the request first; returning FALSE then lets GTK go on to its default,
    // which destroys the window and leads to `on_destroy`.
    static_cast<Impl*>(data)->window_event(WindowEvent::CloseRequested);
    return FALSE;
  }

  void on_main_window_destroyed() {
    // Cleared before the exit request, because code reached from there, and events still queued,
    // test these pointers to learn that the window is gone.
    window = nullptr;
    view = nullptr;
    // GTK has no event for the last window's closing; raise the exit request
    // once the window is gone, as a shell with one would.
    exit_requested();
  }

  void exit_requested() {
    // Without a host nobody can object and the loop ends. When the states prevent the exit, the
    // loop runs on without a window until `show_main_window` builds another.
    if (host && on_run_event(host->states, RunEvent::ExitRequested) == ExitVerdict::Prevent) return;
    g_main_loop_quit(loop);
  }

  // --- events to the page

  void deliver(std::string_view name, const Json& payload) {
    // An event that finds the window closed, or showing an address outside the front-end, is
    // dropped and not kept for later.
    if (!view || !is_frontend_page(shell, page_uri(view))) return;
    // ASCII-only JSON is a valid script expression.
    const std::string script =
        fmt::format("window.__tolvaren_event && window.__tolvaren_event({}, {})", Json(std::string(name)).dump(),
                    payload.dump(-1, ' ', true, Json::error_handler_t::replace));
    webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
};

// Borrows the window for the length of one `on_window_event` call and owns nothing.
class MainWindowAdapter final : public ShellWindow {
 public:
  explicit MainWindowAdapter(GtkWidget* window) : window_(window) {}
  // This is the widget name that `build_main_window` set from the configured label; the view
  // points into the widget's own memory.
  std::string_view label() const override { return gtk_widget_get_name(window_); }
  std::optional<bool> is_minimized() const override {
    GdkWindow* surface = gtk_widget_get_window(window_);
    // A window that is not yet realised has no surface, so its state is unknown rather than "not
    // minimised".
    if (!surface) return std::nullopt;
    return (gdk_window_get_state(surface) & GDK_WINDOW_STATE_ICONIFIED) != 0;
  }
  // The destroy signal runs inside this call, so the shell has already cleared `window` and raised
  // the exit request when it returns. The adapter must not be used afterwards.
  void close() override { gtk_widget_destroy(window_); }

 private:
  GtkWidget* window_;
};

void GtkShell::Impl::window_event(WindowEvent event) {
  if (!host || !window) return;
  MainWindowAdapter adapter(window);
  on_window_event(host->states, adapter, event);
}

Result<void, std::string> GtkAppHandle::deliver_event(app_events::AppEvent event, const Json& payload) {
  const std::string_view name = app_events::to_string(event);
  // Tested before queueing, so an event without a listener costs no main-thread job; it still
  // counts as success.
  if (!shell_.listeners.is_listened(name)) return {};
  // `name` is captured as a view, so the text behind it must stay valid until the job runs; the
  // payload is copied. Success here means queued, not received by the page.
  shell_.post_while_alive([name, payload](GtkShell::Impl& shell) { shell.deliver(name, payload); });
  return {};
}

GtkShell::GtkShell(ShellContext shell, std::filesystem::path app_data_folder)
    : impl_(std::make_unique<Impl>(std::move(shell), std::move(app_data_folder))) {
  // The handle needs a reference to the finished `Impl`, so it is attached after construction.
  impl_->app = std::make_shared<GtkAppHandle>(*impl_);
}

GtkShell::~GtkShell() = default;

std::shared_ptr<app_events::AppHandle> GtkShell::app() const { return impl_->app; }

// Only the address is kept: the host must outlive its use by the shell's callbacks.
void GtkShell::serve(CommandHost& host) { impl_->host = &host; }

void GtkShell::show_main_window() { impl_->show_main_window(); }

WebKitWebView* GtkShell::main_web_view() const { return impl_->view; }

// Unlike the exit requests below, this job is not dropped when the shell is destroyed, so it must
// own or keep alive whatever it uses.
void GtkShell::post(std::function<void()> job) { post_to_main(std::move(job)); }

int GtkShell::run() {
  g_main_loop_run(impl_->loop);
  return impl_->exit_code.load();
}

void GtkShell::request_exit(int code) {
  // Posting also covers a call made before `run`: the job waits for the loop to turn, whereas
  // quitting a loop that is not running yet would be lost.
  impl_->post_while_alive([code](Impl& impl) {
    impl.exit_code = code;
    impl.exit_requested();
  });
}

void GtkShell::force_exit(int code) {
  // Quits without asking the states, so unlike `request_exit` it cannot be prevented.
  impl_->post_while_alive([code](Impl& impl) {
    impl.exit_code = code;
    g_main_loop_quit(impl.loop);
  });
}

}  // namespace tolvaren::lib
