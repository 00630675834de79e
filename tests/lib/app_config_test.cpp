/*
 * Pins the values and rules the shell is built with: policy header, identity, window, icon,
 * granted operations, and which pages and link targets are accepted. The tests read one shared
 * context built from the embedded assets and put exact names, texts and near misses to the
 * checking functions. A deliberate change to the configuration therefore has to be made here as
 * well.
 */
#include "lib/app_config.h"

#include <gtest/gtest.h>

#include <string>

namespace tolvaren::lib {
namespace {

// Built on the first call and kept for the whole run. It is handed out as const, so no test can
// alter what the next one sees.
const ShellContext& context() {
  static const ShellContext built = build_app_context(frontend_assets());
  return built;
}

// No HTTP origin among the page's connections (it would reach a loopback web
// server), and no base, form target, plug-in or embedding page of its own.
TEST(AppConfig, PolicyHeaderReachesNothingBeyondThePageAndTheMessageChannel) {
  // Compares the whole header text, so reordering the directives or changing the spacing fails
  // here too.
  EXPECT_EQ(content_security_policy_header(context()),
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: asset:; "
            "font-src 'self' data:; connect-src 'self' ipc:; object-src 'none'; base-uri 'none'; "
            "form-action 'none'; frame-ancestors 'none'");
}

TEST(AppConfig, IdentityPackageAndMainWindow) {
  const auto& c = context();
  EXPECT_EQ(c.identity.product_name, "Tolvaren");
  EXPECT_EQ(c.identity.version, "5.7.0");
  EXPECT_EQ(c.identity.identifier, "com.tolvaren.client");
  // The same version as the text above, parsed into numbers; both have to move together at a
  // release.
  EXPECT_EQ(c.package.version, (SemanticVersion{5, 7, 0}));
  EXPECT_EQ(c.package.description, "Tolvaren - A cross-platform cloud sync client");
  EXPECT_EQ(c.package.short_name, "tolvaren");

  const auto& w = c.main_window;
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "Tolvaren");
  EXPECT_EQ(w.entry_document, "index.html");
  EXPECT_EQ(w.inner_width, 1050);
  EXPECT_EQ(w.inner_height, 800);
  EXPECT_FALSE(w.centred);
  EXPECT_TRUE(w.visible && w.resizable && w.closable && w.decorated && w.file_drop_enabled && w.javascript_enabled);
  EXPECT_FALSE(w.fullscreen || w.maximized || w.transparent || w.always_on_top || w.skip_taskbar ||
               w.private_browsing || w.developer_tools);

