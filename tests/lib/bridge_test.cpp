// The page's bridge, driven over the loopback test transport exactly as the
// window's message handler drives it: the embedded files with their policy,
// application commands through the dispatcher, the built-ins the page may
// use, and nothing for a page of another origin.
#include "lib/bridge.h"

#include <gtest/gtest.h>

#include <fstream>

#include "commands/save_dialog_choices.h"
#include "db/settings.h"
#include "lib/dispatcher.h"
#include "test_support/bridge_http_server.h"
#include "test_support/db_fixture.h"
#include "test_support/fake_app.h"
#include "test_support/fake_opener.h"
#include "test_support/log_capture.h"
#include "test_support/temp_dir.h"

namespace tolvaren::lib {
namespace {

using testing::http_request;

// Builds a complete bridge behind a loopback server for each test. Members are constructed in the
// order declared, so the bridge must stay below everything it is given and the server below the
// bridge. Destruction runs the other way, which takes the server down first.
class BridgeTest : public ::testing::Test {
 protected:
  // The settings commands find the database through the host's states, so the pool has to be there
  // before a test sends its first message.
  BridgeTest() { host_.states.manage(db_.pool()); }

  // The answer of one page message from the application's own page.
  OrderedJson invoke(const std::string& command, const std::string& arguments = "{}") {
    // The arguments travel as JSON text inside the message, not as a nested object, so the inner
    // text is parsed on its own. The Origin header is the server's own, which marks the sender as
    // the application's page.
    const auto reply = http_request(server_.port(), "POST", "/__invoke", {{"Origin", server_.origin()}},
                                    Json{{"cmd", command}, {"args", arguments}}.dump());
    // A command that fails also comes back with status 200 and its text under "error". Another
    // status means that the message itself was turned away.
    EXPECT_EQ(reply.status, 200) << reply.body;
    // Parsing without exceptions gives a discarded value for a malformed body, so the caller's
    // comparison fails instead of the test being thrown out.
    return OrderedJson::parse(reply.body, nullptr, false);
  }

  testing::TestDb db_;
  testing::TempDir data_{"tolvaren-bridge-data"};
  CommandHost host_;
  ShellContext shell_ = build_app_context(frontend_assets());
  std::shared_ptr<testing::FakeApp> app_ = std::make_shared<testing::FakeApp>();
  testing::RecordingBuiltins builtins_;
  PageEventListeners listeners_;
  Bridge bridge_{shell_, host_, app_, builtins_, listeners_, data_.path()};
  testing::BridgeHttpServer server_{bridge_};
};

TEST_F(BridgeTest, ServesTheEntryPageWithTheExactPolicyAndNothingOutsideTheTable) {
  for (const char* path : {"/", "/index.html"}) {
    SCOPED_TRACE(path);
    const auto page = http_request(server_.port(), "GET", path);
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.headers.at("content-security-policy"), content_security_policy_header(shell_));
    EXPECT_EQ(page.headers.at("content-type"), "text/html");
    EXPECT_NE(page.body.find("<html"), std::string::npos);
  }
  // The path is no entry of the embedded table, so it is simply not found.
  const auto missing = http_request(server_.port(), "GET", "/../etc/passwd");
  EXPECT_EQ(missing.status, 404);
}

TEST_F(BridgeTest, AnswersCommandsBuiltInsAndRefusalsWithTheirTexts) {
  ASSERT_TRUE(db::set_setting(db_.db(), "minimizeToTray", "false"));
  // Settings are stored as text, so the page gets the string "false" and not a boolean.
  EXPECT_EQ(invoke("settings_get_all"), (OrderedJson{{"ok", {{"minimizeToTray", "false"}}}}));
  // A plain unknown name gets the "not found" text, while the dotted names below are treated as
  // built-in operations and get the ACL text.
  EXPECT_EQ(invoke("foo"), (OrderedJson{{"error", "Command foo not found"}}));
  for (const char* refused : {"window.close", "shell.execute", "window.set_size", "path.resolve"}) {
    SCOPED_TRACE(refused);
    EXPECT_EQ(invoke(refused), (OrderedJson{{"error", fmt::format("Command {} not allowed by ACL", refused)}}));
  }
  // The answer is the folder handed to the bridge when the fixture built it.
  EXPECT_EQ(invoke("path.app_data_dir"), (OrderedJson{{"ok", data_.path().string()}}));
  EXPECT_EQ(invoke("notification.is_permission_granted"), (OrderedJson{{"ok", false}}));
  // An argument of the wrong type is refused with a text that names the key, the command, the
  // value found and the type wanted.
  EXPECT_EQ(invoke("settings_get", R"({"key": 5})")["error"],
            "invalid args `key` for command `settings_get`: invalid type: integer `5`, expected a string");
}

TEST_F(BridgeTest, APageOfAnotherOriginIsDroppedAndLogged) {
  testing::LogCapture log;
  testing::FakeOpener opener;
  // Sent once with a foreign origin and once with no Origin header at all; a missing header counts
  // as outside the application.
  for (const std::map<std::string, std::string>& headers :
       {std::map<std::string, std::string>{{"Origin", "https://evil.example"}}, std::map<std::string, std::string>{}}) {
    // Posted directly, since invoke() would add the application's own origin and expect status
    // 200.
    const auto reply = http_request(server_.port(), "POST", "/__invoke", headers,
                                    Json{{"cmd", "opener.open_url"}, {"args", R"({"url":"https://x.example"})"}}.dump());
    EXPECT_EQ(reply.status, 403);
  }
  // The address is one the opener would accept, so an empty list shows that the message was
  // dropped before the operation ran.
  EXPECT_TRUE(opener.calls().empty());
  EXPECT_TRUE(log.contains("Dropped command opener.open_url from a page outside the application: https://evil.example"));
}

TEST_F(BridgeTest, TheOpenerTakesOnlyItsSchemesAndFolders) {
  testing::FakeOpener opener;
  for (const char* url : {"https://example.com/a?b=c", "http://example.com", "mailto:someone@example.com", "tel:123"}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(invoke("opener.open_url", Json{{"url", url}}.dump()), (OrderedJson{{"ok", nullptr}}));
  }
  // Besides foreign schemes, this refuses a text with no scheme and even the application's own
  // page address.
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "-x", "tolvaren://localhost/index.html"}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(invoke("opener.open_url", Json{{"url", url}}.dump())["error"], fmt::format("Not allowed to open url {}", url));
  }
  // An existing folder given by its absolute path is accepted; the two paths below each miss one
  // of these conditions.
  EXPECT_EQ(invoke("opener.open_path", Json{{"path", data_.path().string()}}.dump()), (OrderedJson{{"ok", nullptr}}));
  const auto file = data_.path() / "run.sh";
  // The file is really created, so it is refused for being a file and not for being absent.
  std::ofstream(file) << "#!/bin/sh\n";
  for (const std::string& path : {file.string(), std::string("relative/folder")}) {
    EXPECT_EQ(invoke("opener.open_path", Json{{"path", path}}.dump())["error"], "Not allowed to open path " + path);
  }
  const auto calls = opener.calls();
  // Four addresses and one folder; the refused requests left no call behind. An ASSERT, because
  // the lines below index into the list.
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0], std::vector<std::string>{"https://example.com/a?b=c"});
  EXPECT_EQ(calls[4], std::vector<std::string>{data_.path().string()});
}

