#pragma once
// The application context: who the application is, its main window, the
// security policy of its page and the page's rights over the shell's own
// built-in operations. Every value is a constant of the program (nothing comes
// from settings or files); `build_app_context` assembles the record once at
// start and the shell only reads it afterwards, from any thread.
//
//   const auto context = build_app_context(frontend_assets());
//   response.set_header("Content-Security-Policy", content_security_policy_header(context));
//   if (auto refused = check_builtin_call(context, "dialog.open", "main", true); !refused) answer(refused.error());
#include <cstdint>
#include <optional>
#include <regex>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "lib/embedded_assets.h"

namespace tolvaren::lib {

// The origin of the embedded front-end: a custom URI scheme served from the
// program (the entry page is "tolvaren://localhost/index.html"). The shell
// registers it secure and CORS-enabled but not "local": as local, WebKitGTK
// refuses the page's module scripts and fetches of its own files.
inline constexpr std::string_view kEmbeddedScheme = "tolvaren";
inline constexpr std::string_view kEmbeddedOrigin = "tolvaren://localhost";

struct AppIdentity {
  std::string_view product_name;  // "Tolvaren"
  std::string_view version;       // "5.7.0"
  std::string_view identifier;    // "com.tolvaren.client", the app data folder's name
};

struct SemanticVersion {
  unsigned major = 0, minor = 0, patch = 0;
  friend constexpr bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

// "MAJOR.MINOR.PATCH", each a decimal number without a leading zero (a lone
// "0" is one); anything else, a pre-release or build suffix included, is none.
constexpr std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion version;
  unsigned* parts[] = {&version.major, &version.minor, &version.patch};
  std::size_t at = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    if (i > 0) {
      if (at >= text.size() || text[at] != '.') return std::nullopt;
      ++at;
    }
    const std::size_t start = at;
    unsigned value = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      if (value > 100'000'000) return std::nullopt;
      value = value * 10 + static_cast<unsigned>(text[at] - '0');
      ++at;
    }
    if (at == start || (text[start] == '0' && at - start > 1)) return std::nullopt;
    *parts[i] = value;
  }
  if (at != text.size()) return std::nullopt;
  return version;
}

struct PackageInfo {
  std::string_view name;  // "Tolvaren"
  SemanticVersion version;
  std::string_view description;
  std::string_view short_name;  // "tolvaren"
};

// The main window as the shell creates it, and recreates it after it was
// closed. Only what GTK and WebKitGTK can honour is recorded; what the window
// system decides (position, theme, shadow) is left to it.
struct WindowConfig {
  std::string_view label;                 // "main": the grant names it
  std::string_view title;                 // the product name
  std::string_view entry_document;        // "index.html" of the embedded front-end
  int inner_width = 0, inner_height = 0;  // logical pixels
  bool centred = false;                   // no position: the window system places it
  bool create_at_start = true;
  bool visible = true;
  bool focused = true;
  bool focusable = true;
  bool resizable = true;
  bool closable = true;
  bool fullscreen = false;
  bool maximized = false;
  bool decorated = true;  // title bar and frame
  bool transparent = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool skip_taskbar = false;
  bool file_drop_enabled = true;  // the shell handles files dropped on the window
  bool javascript_enabled = true;
  bool private_browsing = false;
  bool developer_tools = false;  // not set: WebKit's default, off
};

struct SecurityPolicy {
  // The policy text itself. The page reaches the shell through WebKitGTK's
  // script message channel, which needs no address in it: an HTTP origin
  // there would only let the page reach a loopback web server.
  std::string_view content_security_policy;
};

// Where the window loads the page from. A release build has only the embedded
// files; a build configured with TOLVAREN_DEV_SERVER loads the development
// server on the loopback interface instead, and then that is the page's origin.
struct FrontendSource {
  std::string_view entry_url;  // "tolvaren://localhost/index.html"
  std::string_view origin;     // the origin whose pages the grant covers
  bool from_dev_server = false;
};

struct WindowIcon {
  int width = 0, height = 0;
  std::span<const std::uint8_t> rgba;  // width * height * 4 bytes, straight alpha
};

// The built-in operations of one shell component that the page is granted,
// called "<component>.<operation>" between page and shell.
struct GrantedComponent {
  std::string_view component;                    // "event"
  std::span<const std::string_view> operations;  // "listen", ...
};

struct PermissionGrant {
  std::string_view window_label;  // only the window labelled exactly this
  bool remote_pages = false;      // never: pages of the embedded front-end only
  std::span<const GrantedComponent> components;

  // Whether "<component>.<operation>" is granted (window and page aside).
  bool grants(std::string_view operation) const;
  std::size_t operation_count() const;
};

// URL patterns the opener opens; "*" stands for one or more characters.
struct OpenerScope {
  std::span<const std::string_view> allowed;  // "mailto:*", "tel:*", "http://*", "https://*"
};

// The shell-process component: its scope names no program, so running,
// spawning and killing are always refused; opening with the system handler
// follows its built-in rule.
struct ShellProcessRules {
  std::string_view open_pattern;  // "^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+"
  std::regex open_rule;
};

struct ShellContext {
  AppIdentity identity;
  PackageInfo package;
  WindowConfig main_window;  // the window list holds this one window only
  SecurityPolicy security;
  FrontendSource frontend;
  std::span<const std::string_view> packaging_icons;  // for installers; unused at run time
  WindowIcon default_window_icon;
  PermissionGrant grant;
  OpenerScope opener_scope;
  ShellProcessRules shell_process;
  EmbeddedAssets assets;  // handed in, kept unchanged
};

// Builds the context over `assets`. Uses only constants and cannot fail. The
// record is built once, by the desktop start on the GTK main thread.
ShellContext build_app_context(EmbeddedAssets assets);

// The exact Content-Security-Policy header value for every page of the
// embedded front-end: the policy, one blank, the message channel's origin.
// Scripts the shell injects are WebKit user scripts, which a page's policy
// does not govern, so the header needs no hashes for them.
std::string content_security_policy_header(const ShellContext& context);

// Whether `url` is a page of the front-end's own origin (`frontend.origin`
// followed by "/" and a path, or nothing): "tolvaren://localhost/index.html"
// is, "tolvaren://localhost.example/" and "https://localhost/" are not. The
// shell keeps the window's top-level navigation and the bridge's callers to it.
bool is_frontend_page(const ShellContext& context, std::string_view url);

// Whether a command name from the page names a built-in operation of the
// shell ("<component>.<operation>", with a dot) rather than an application
// command, which goes to the dispatcher unchecked.
bool is_builtin_operation(std::string_view name);

// Passes when `operation` is one the bridge implements, the grant names it,
// the caller is the window labelled "main" and the page is one of the
// embedded origin; otherwise "Command {} not allowed by ACL" with the
// operation's full name. The bridge implements only: event.listen,
// event.unlisten, notification.is_permission_granted, opener.open_url,
// opener.open_path, opener.reveal_item_in_dir, path.app_data_dir,
// dialog.open, dialog.save.
Result<void, std::string> check_builtin_call(const ShellContext& context, std::string_view operation,
                                             std::string_view window_label, bool from_embedded_page);

// Whether the opener may open `url`: it must match one of "mailto:*",
// "tel:*", "http://*", "https://*" (case-sensitive, something after the
// scheme). Revealing a file takes no scope; no local path matches.
bool opener_scope_allows(std::string_view url);

// The shell-process component's open rule: whether `target` may be handed to
// the system handler.
bool shell_open_allows(const ShellContext& context, std::string_view target);

}  // namespace tolvaren::lib
