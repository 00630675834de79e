// The account commands against the real store and a real rclone.
#include "commands/accounts.h"
#include "commands/sync.h"

#include <gtest/gtest.h>

#include "command_test_support.h"
#include "db/conflicts.h"
#include "db/file_metadata.h"
#include "db/sync_operations.h"
#include "db/sync_pairs.h"
#include "test_support/fake_opener.h"
#include "test_support/log_capture.h"
#include "test_support/memory_credential_store.h"
#include "test_support/scoped_env.h"

namespace tolvaren::commands {
namespace {

using testing::CommandApp;
using testing::LogCapture;

// Other commands, such as a sync, may write activity too. Filtering by category lets the tests
// count exactly what the account commands recorded.
std::vector<db::ActivityEvent> account_entries(CommandApp& app) {
  std::vector<db::ActivityEvent> out;
  for (auto& entry : activity(app)) {
    if (entry.category == "account") out.push_back(entry);
  }
  return out;
}

// Asks rclone's command line and not the server, so it also works in tests where the server was
// killed or never started. The command prints each name with a trailing colon, which
// trim_remote_names takes off.
std::vector<std::string> config_remotes(CommandApp& app) {
  auto names =
      run_rclone_config_command(*app.context().states.get<sidecar::ConfigSecurity>(), {"listremotes"}, "listremotes");
  EXPECT_TRUE(names) << names.error();
  return names ? trim_remote_names(sidecar::remote_name_lines(*names)) : std::vector<std::string>{};
}

bool has(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// A configuration file that rclone cannot load, so that its command line fails.
struct BrokenRcloneConfig {
  // The comma expression writes the file first and then yields its path as the value of the
  // variable, so RCLONE_CONFIG never names a file that does not exist yet. The header marks the
  // configuration as encrypted, and the body cannot be decoded.
  explicit BrokenRcloneConfig(CommandApp& app)
      : path(app.work_dir() / "broken-rclone.conf"),
        env("RCLONE_CONFIG", (testing::write_file(path, "RCLONE_ENCRYPT_V0:\nnot base64\n"), path.string())) {}
  // Must stay declared before env: members are initialized in the order of their declaration, and
  // env's initializer reads path.
  std::filesystem::path path;
  // Keeps the variable set for as long as the object lives. Tests put the object in an inner
  // block, so that rclone runs started after the block read the normal configuration again.
  testing::ScopedEnv env;
};

// Pause and resume answer null and are checked by listing again. They raise no event and leave the
// account's pairs alone, unlike rename and remove, which announce an activity change.
TEST(AccountCommands, ListPauseAndResumeChangeOnlyTheStatus) {
  CommandApp app;
  auto& client = app.client();
  LogCapture logs;
  auto listed = client.invoke("account_list");
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(keys_of((*listed)[0]), (std::vector<std::string>{"id", "name", "provider", "rcloneRemoteName", "status",
                                                             "lastSyncAt", "createdAt"}));
  EXPECT_EQ((*listed)[0]["id"], app.account().id);
  EXPECT_TRUE(logs.contains(R"(success action=account_list context={"count":1})"));

  const Json id{{"id", app.account().id}};
  // Pausing twice must succeed both times: an account that is already paused is not an error.
  for (int i = 0; i < 2; ++i) ASSERT_EQ(client.invoke("account_pause", id), OrderedJson(nullptr));
  EXPECT_EQ((*client.invoke("account_list"))[0]["status"], "paused");
  EXPECT_EQ(db::list_sync_pairs(app.db())->size(), 1u);
  ASSERT_EQ(client.invoke("account_resume", id), OrderedJson(nullptr));
  EXPECT_EQ((*client.invoke("account_list"))[0]["status"], "idle");

  for (const char* command : {"account_pause", "account_resume"}) {
    auto unknown = client.invoke(command, {{"id", "nope"}});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "Not found: Account nope");
    EXPECT_TRUE(logs.contains(std::string("error action=") + command +
                              R"( error=Not found: Account nope context={"accountId":"nope"})"));
  }
  EXPECT_TRUE(client.events().empty());
}

// The activity entry needs the old name, so the command has to know it before it overwrites the
// row. The log differs between its two lines: start carries the new name, success only the id.
TEST(AccountCommands, RenameRecordsTheOldAndNewNameAndAnUnknownIdRecordsNothing) {
  CommandApp app;
  auto& client = app.client();
  LogCapture logs;
  const std::string id = app.account().id;
  const std::string old_name = app.account().name;
  ASSERT_EQ(client.invoke("account_rename", {{"id", id}, {"newName", "Work drive"}}), OrderedJson(nullptr));
  EXPECT_EQ((*client.invoke("account_list"))[0]["name"], "Work drive");
  auto entries = account_entries(app);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].title, "Account renamed");
  EXPECT_EQ(entries[0].detail, "From: " + old_name + "\nTo: Work drive");
  EXPECT_EQ(entries[0].account_id, id);
  EXPECT_EQ(entries[0].level, "info");
  ASSERT_EQ(client.events_named("activity:changed"), (std::vector<Json>{Json{{"source", "account_rename"}}}));
  EXPECT_TRUE(
      logs.contains(R"(start action=account_rename context={"accountId":")" + id + R"(","newName":"Work drive"})"));
  EXPECT_TRUE(logs.contains(R"(success action=account_rename context={"accountId":")" + id + R"("})"));

