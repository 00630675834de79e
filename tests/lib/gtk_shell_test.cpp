// The GTK shell in process, under an X server of the test's own: the page is
// served over the application's scheme under its policy, its messages go
// through the bridge with a real WebKit promise, and it never leaves its origin.
#include "lib/gtk_shell.h"

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>

#include "db/settings.h"
#include "lib/bridge.h"
#include "lib/gtk_file_filter.h"
#include "test_support/db_fixture.h"
#include "test_support/fake_opener.h"
#include "test_support/log_capture.h"
#include "test_support/main_loop.h"
#include "test_support/temp_dir.h"

namespace tolvaren::embedded {
// tests/lib/shell_page: a page with an inline script, its own classic and
// module scripts, and three links.
std::span<const EmbeddedFile> shell_test_page();
}  // namespace tolvaren::embedded

namespace tolvaren::lib {
namespace {

using namespace std::chrono_literals;

bool run_until(const std::function<bool()>& ready, std::chrono::milliseconds limit = 20s) {
  return testing::run_main_loop_until(ready, limit);
}

struct JsOutcome {
  bool ok = false;
  std::string text;  // the value as JSON, or the error's message
};

// Runs `body` as an async function in the page and waits for its promise.
JsOutcome call_js(WebKitWebView* view, const std::string& body) {
  struct State {
    bool done = false;
    JsOutcome outcome;
  } state;
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      +[](GObject* object, GAsyncResult* result, gpointer data) {
        auto* s = static_cast<State*>(data);
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(object), result, &error);
        if (value) {
          char* json = jsc_value_to_json(value, 0);
          s->outcome = {true, json ? json : "undefined"};
          g_free(json);
          g_object_unref(value);
        } else {
          s->outcome = {false, error->message};
          g_error_free(error);
        }
        s->done = true;
      },
      &state);
  EXPECT_TRUE(run_until([&] { return state.done; })) << body;
  return state.outcome;
}

JsOutcome post(WebKitWebView* view, const std::string& command, const std::string& arguments = "{}") {
  return call_js(view, "return await window.webkit.messageHandlers.tolvaren.postMessage({cmd: " + Json(command).dump() +
                           ", args: " + Json(arguments).dump() + "});");
}

class GtkShellTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(open_display()); }

  GtkShellTest() { host_.states.manage(db_.pool()); }

  WebKitWebView* open_window() { return open_window(shell_); }
  WebKitWebView* open_window(GtkShell& shell) {
    shell.serve(host_);
    shell.show_main_window();
    WebKitWebView* view = shell.main_web_view();
    EXPECT_TRUE(view);
    EXPECT_TRUE(run_until([&] { return !webkit_web_view_is_loading(view); }));
    return view;
  }

  testing::TestDb db_;
  testing::TempDir data_{"tolvaren-shell-data"};
  CommandHost host_;
  GtkShell shell_{build_app_context(EmbeddedAssets(embedded::shell_test_page())), data_.path()};
};

TEST_F(GtkShellTest, ThePageLoadsOverTheSchemeUnderItsPolicy) {
  WebKitWebView* view = open_window();
  EXPECT_EQ(std::string(webkit_web_view_get_uri(view)), "tolvaren://localhost/index.html");
  EXPECT_EQ(call_js(view, "return window.externalRan === true;").text, "true");
  // A built front-end loads its code as modules, which the scheme must allow.
  ASSERT_TRUE(run_until([&] { return call_js(view, "return window.moduleRan === true;").text == "true"; }, 5s));
  // The policy allows only the page's own scripts.
  EXPECT_EQ(call_js(view, "return typeof window.inlineRan;").text, "\"undefined\"");
  EXPECT_EQ(call_js(view, "try { return eval('1 + 1'); } catch (e) { return 'refused'; }").text, "\"refused\"");
  EXPECT_EQ(call_js(view, "return (await fetch('/index.html')).headers.get('Content-Security-Policy');").text,
            Json(content_security_policy_header(build_app_context(frontend_assets()))).dump());
  // Its own files it may fetch, as its policy allows.
  EXPECT_EQ(call_js(view, "const r = await fetch('/page.js'); return r.status + ' ' + (await r.text());").text,
            Json("200 window.externalRan = true;\n").dump());
}