  EXPECT_EQ(c.frontend.entry_url, "tolvaren://localhost/index.html");
  EXPECT_EQ(c.frontend.origin, kEmbeddedOrigin);
  // The asset table is keyed by a path with a leading slash, which the window's entry document
  // name lacks. This proves that the page the window opens is really embedded.
  EXPECT_TRUE(c.assets.load("/" + std::string(w.entry_document)).has_value());
}

TEST(AppConfig, SemanticVersionText) {
  EXPECT_EQ(parse_semantic_version("0.10.0"), (SemanticVersion{0, 10, 0}));
  // Refused are a wrong number of parts, an empty part, a leading zero, a suffix, a prefix or
  // space, and a number too large for 32 bits. A lone 0 is a valid part, as 0.10.0 above shows.
  for (const char* text :
       {"", "5", "5.7", "5.7.0.1", "05.7.0", "5.7.0-beta", "5..0", "5.7.x", " 5.7.0", "v5.7.0", "99999999999.0.0"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_semantic_version(text).has_value());
  }
}

TEST(AppConfig, WindowIconIsARingOfGreenOverOrangeOnTransparent) {
  const auto& icon = context().default_window_icon;
  ASSERT_EQ(icon.width, 32);
  ASSERT_EQ(icon.height, 32);
  // 32 * 32 pixels of 4 bytes each. These are ASSERTs because the offsets below would run past the
  // span if the size were different.
  ASSERT_EQ(icon.rgba.size(), 4096u);
  // Rows follow one another from the top, so pixel (16, 6) starts at byte (6 * 32 + 16) * 4 = 832.
  // Its four bytes are red, green, blue and alpha.
  const auto pixel = [&](int x, int y) { return icon.rgba.subspan(static_cast<std::size_t>((y * 32 + x) * 4), 4); };
  // Alpha is 0 in the four corners and in the middle, which is what makes the shape a ring and not
  // a disc.
  for (const auto& [x, y] : {std::pair{0, 0}, {31, 0}, {0, 31}, {31, 31}, {16, 16}}) EXPECT_EQ(pixel(x, y)[3], 0);
  // Both points lie on the ring in the middle column, one near the top and one near the bottom.
  // Only the order of the colour channels is compared, so the exact shades may change.
  const auto top = pixel(16, 6), bottom = pixel(16, 25);
  EXPECT_EQ(top[3], 255);
  EXPECT_GT(top[1], top[0]);  // green
  EXPECT_EQ(bottom[3], 255);
  EXPECT_GT(bottom[0], bottom[1]);  // orange
  EXPECT_GT(bottom[0], bottom[2]);
}

TEST(AppConfig, GrantHolds121OperationsForTheMainWindowOnly) {
  const auto& grant = context().grant;
  EXPECT_EQ(grant.operation_count(), 121u);
  EXPECT_EQ(grant.window_label, "main");
  EXPECT_FALSE(grant.remote_pages);
  for (const char* op : {"event.listen", "path.resolve_directory", "shell.execute", "shell.open", "opener.open_path",
                         "window.is_visible", "autostart.enable", "dialog.message"}) {
    EXPECT_TRUE(grant.grants(op)) << op;
  }
  // The first six are well-formed names that are not granted. The others are fragments or
  // misspellings of event.listen, which would pass if the grant compared only a part of the name.
  for (const char* op : {"window.close", "window.set_size", "window.show", "window.hide", "window.set_focus",
                         "shell.stdin_write", "event", "listen", ".listen", "event.", "events.listen"}) {
    EXPECT_FALSE(grant.grants(op)) << op;
  }
}

TEST(AppConfig, BuiltinCallPassesOnlyForImplementedGrantedOperationsFromTheMainWindowOfTheEmbeddedPage) {
  const std::vector<std::string> implemented{
      "event.listen",      "event.unlisten",   "notification.is_permission_granted",
      "opener.open_url",   "opener.open_path", "opener.reveal_item_in_dir",
      "path.app_data_dir", "dialog.open",      "dialog.save"};
  for (const auto& op : implemented) {
    SCOPED_TRACE(op);
    EXPECT_TRUE(check_builtin_call(context(), op, "main", true).has_value());
    // One text serves every reason for refusal, so the page cannot tell a wrong window from a
    // wrong origin or an unknown operation.
    const std::string refused = "Command " + op + " not allowed by ACL";
    EXPECT_EQ(check_builtin_call(context(), op, "main", false).error(), refused);
    // The window label must match exactly: another case, a trailing space or an empty label is
    // refused even for the embedded page.
    for (const char* label : {"Main", "main ", "settings", ""}) {
      EXPECT_EQ(check_builtin_call(context(), op, label, true).error(), refused) << label;
    }
  }
  // Granted or not, nothing the bridge does not implement runs.
  for (const char* op : {"window.close", "window.set_size", "window.hide", "shell.execute", "shell.spawn", "shell.kill",
                         "shell.open", "event.emit", "path.resolve_directory", "autostart.enable",
                         "notification.notify", "foo.bar", "event.listen ", "EVENT.LISTEN"}) {
    SCOPED_TRACE(op);
    EXPECT_EQ(check_builtin_call(context(), op, "main", true).error(),
              std::string("Command ") + op + " not allowed by ACL");
  }
  EXPECT_TRUE(is_builtin_operation("dialog.open"));
  // An application command is not a built-in.
  EXPECT_FALSE(is_builtin_operation("settings_get_all"));
}

TEST(AppConfig, FrontendPageIsOnlyTheEmbeddedOrigin) {
  // The path, query and fragment play no part in the decision, and the path may be missing
  // altogether.
  for (const char* url : {"tolvaren://localhost/index.html", "tolvaren://localhost/", "tolvaren://localhost",
                          "tolvaren://localhost/sub/page.html?x=1#y"}) {
    EXPECT_TRUE(is_frontend_page(context(), url)) << url;
  }
  // The first two begin with the embedded origin's text, so a plain prefix comparison would let
  // them through. A different host, scheme or letter case is refused as well.
  for (const char* url : {"tolvaren://localhost.example.com/index.html", "tolvaren://localhost:8080/index.html",
                          "tolvaren://other/index.html", "https://localhost/index.html", "http://ipc.localhost/",
                          "about:blank", "", "file:///index.html", "TOLVAREN://localhost/index.html"}) {
    EXPECT_FALSE(is_frontend_page(context(), url)) << url;
  }
}

TEST(AppConfig, OpenerScopeAndShellOpenRule) {
  const struct {
    const char* target;
    bool opener;
    bool shell_open;
  } cases[] = {
      {"https://tolvaren.app/help", true, true},
      {"http://example.com", true, true},
      {"mailto:support@tolvaren.app", true, true},
      {"tel:+15551234", true, false},  // the open rule wants a word character after "tel:"
      {"tel:5551234", true, true},
      {"https://", false, false},
      {"https://a", true, false},  // the open rule needs one more character after the host's first
      {"file:///etc/passwd", false, false},
      {"javascript:alert(1)", false, false},
      {"/home/user/Documents", false, false},
      {"relative/path", false, false},
      {"", false, false},
      {"HTTPS://example.com", false, false},
      {"ftp://example.com", false, false},
      {" https://example.com", false, false},
      {"https:/example.com", false, false},
      {"mailto:", false, false},
  };
  // Each target is put to both rules. The shell's open rule is the narrower one: no target here
  // passes it without passing the opener scope too.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(opener_scope_allows(c.target), c.opener);
    EXPECT_EQ(shell_open_allows(context(), c.target), c.shell_open);
  }
  // As many entries as there are schemes passing in the table above: https, http, mailto and tel.
  EXPECT_EQ(context().opener_scope.allowed.size(), 4u);
}

}  // namespace
}  // namespace tolvaren::lib
