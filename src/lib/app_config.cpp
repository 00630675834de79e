/*
 * Fixes who the application is, where its page is loaded from and what that page may ask of the
 * shell, and joins these constants into one ShellContext. The checks further down mostly read that
 * record: a URL is compared with the front-end's origin, and a built-in call has to pass the table
 * of implemented operations, the grant, the window label and the page's origin together. The spans
 * for the grant, the scope and the packaging icons view constant arrays of this namespace, so they
 * stay valid for the whole run. The functions change no shared state.
 */
#include "lib/app_config.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "common/version.h"
#include "lib/window_icon.h"
#include "platform/app_paths.h"

namespace tolvaren::lib {

namespace {

// The pieces are joined into one text, so each but the last has to end in "; " to keep its
// directives apart. Inline code is admitted for styles only; script-src names just 'self', so a
// script written into the page itself does not run.
constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: asset:; "
    "font-src 'self' data:; connect-src 'self' ipc:; object-src 'none'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

#ifdef TOLVAREN_DEV_SERVER
// Only a build configured for front-end development has this address; a
// release build never falls back to it, since any local process could serve
// that port.
constexpr FrontendSource kFrontendSource{"http://127.0.0.1:1430/", "http://127.0.0.1:1430", true};
#else
// The entry URL has to be the origin followed by "/" and a path, or is_frontend_page would not
// accept the very page the window starts on.
constexpr FrontendSource kFrontendSource{"tolvaren://localhost/index.html", kEmbeddedOrigin, false};
#endif

constexpr std::array<std::string_view, 5> kPackagingIcons{"icons/32x32.png", "icons/128x128.png",
                                                          "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"};

// The operations granted to the main window, per component.
// clang-format off
constexpr std::array<std::string_view, 8> kAppOperations{
    "name", "version", "identifier", "bundle_type", "shell_version", "supports_multiple_windows",
    "register_listener", "remove_listener"};
constexpr std::array<std::string_view, 4> kEventOperations{"emit", "emit_to", "listen", "unlisten"};
constexpr std::array<std::string_view, 5> kImageOperations{"new", "from_bytes", "from_path", "rgba", "size"};
constexpr std::array<std::string_view, 22> kMenuOperations{
    "new", "create_default", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup",
    "text", "set_text", "is_enabled", "set_enabled", "is_checked", "set_checked", "set_accelerator", "set_icon",
    "set_as_app_menu", "set_as_window_menu",
    // Honoured by macOS only.
    "set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp"};
constexpr std::array<std::string_view, 8> kPathOperations{
    "resolve", "resolve_directory", "normalize", "join", "dirname", "extname", "basename", "is_absolute"};
constexpr std::array<std::string_view, 1> kResourceOperations{"close"};
constexpr std::array<std::string_view, 12> kTrayOperations{
    "new", "get_by_id", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
    "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"};
constexpr std::array<std::string_view, 4> kWebviewOperations{"get_all_webviews", "webview_position",
                                                             "webview_size", "internal_toggle_devtools"};
// Queries only: no window operation that changes the window is granted.
constexpr std::array<std::string_view, 28> kWindowOperations{
    "get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size",
    "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable",
    "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled", "is_always_on_top",
    "title", "theme", "current_monitor", "primary_monitor", "monitor_from_point", "available_monitors",
    "cursor_position", "activity_name", "scene_identifier", "internal_toggle_maximize"};
constexpr std::array<std::string_view, 3> kAutostartOperations{"enable", "disable", "is_enabled"};
constexpr std::array<std::string_view, 3> kDialogOperations{"message", "open", "save"};
constexpr std::array<std::string_view, 16> kNotificationOperations{
    "is_permission_granted", "request_permission", "permission_state", "check_permissions", "notify", "show",
    "batch", "cancel", "get_pending", "get_active", "remove_active", "register_action_types",
    "register_listener", "create_channel", "delete_channel", "list_channels"};
constexpr std::array<std::string_view, 3> kOpenerOperations{"open_url", "open_path", "reveal_item_in_dir"};
constexpr std::array<std::string_view, 4> kShellOperations{"execute", "spawn", "kill", "open"};

// The text before the dot of an operation selects a row here, the text after it is looked up in
// that row's list. A name added to a list is still refused until kImplementedOperations has a row
// that refers to it. An array size larger than its list would leave empty names behind, and
// grants("app.") would then match one.
constexpr std::array<GrantedComponent, 14> kGrantedComponents{{
    {"app", kAppOperations},
    {"event", kEventOperations},
    {"image", kImageOperations},
    {"menu", kMenuOperations},
    {"path", kPathOperations},
    {"resources", kResourceOperations},
    {"tray", kTrayOperations},
    {"webview", kWebviewOperations},
    {"window", kWindowOperations},
    {"autostart", kAutostartOperations},
    {"dialog", kDialogOperations},
    {"notification", kNotificationOperations},
    {"opener", kOpenerOperations},
    {"shell", kShellOperations},
}};
// clang-format on

// What the bridge carries out, each with the granted operation it is an
// instance of: the page asks for the one folder it needs by name.
struct ImplementedOperation {
  std::string_view name;
  // Looked up in the grant in place of the name: "path.app_data_dir" passes because
  // "path.resolve_directory" is granted, so withdrawing the latter refuses the former.
  std::string_view granted_as;
};
constexpr std::array<ImplementedOperation, 9> kImplementedOperations{{
    {"event.listen", "event.listen"},
    {"event.unlisten", "event.unlisten"},
    {"notification.is_permission_granted", "notification.is_permission_granted"},
    {"opener.open_url", "opener.open_url"},
    {"opener.open_path", "opener.open_path"},
    {"opener.reveal_item_in_dir", "opener.reveal_item_in_dir"},
    {"path.app_data_dir", "path.resolve_directory"},
    {"dialog.open", "dialog.open"},
    {"dialog.save", "dialog.save"},
}};

constexpr std::array<std::string_view, 4> kOpenerScope{"mailto:*", "tel:*", "http://*", "https://*"};

// Narrower than the opener scope: a word character has to follow the scheme, and at least one more
// character after it. "tel:55" matches, since \w+ gives back one 5 for .+, while "tel:5" and
// "tel:+49" do not.
constexpr std::string_view kShellOpenPattern = R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)";

// A pattern is a literal text with one trailing "*".
bool matches_scope_pattern(std::string_view pattern, std::string_view url) {
  // The last character is cut off unseen, so a pattern must not be empty and must end in "*". For
  // "tel:*" the prefix has four characters; "tel:1" has five and matches, a bare "tel:" fails the
  // length test.
  const auto prefix = pattern.substr(0, pattern.size() - 1);
  return url.size() > prefix.size() && url.starts_with(prefix);
}

}  // namespace