  // After the failed rename the counts must still be one entry and one event, both from the rename
  // that succeeded.
  auto unknown = client.invoke("account_rename", {{"id", "nope"}, {"newName", "x"}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "Not found: Account nope");
  EXPECT_EQ(account_entries(app).size(), 1u);
  EXPECT_EQ(client.events().size(), 1u);
}

// The account's pairs with a baseline, a batch of operations and a conflict,
// and a second account whose pair and remote must survive the removal.
struct RemovalScene {
  // The order of these steps creates each kind of record. "kept.txt" is on both sides when the
  // baseline is seeded, which gives baseline rows. "new.txt" comes after that and exists only
  // locally, so the plan has an operation for it. "both.txt" also comes later, with different
  // content on each side, and gives the conflict.
  explicit RemovalScene(CommandApp& app) {
    app.write_both("kept.txt", "same");
    app.seed_baseline();
    app.write_local("new.txt", "new");
    db::SyncPairUpdate ask;
    // With "ask" the two versions of "both.txt" stay an open conflict; removal must clear
    // unresolved conflicts, so one has to exist.
    ask.conflict_resolution = "ask";
    app.update_pair(ask);
    // The two texts differ in length, 10 and 15 bytes, so the sides differ in size and the
    // conflict does not depend on file times.
    app.write_local("both.txt", "local side");
    app.write_remote("both.txt", "the remote side");
    auto plan = app.client().invoke("sync_start", {{"pairId", app.pair_id()}});
    EXPECT_TRUE(plan) << plan.error();
    other_account = app.store().add_account("local");
    other_pair = app.store().add_pair(other_account.id, (app.work_dir() / "other").string(), "/other");
    app.store().add_history(other_pair.id);
    // These confirm that there is something to remove. Without them, the emptiness checks after a
    // removal would pass on a scene that never held any records.
    EXPECT_FALSE(app.baseline().empty());
    EXPECT_FALSE(app.all_operations().empty());
    EXPECT_FALSE(db::list_unresolved_conflicts(app.db())->empty());
  }
  db::Account other_account;
  db::SyncPair other_pair;
};

// Shared by the removals that succeed, whichever way the remote was deleted. It reads the id, name
// and remote from app.account(), which the fixture still provides after the row is gone. The
// checks on the remote itself stay in the tests, because the way to ask for it depends on whether
// the server runs.
void expect_account_gone(CommandApp& app, const RemovalScene& scene) {
  const std::string id = app.account().id;
  EXPECT_EQ(*db::get_account(app.db(), id), std::nullopt);
  EXPECT_TRUE(db::list_sync_pairs(app.db(), id)->empty());
  EXPECT_TRUE(app.baseline().empty());
  EXPECT_TRUE(app.all_operations().empty());
  const auto conflicts = db::list_unresolved_conflicts(app.db());
  ASSERT_TRUE(conflicts);
  // The list is not limited to one account, so each entry is checked against the removed pair and
  // the list need not be empty.
  for (const auto& conflict : *conflicts) EXPECT_NE(conflict.sync_pair_id, app.pair_id());
  EXPECT_EQ(db::list_sync_pairs(app.db(), scene.other_account.id)->size(), 1u);
  const auto entries = account_entries(app);
  // Exactly one entry is allowed, even when an earlier attempt failed: a refused removal must not
  // be recorded.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].title, "Account removed");
  EXPECT_EQ(entries[0].detail, "Name: " + app.account().name + "\nProvider: " + app.account().provider +
                                   "\nRemote: " + app.account().rclone_remote_name);
  // Only the last event is compared, because building the scene runs a sync command that may have
  // raised events of its own.
  EXPECT_EQ(app.client().events_named("activity:changed").back(), (Json{{"source", "account_remove"}}));
}

TEST(AccountRemoval, WithRcloneRunningTheRemoteAndEverythingOfTheAccountGoes) {
  CommandApp app;
  // Building the scene leaves the application's rclone running, which a bare CommandApp does not.
  // The server can therefore be asked for its remotes directly.
  RemovalScene scene(app);
  const std::string remote = app.account().rclone_remote_name;
  ASSERT_TRUE(has(*app.app_rc().list_remotes(), remote));
  LogCapture logs;
  ASSERT_EQ(app.client().invoke("account_remove", {{"id", app.account().id}}), OrderedJson(nullptr));
  const auto remotes = app.app_rc().list_remotes();
  ASSERT_TRUE(remotes) << remotes.error().message();
  EXPECT_FALSE(has(*remotes, remote));
  EXPECT_TRUE(has(*remotes, scene.other_account.rclone_remote_name));
  expect_account_gone(app, scene);
  // No such line means that the server deleted the remote at the first try and the command line
  // was not needed.
  EXPECT_FALSE(logs.contains("Failed to delete rclone remote"));
  EXPECT_TRUE(logs.contains(R"(success action=account_remove context={"accountId":")" + app.account().id + R"("})"));
}

TEST(AccountRemoval, WithTheServerDownTheCommandLineRemovesTheRemote) {
  CommandApp app;
  RemovalScene scene(app);
  // The server is stopped only now because the scene needs it. The removal must then fail on the
  // server first, log the connection error, and go on to the command line.
  app.kill_rclone();
  const std::string remote = app.account().rclone_remote_name;
  LogCapture logs;
  ASSERT_EQ(app.client().invoke("account_remove", {{"id", app.account().id}}), OrderedJson(nullptr));
  EXPECT_TRUE(logs.contains("Failed to delete rclone remote '" + remote + "': Connection error: "));
  const auto remotes = config_remotes(app);
  EXPECT_FALSE(has(remotes, remote));
  EXPECT_TRUE(has(remotes, scene.other_account.rclone_remote_name));
  expect_account_gone(app, scene);
}

TEST(AccountRemoval, WhenNeitherPathCanDeleteTheRemoteTheAccountIsKept) {
  CommandApp app;
  RemovalScene scene(app);
  app.kill_rclone();
  // The scene may already have raised events, so the test compares counts instead of expecting
  // none.
  const auto events_before = app.client().events().size();
  LogCapture logs;
  {
    // With the server killed and the configuration unreadable, both ways of deleting fail. The
    // answer must name both reasons, the server's first and the command line's after the
    // semicolon.
    BrokenRcloneConfig broken(app);
    auto answer = app.client().invoke("account_remove", {{"id", app.account().id}});
    ASSERT_FALSE(answer);
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(answer.error().rfind("Failed to delete rclone remote 'alias': Connection error: ", 0), 0u)
        << answer.error();
    EXPECT_NE(answer.error().find("; rclone config delete failed: "), std::string::npos) << answer.error();
    EXPECT_TRUE(logs.contains("error action=account_remove error=Failed to delete rclone remote"));
  }
  // The remote has to go before any record of the account does. If the rows went first, this
  // failure would leave a remote that no account refers to and nothing from which to try again.
  EXPECT_TRUE(*db::get_account(app.db(), app.account().id));
  EXPECT_EQ(db::list_sync_pairs(app.db(), app.account().id)->size(), 1u);
  EXPECT_FALSE(app.all_operations().empty());
  EXPECT_TRUE(account_entries(app).empty());
  EXPECT_EQ(app.client().events().size(), events_before);
  // Asked outside the block on purpose, since listing remotes would itself fail on the broken
  // configuration.
  EXPECT_TRUE(has(config_remotes(app), "alias"));

  // With the configuration readable again, trying once more completes it.
  ASSERT_EQ(app.client().invoke("account_remove", {{"id", app.account().id}}), OrderedJson(nullptr));
  expect_account_gone(app, scene);
}

TEST(AccountRemoval, StopsWatchingTheAccountsPairsAndCancelsTheirTimers) {
  CommandApp app;
  RemovalScene scene(app);
  const auto other_root = std::filesystem::path(scene.other_pair.local_path);
  // The scene stores this path in the pair but does not create the folder, and a watch needs a
  // real one.
  std::filesystem::create_directories(other_root);
  ASSERT_TRUE(app.watcher().watch_path(app.pair_id(), app.local_root().string()));
  ASSERT_TRUE(app.watcher().watch_path(scene.other_pair.id, other_root.string()));
  app.watcher().schedule_debounce(app.pair_id(), std::nullopt);
  app.watcher().schedule_debounce(scene.other_pair.id, std::nullopt);
  // The count is compared as smaller than before but above zero, so the test does not depend on
  // how many folders each pair contributes.
  const auto folders_before = app.watcher().watched_folder_count();
  ASSERT_EQ(app.watcher().debounce_countdowns().count(app.pair_id()), 1u);

  ASSERT_EQ(app.client().invoke("account_remove", {{"id", app.account().id}}), OrderedJson(nullptr));
  const auto countdowns = app.watcher().debounce_countdowns();
  EXPECT_EQ(countdowns.count(app.pair_id()), 0u);
  EXPECT_EQ(countdowns.count(scene.other_pair.id), 1u) << "the other account's timer runs on";
  EXPECT_LT(app.watcher().watched_folder_count(), folders_before);
  EXPECT_GT(app.watcher().watched_folder_count(), 0u) << "the other account's pair is still watched";
}

// The refusal has to come before any step of the removal. While the guard is held, the account,
// its pair, the remote, the watch and the running timer must all be as they were, and no event is
// raised.
TEST(AccountRemoval, IsRefusedWhileOneOfTheAccountsPairsIsSyncing) {
  CommandApp app;
  const std::string remote = app.account().rclone_remote_name;
  ASSERT_TRUE(app.watcher().watch_path(app.pair_id(), app.local_root().string()));
  app.watcher().schedule_debounce(app.pair_id(), std::nullopt);
  {
    // Reserves the pair as a running sync would. The guard releases it at the end of the block,
    // after which the same call succeeds.
    auto guard = app.shared_orchestrator().read()->try_begin_pair_sync(app.pair_id());
    ASSERT_TRUE(guard);
    auto answer = app.client().invoke("account_remove", {{"id", app.account().id}});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Sync pair " + app.pair_id() + " is already syncing");
    EXPECT_TRUE(*db::get_account(app.db(), app.account().id));
    EXPECT_EQ(db::list_sync_pairs(app.db(), app.account().id)->size(), 1u);
    EXPECT_TRUE(has(config_remotes(app), remote));
    EXPECT_TRUE(app.client().events().empty());
    EXPECT_EQ(app.watcher().debounce_countdowns().count(app.pair_id()), 1u) << "a refused removal keeps the watch";
  }
  ASSERT_EQ(app.client().invoke("account_remove", {{"id", app.account().id}}), OrderedJson(nullptr));
  EXPECT_FALSE(*db::get_account(app.db(), app.account().id));
  // The removal reserves the account's pairs itself while it works. A reservation left behind
  // would keep the pair listed as syncing.
  EXPECT_EQ(app.shared_orchestrator().read()->active_pair_ids(), std::vector<std::string>{})
      << "the removal's own reservations are released";
}

// Unlike pause and rename, removing an unknown id succeeds, so a repeated removal is harmless. It
// is logged as a success but writes no activity and raises no event, because nothing changed.
TEST(AccountRemoval, AnUnknownIdTouchesNothing) {
  CommandApp app;
  LogCapture logs;
  ASSERT_EQ(app.client().invoke("account_remove", {{"id", "nope"}}), OrderedJson(nullptr));
  EXPECT_TRUE(has(config_remotes(app), app.account().rclone_remote_name));
  EXPECT_FALSE(logs.contains("config/delete"));
  EXPECT_FALSE(logs.contains("Failed to delete rclone remote"));
  EXPECT_TRUE(account_entries(app).empty());
  EXPECT_TRUE(app.client().events().empty());
  EXPECT_TRUE(logs.contains(R"(success action=account_remove context={"accountId":"nope"})"));
}

// The opener must get the whole address, since the sign-in page needs its query, while the log
// gets it cut at the question mark because the state value must not be written there. Plain http
// is accepted here for a loopback address. A null callbackScheme is logged as "none".
TEST(OpenAuthSession, OpensHttpsAndLoopbackPagesAndLogsThemWithoutTheirQuery) {
  CommandApp app;
  testing::FakeOpener opener;
  LogCapture logs;
  const std::string https = "https://login.example.com/authorize?state=SECRETSTATE&client_id=a";
  const std::string loopback = "http://127.0.0.1:53682/auth?state=OTHERSTATE";
  EXPECT_EQ(app.client().invoke("open_auth_session", {{"url", https}, {"callbackScheme", "tolvaren"}}),
            OrderedJson(nullptr));
  EXPECT_EQ(app.client().invoke("open_auth_session", {{"url", loopback}, {"callbackScheme", nullptr}}),
            OrderedJson(nullptr));
  // Each inner list holds the arguments of one start, so the address must arrive as a single
  // argument, with nothing added.
  EXPECT_EQ(opener.calls(), (std::vector<std::vector<std::string>>{{https}, {loopback}}));
  EXPECT_TRUE(logs.contains("open_auth_session: url=https://login.example.com/authorize, scheme=tolvaren"));
  EXPECT_TRUE(logs.contains("open_auth_session: url=http://127.0.0.1:53682/auth, scheme=none"));
  EXPECT_FALSE(logs.contains("SECRETSTATE"));
  EXPECT_FALSE(logs.contains("OTHERSTATE"));
}

TEST(OpenAuthSession, RefusesEveryOtherAddressWithoutStartingTheOpener) {
  CommandApp app;
  testing::FakeOpener opener;
  for (const std::string url : {"http://login.example.com/authorize", "http://localhost:80@evil.example/",
                                "file:///etc/passwd", "javascript:alert(1)", "https://", ""}) {
    SCOPED_TRACE(url);
    const auto opened = app.client().invoke("open_auth_session", {{"url", url}});
    ASSERT_FALSE(opened);
    EXPECT_TRUE(opened.error().starts_with("Failed to open auth URL: Refusing to open a sign-in address"))
        << opened.error();
  }
  EXPECT_TRUE(opener.calls().empty());
  // A missing url is an error as well, and must also be found before the opener starts.
  const auto missing = app.client().invoke("open_auth_session", Json::object());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(opener.calls().empty());
}

TEST(OpenAuthSession, AFailingOpenerIsTheAnswer) {
  CommandApp app;
  testing::FakeOpener opener;
  opener.set_exit_code(3);
  const auto opened = app.client().invoke("open_auth_session", {{"url", "https://login.example.com/a?s=1"}});
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().starts_with("Failed to open auth URL: ")) << opened.error();
  // One call means that a failed start is reported and not tried again.
  EXPECT_EQ(opener.calls().size(), 1u);
}