// A PNG of what the window shows, for a person to look at: beside the test's
// working folder, its path printed.
void save_snapshot(WebKitWebView* view, const std::string& file) {
  struct State {
    bool done = false;
    cairo_surface_t* surface = nullptr;
  } state;
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      +[](GObject* object, GAsyncResult* result, gpointer data) {
        auto* s = static_cast<State*>(data);
        s->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(object), result, nullptr);
        s->done = true;
      },
      &state);
  ASSERT_TRUE(run_until([&] { return state.done; }));
  ASSERT_NE(state.surface, nullptr);
  EXPECT_EQ(cairo_image_surface_get_width(state.surface), 1050);
  EXPECT_EQ(cairo_image_surface_get_height(state.surface), 800);
  EXPECT_EQ(cairo_surface_write_to_png(state.surface, file.c_str()), CAIRO_STATUS_SUCCESS);
  cairo_surface_destroy(state.surface);
  std::printf("window snapshot: %s\n", std::filesystem::absolute(file).c_str());
}

// The program's own page as the build made it, in the real window: it mounts
// under the policy with nothing refused, sets its text in Inter, shows the
// pause the application has stored (so the settings came through the bridge)
// and follows an app event the tray sends.
TEST_F(GtkShellTest, TheProgramsPageMountsReachesTheApplicationAndFollowsItsEvents) {
  ASSERT_TRUE(db::set_setting(db_.db(), "syncGlobalPaused", "true"));
  GtkShell shell(build_app_context(frontend_assets()), data_.path());
  WebKitWebView* view = open_window(shell);
  // What the policy refuses is recorded from the document's very start.
  WebKitUserScript* recorder = webkit_user_script_new(
      "window.violations = [];"
      "document.addEventListener('securitypolicyviolation',"
      "  (e) => window.violations.push(e.violatedDirective + ' ' + e.blockedURI));",
      WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view), recorder);
  webkit_user_script_unref(recorder);
  webkit_web_view_reload(view);
  ASSERT_TRUE(run_until([&] { return !webkit_web_view_is_loading(view); }));

  // The status text alone: beside it, the paused bar shows its Resume switch.
  const std::string status =
      "return document.querySelector('footer[aria-label=Status] .status-bar__text')?.textContent.trim() ?? null;";
  ASSERT_TRUE(run_until([&] { return call_js(view, status).text == "\"Paused\""; })) << call_js(view, status).text;
  EXPECT_EQ(Json::parse(call_js(view,
                                "return [...document.querySelectorAll('header span')]"
                                "  .filter((e) => !e.getAttribute('aria-hidden')).map((e) => e.textContent);")
                            .text),
            Json::parse(R"(["Tolvaren", "• v5.7.0"])"));
  EXPECT_EQ(
      call_js(view, "return document.querySelector('.centre-view__header')?.textContent.replace(/\\s+/g, ' ').trim();")
          .text,
      Json("Home Explorer Dashboard overview").dump());
  EXPECT_EQ(call_js(view, "return document.querySelector('button[aria-expanded]')?.getAttribute('aria-label');").text,
            Json("Show activity").dump());
  EXPECT_EQ(call_js(view,
                    "await document.fonts.ready;"
                    "return [...document.fonts].filter((f) => f.status === 'loaded')"
                    "  .some((f) => f.family.replaceAll('\"', '') === 'Inter');")
                .text,
            "true");
  EXPECT_EQ(call_js(view, "return getComputedStyle(document.body).fontFamily.split(',')[0];").text,
            Json("Inter").dump());

  // The tray's "Run at Startup" reaches the page's settings.
  const std::string launch =
      "return document.getElementById('app').__vue_app__.config.globalProperties.$pinia"
      "  ._s.get('settings').settings.launchAtStartup;";
  ASSERT_EQ(call_js(view, launch).text, "true");
  auto app = shell.app();
  EXPECT_TRUE(run_until([&] {
    app->emit_event(app_events::AppEvent::SettingsChanged, Json{{"key", "launchAtStartup"}, {"value", "false"}});
    run_until([] { return false; }, 100ms);
    return call_js(view, launch).text == "false";
  }));

  EXPECT_EQ(call_js(view, "return window.violations;").text, "[]");
  save_snapshot(view, "gtk_shell_page.png");
}