bool PermissionGrant::grants(std::string_view operation) const {
  // Splits at the first dot, so "event.listen" gives "event" and "listen". Both halves are
  // compared whole and case-sensitively; a text without a dot names no component and is refused.
  const auto dot = operation.find('.');
  if (dot == std::string_view::npos) return false;
  const auto component_name = operation.substr(0, dot);
  const auto name = operation.substr(dot + 1);
  return std::any_of(components.begin(), components.end(), [&](const GrantedComponent& component) {
    return component.component == component_name &&
           std::find(component.operations.begin(), component.operations.end(), name) != component.operations.end();
  });
}

// Adds up the lists, implemented or not; for the grant above that is 121.
std::size_t PermissionGrant::operation_count() const {
  std::size_t count = 0;
  for (const auto& component : components) count += component.operations.size();
  return count;
}

ShellContext build_app_context(EmbeddedAssets assets) {
  constexpr std::string_view kProductName = "Tolvaren";
  // Window fields left out below, such as visible or developer_tools, keep the defaults of
  // WindowConfig. The label is written twice, for the window and for the grant, and both must stay
  // equal, because check_builtin_call compares the caller's label with the grant's. kAppVersion
  // has to be three plain numbers joined by dots, as the parsed version is dereferenced without a
  // test. The regex is compiled here once, so later checks only run it.
  return ShellContext{
      .identity = {kProductName, kAppVersion, platform::kAppIdentifier},
      .package = {kProductName, *parse_semantic_version(kAppVersion), "Tolvaren - A cross-platform cloud sync client",
                  "tolvaren"},
      .main_window = {.label = "main",
                      .title = kProductName,
                      .entry_document = "index.html",
                      .inner_width = 1050,
                      .inner_height = 800},
      .security = {kContentSecurityPolicy},
      .frontend = kFrontendSource,
      .packaging_icons = kPackagingIcons,
      .default_window_icon = {kWindowIconSize, kWindowIconSize, default_window_icon_rgba()},
      .grant = {.window_label = "main", .remote_pages = false, .components = kGrantedComponents},
      .opener_scope = {kOpenerScope},
      .shell_process = {kShellOpenPattern, std::regex(kShellOpenPattern.begin(), kShellOpenPattern.end())},
      .assets = std::move(assets),
  };
}

std::string content_security_policy_header(const ShellContext& context) {
  return std::string(context.security.content_security_policy);
}

bool is_frontend_page(const ShellContext& context, std::string_view url) {
  const auto origin = context.frontend.origin;
  if (!url.starts_with(origin)) return false;
  const auto rest = url.substr(origin.size());
  return rest.empty() || rest.front() == '/';
}

// One dot anywhere is enough, so an application command must not have a dot in its name, or it
// would go to the grant check and be refused.
bool is_builtin_operation(std::string_view name) { return name.find('.') != std::string_view::npos; }

Result<void, std::string> check_builtin_call(const ShellContext& context, std::string_view operation,
                                             std::string_view window_label, bool from_embedded_page) {
  // The row has to be found before its granted_as is read, so the end test stands first in the
  // condition. "window.title" is granted and still fails here for want of a row. Every failed
  // condition gives the same text, so the answer does not tell which one it was.
  const auto implemented = std::find_if(kImplementedOperations.begin(), kImplementedOperations.end(),
                                        [&](const ImplementedOperation& row) { return row.name == operation; });
  const bool allowed = implemented != kImplementedOperations.end() && context.grant.grants(implemented->granted_as) &&
                       window_label == context.grant.window_label && (from_embedded_page || context.grant.remote_pages);
  if (!allowed) return fail(fmt::format("Command {} not allowed by ACL", operation));
  return {};
}

bool opener_scope_allows(std::string_view url) {
  return std::any_of(kOpenerScope.begin(), kOpenerScope.end(),
                     [&](std::string_view pattern) { return matches_scope_pattern(pattern, url); });
}

bool shell_open_allows(const ShellContext& context, std::string_view target) {
  // The search need not reach the end of the target: the pattern ties the match to the start by
  // "^" and has no "$".
  return std::regex_search(target.begin(), target.end(), context.shell_process.open_rule);
}

}  // namespace tolvaren::lib