TEST(RcloneRemotes, TheServerAnswersWhenItRuns) {
  CommandApp app;
  ASSERT_TRUE(ensure_rclone_running(app.sidecar()));
  LogCapture logs;
  auto names = list_rclone_remotes(app.app_rc(), *app.context().states.get<sidecar::ConfigSecurity>());
  ASSERT_TRUE(names) << names.error();
  // The server lists "local" first, while the command line in the next test lists "alias" first.
  // Code that uses the list must not depend on the order.
  EXPECT_EQ(*names, (std::vector<std::string>{"local", "alias"})) << "in the order of rclone's configuration";
  EXPECT_FALSE(logs.contains("falling back to rclone CLI"));
}

TEST(RcloneRemotes, TheCommandLineAnswersWhenTheServerIsDown) {
  CommandApp app;
  LogCapture logs;
  auto names = list_rclone_remotes(app.app_rc(), *app.context().states.get<sidecar::ConfigSecurity>());
  ASSERT_TRUE(names) << names.error();
  EXPECT_EQ(*names, (std::vector<std::string>{"alias", "local"}));
  EXPECT_TRUE(logs.contains("RC listremotes failed (Connection error: "));
  EXPECT_TRUE(logs.contains("), falling back to rclone CLI"));
}

// The server is not running in this test, so each call falls through to the command line. The
// broken configuration makes rclone itself fail, and its message must arrive without the final
// line break.
TEST(RcloneRemotes, CommandLineFailuresAreNamed) {
  CommandApp app;
  {
    BrokenRcloneConfig broken(app);
    auto names = list_rclone_remotes(app.app_rc(), *app.context().states.get<sidecar::ConfigSecurity>());
    ASSERT_FALSE(names);
    EXPECT_EQ(names.error().rfind("rclone listremotes failed: ", 0), 0u) << names.error();
    EXPECT_NE(names.error().find("Failed to load config file"), std::string::npos) << names.error();
    EXPECT_NE(names.error().back(), '\n');
  }
  // A ConfigSecurity that was built but never initialized must give its own error instead of a
  // list.
  secrets::AppSecrets secrets(std::make_shared<testing::MemoryCredentialStore>());
  const sidecar::ConfigSecurity not_initialized(secrets);
  auto names = list_rclone_remotes(app.app_rc(), not_initialized);
  ASSERT_FALSE(names);
  EXPECT_EQ(names.error(), "rclone security is not initialized");
}

// Blanks go first, including the no-break space and the carriage return, then every trailing
// colon, so "a::" becomes "a". Whatever is empty after that is dropped, as with " : ". Order and
// duplicates stay: "b" and "b:" give "b" twice.
TEST(RcloneRemotes, NamesAreTrimmedOfBlanksAndTrailingColons) {
  const struct {
    std::vector<std::string> in;
    std::vector<std::string> out;
  } cases[] = {
      {{" work ", "\thome\u00a0"}, {"work", "home"}},
      {{"work:", "", "home:\r"}, {"work", "home"}},
      {{"a::", ":", " : "}, {"a"}},
      {{"b", "b:", "a"}, {"b", "b", "a"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    EXPECT_EQ(trim_remote_names(c.in), c.out);
  }
}

}  // namespace
}  // namespace tolvaren::commands