// The command-line tab's "Copy" in the real window: the page's clipboard
// reaches the desktop's, so the line can be pasted into a terminal.
TEST_F(GtkShellTest, CopyOnTheCommandLineTabPutsTheLineOnTheDesktopsClipboard) {
  GtkShell shell(build_app_context(frontend_assets()), data_.path());
  WebKitWebView* view = open_window(shell);
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_set_text(clipboard, "before", -1);

  const std::string open_tab =
      "document.querySelector('.title-bar__settings')?.click();"
      "await new Promise((r) => setTimeout(r, 50));"
      "[...document.querySelectorAll('[role=tab]')].find((t) => t.textContent.trim() === 'CLI')?.click();"
      "await new Promise((r) => setTimeout(r, 50));"
      "return document.querySelector('.cli-tab__command')?.textContent ?? null;";
  std::string line;
  ASSERT_TRUE(run_until([&] {
    line = call_js(view, open_tab).text;
    return line.find(" install") != std::string::npos;
  })) << line;
  const std::string install_line = Json::parse(line).get<std::string>();

  const std::string copy =
      "const button = [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Copy');"
      "button.click();"
      "for (let i = 0; i < 50 && button.textContent.trim() !== 'Copied'; ++i)"
      "  await new Promise((r) => setTimeout(r, 20));"
      "return button.textContent.trim();";
  EXPECT_EQ(call_js(view, copy).text, Json("Copied").dump());
  gchar* copied = gtk_clipboard_wait_for_text(clipboard);
  ASSERT_NE(copied, nullptr);
  EXPECT_EQ(std::string(copied), install_line);
  g_free(copied);
}

TEST_F(GtkShellTest, AppEventsReachThePageOnlyWhileItListens) {
  WebKitWebView* view = open_window();
  call_js(view, "window.__tolvaren_event = (name, payload) => { window.got = [name, payload]; }; return 0;");
  auto app = shell_.app();
  app->emit_event(app_events::AppEvent::SettingsChanged, Json{{"key", "before"}});
  run_until([] { return false; }, 300ms);
  EXPECT_EQ(call_js(view, "return window.got ?? null;").text, "null");

  ASSERT_TRUE(post(view, "event.listen", R"({"event":"settings:changed"})").ok);
  app->emit_event(app_events::AppEvent::SettingsChanged, Json{{"key", "minimizeToTray"}, {"value", "\u2028</script>"}});
  ASSERT_TRUE(run_until([&] { return call_js(view, "return window.got ?? null;").text != "null"; }));
  EXPECT_EQ(Json::parse(call_js(view, "return window.got;").text),
            Json::parse(R"(["settings:changed",{"key":"minimizeToTray","value":"\u2028</script>"}])"));
}