TEST_F(BridgeTest, EventListenersAndDialogsAnswerThePage) {
  // Two registrations for the same event get different ids, so each can be removed without
  // touching the other.
  const auto first = invoke("event.listen", R"({"event":"sync:progress"})");
  const auto second = invoke("event.listen", R"({"event":"sync:progress"})");
  ASSERT_TRUE(first["ok"].is_number_integer());
  EXPECT_NE(first["ok"], second["ok"]);
  EXPECT_TRUE(listeners_.is_listened("sync:progress"));
  invoke("event.unlisten", Json{{"event", "sync:progress"}, {"eventId", first["ok"]}}.dump());
  // The second registration still stands, so the event counts as listened to until its last id is
  // removed.
  EXPECT_TRUE(listeners_.is_listened("sync:progress"));
  invoke("event.unlisten", Json{{"event", "sync:progress"}, {"eventId", second["ok"]}}.dump());
  EXPECT_FALSE(listeners_.is_listened("sync:progress"));
  EXPECT_EQ(invoke("event.listen", "{}")["error"], "command event.listen missing required key event");

  // Set before the call, because the recording built-ins answer a dialog with whatever this holds
  // at that moment.
  builtins_.dialog_answer = "/home/user/export.json";
  EXPECT_EQ(invoke("dialog.save", R"({"title":"Export","defaultPath":"/home/user/a.json"})"),
            (OrderedJson{{"ok", "/home/user/export.json"}}));
  ASSERT_EQ(builtins_.dialogs.size(), 1u);
  EXPECT_TRUE(builtins_.dialogs[0].save);
  EXPECT_EQ(builtins_.dialogs[0].title, "Export");
  EXPECT_EQ(builtins_.dialogs[0].default_path, "/home/user/a.json");
}

TEST_F(BridgeTest, DialogsPassTheirFileTypesOnAndRefuseMalformedOnes) {
  invoke("dialog.save", R"({"filters":[{"name":"JSON","extensions":["json"]}]})");
  // An extension may hold a dot between its parts, as tar.gz does, and a plus sign; both reach the
  // dialog unchanged.
  invoke("dialog.open",
         R"({"filters":[{"name":"Logs","extensions":["log","tar.gz"]},{"name":"C++","extensions":["c++"]}]})");
  // A null filter list is accepted and means the same as none.
  invoke("dialog.open", R"({"filters":null})");
  ASSERT_EQ(builtins_.dialogs.size(), 3u);
  EXPECT_EQ(builtins_.dialogs[0].filters, (std::vector<FileDialogFilter>{{"JSON", {"json"}}}));
  EXPECT_EQ(builtins_.dialogs[1].filters,
            (std::vector<FileDialogFilter>{{"Logs", {"log", "tar.gz"}}, {"C++", {"c++"}}}));
  EXPECT_TRUE(builtins_.dialogs[2].filters.empty());

  const std::string shape =
      "invalid args `filters` for command `dialog.save`: expected an array of {name, extensions}, each extension a "
      "non-empty text";
  // In order: not an array, no name, an empty name, no extensions, an empty extension list, an
  // extension that is a number, and an entry that is not an object. All get the same text.
  for (const char* filters :
       {R"("json")", R"([{"extensions":["json"]}])", R"([{"name":"","extensions":["json"]}])", R"([{"name":"JSON"}])",
        R"([{"name":"JSON","extensions":[]}])", R"([{"name":"JSON","extensions":[7]}])", R"(["JSON"])"}) {
    SCOPED_TRACE(filters);
    EXPECT_EQ(invoke("dialog.save", std::string(R"({"filters":)") + filters + "}")["error"], shape);
  }
  // Refused are an empty text, wildcards and patterns, a dot at either end or doubled, a slash and
  // a space. The text quotes the offending extension, so the empty one shows as two adjacent
  // backquotes.
  for (const char* extension : {"", "*", ".json", "json.", "a..b", "*.json", "[jJ]son", "a/b", "a b", "x?"}) {
    SCOPED_TRACE(extension);
    // The inner braces make a one-element list: "a/b" gives [{"name":"Bad","extensions":["a/b"]}].
    const Json filters = Json::array({{{"name", "Bad"}, {"extensions", {extension}}}});
    EXPECT_EQ(invoke("dialog.open", Json{{"filters", filters}}.dump())["error"],
              fmt::format("invalid args `filters` for command `dialog.open`: expected a file name extension without "
                          "its dot, not `{}`",
                          extension));
  }
  // Still the three from the start of the test: a request with malformed filters is refused before
  // any dialog is shown.
  EXPECT_EQ(builtins_.dialogs.size(), 3u);
}

// The shell keeps what its save dialog answered; an export goes only there.
TEST_F(BridgeTest, AnExportWritesWhereTheSaveDialogPointedAndNowhereElse) {
  // The fixture does not register this store, so the test adds it before the first dialog is
  // answered.
  host_.states.manage(std::make_shared<commands::SaveDialogChoices>());
  // Three paths in the same folder: one answered by the save dialog, one by the open dialog, one
  // by neither. The folder therefore cannot be what decides.
  const std::string saved = (data_.path() / "export.html").string();
  const std::string opened = (data_.path() / "opened.html").string();
  const std::string named = (data_.path() / "named.html").string();
  builtins_.dialog_answer = opened;
  invoke("dialog.open", "{}");
  // Both kinds of dialog answer from this one field, so it must change between the two calls.
  builtins_.dialog_answer = saved;
  invoke("dialog.save", "{}");

  EXPECT_EQ(invoke("logs_export", Json{{"path", saved}, {"content", "rows"}}.dump()), (OrderedJson{{"ok", nullptr}}));
  EXPECT_EQ(testing::read_file(saved), "rows");
  for (const std::string& path : {opened, named}) {
    // Having been picked in the open dialog does not help: that path is refused with the same text
    // as one never picked.
    EXPECT_EQ(invoke("logs_export", Json{{"path", path}, {"content", "x"}}.dump())["error"],
              "Refusing to export to " + path + ": it was not chosen in the save dialog");
    // The refusal comes before the file is opened, so not even an empty file is left.
    EXPECT_FALSE(std::filesystem::exists(path));
  }
}

TEST(Navigation, StaysOnTheEmbeddedOriginAndHandsWebAddressesToTheOpener) {
  const ShellContext shell = build_app_context(frontend_assets());
  struct Case {
    const char* uri;
    NavigationVerdict verdict;  // when the user's click started it
  };
  // A loopback web address is treated like any other web address: it goes to the opener and never
  // loads in the window. Addresses that are neither the page's own nor fit for the opener are
  // refused.
  for (const Case& c : {Case{"tolvaren://localhost/index.html", NavigationVerdict::Allow},
                        Case{"tolvaren://localhost", NavigationVerdict::Allow},
                        Case{"tolvaren://localhost.evil/index.html", NavigationVerdict::Refuse},
                        Case{"tolvaren://other/index.html", NavigationVerdict::Refuse},
                        Case{"https://example.com/", NavigationVerdict::OpenExternally},
                        Case{"http://localhost:1430/", NavigationVerdict::OpenExternally},
                        Case{"mailto:a@b.c", NavigationVerdict::OpenExternally},
                        Case{"file:///etc/passwd", NavigationVerdict::Refuse},
                        Case{"about:blank", NavigationVerdict::Refuse},
                        Case{"data:text/html,<script>1</script>", NavigationVerdict::Refuse}}) {
    EXPECT_EQ(judge_navigation(shell, c.uri, true), c.verdict) << c.uri;
    // A script's own navigation never reaches the opener; the rest is judged alike.
    const auto unasked = c.verdict == NavigationVerdict::OpenExternally ? NavigationVerdict::DropUnasked : c.verdict;
    EXPECT_EQ(judge_navigation(shell, c.uri, false), unasked) << c.uri;
  }
}

}  // namespace
}  // namespace tolvaren::lib