TEST_F(GtkShellTest, MessagesOfThePageAreAnsweredThroughTheBridge) {
  ASSERT_TRUE(db::set_setting(db_.db(), "minimizeToTray", "false"));
  WebKitWebView* view = open_window();

  EXPECT_EQ(post(view, "settings_get_all").text, R"({"minimizeToTray":"false"})");
  const auto unknown = post(view, "foo");
  EXPECT_FALSE(unknown.ok);
  EXPECT_NE(unknown.text.find("Command foo not found"), std::string::npos) << unknown.text;
  const auto refused = post(view, "window.close");
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.text.find("Command window.close not allowed by ACL"), std::string::npos) << refused.text;
  EXPECT_EQ(post(view, "path.app_data_dir").text, Json(data_.path().string()).dump());

  // Bytes that are not UTF-8 (a file name may hold them) reach the page replaced, not as a crash.
  ASSERT_TRUE(db::set_setting(db_.db(), "minimizeToTray", "caf\xe9"));
  EXPECT_EQ(Json::parse(post(view, "settings_get_all").text), Json::parse(R"({"minimizeToTray":"caf\ufffd"})"));
}

TEST_F(GtkShellTest, AWebLinkGoesToTheOpenerAndTheWindowStaysOnItsPage) {
  testing::FakeOpener opener;
  WebKitWebView* view = open_window();
  call_js(view,
          "for (const id of ['out', 'file', 'blank']) document.getElementById(id).click(); "
          "return 0;");
  ASSERT_TRUE(run_until([&] { return !opener.calls().empty(); }));
  run_until([] { return false; }, 300ms);  // let a wrong navigation show
  EXPECT_EQ(opener.calls(), (std::vector<std::vector<std::string>>{{"https://example.com/elsewhere"}}));
  EXPECT_EQ(std::string(webkit_web_view_get_uri(view)), "tolvaren://localhost/index.html");
  EXPECT_EQ(post(view, "path.app_data_dir").text, Json(data_.path().string()).dump());
}

// A script that moves the page or opens a window by itself, with no click of
// the user behind it (a timer of over a second carries no gesture), hands
// nothing to the opener; the line in the log says what was dropped. (WebKit's
// own pop-up rule already stops the window.open.)
TEST_F(GtkShellTest, AScriptsOwnNavigationToTheWebIsDroppedWithALogLine) {
  testing::FakeOpener opener;
  testing::LogCapture log;
  WebKitWebView* view = open_window();
  call_js(view,
          "setTimeout(() => { window.open('https://example.com/popup?form=secret'); "
          "location.href = 'https://example.com/unasked?form=secret'; window.timerRan = true; }, 1200); return 0;");
  ASSERT_TRUE(run_until([&] { return call_js(view, "return window.timerRan === true;").text == "true"; }, 5s));
  run_until([] { return false; }, 500ms);  // let a wrong hand-over show
  EXPECT_TRUE(opener.calls().empty());
  EXPECT_TRUE(
      log.contains("Dropped https://example.com/unasked: the page asked to open it without a click of the user"));
  EXPECT_FALSE(log.contains("form=secret"));
  EXPECT_EQ(std::string(webkit_web_view_get_uri(view)), "tolvaren://localhost/index.html");
}

// The save and open dialogs' list of file types: each entry shows the files
// of its extensions whatever their letter case, and nothing else.
TEST_F(GtkShellTest, AFileTypeOfTheDialogShowsItsExtensionsInAnyLetterCase) {
  GtkFileFilter* filter = new_gtk_file_filter({"Archives", {"tar.gz", "log"}});
  g_object_ref_sink(filter);
  EXPECT_STREQ(gtk_file_filter_get_name(filter), "Archives");
  struct Case {
    const char* name;
    bool shown;
  };
  for (const Case& c :
       {Case{"backup.tar.gz", true}, Case{"BACKUP.TAR.GZ", true}, Case{"debug.log", true}, Case{"Debug.Log", true},
        Case{"debug.log.txt", false}, Case{"tar.gz.txt", false}, Case{"debuglog", false}, Case{"a.gz", false}}) {
    SCOPED_TRACE(c.name);
    GtkFileFilterInfo info{};
    info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
    info.display_name = c.name;
    EXPECT_EQ(gtk_file_filter_filter(filter, &info) == TRUE, c.shown);
  }
  g_object_unref(filter);
}

}  // namespace
}  // namespace tolvaren::lib
