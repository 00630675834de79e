// Adding key-based accounts through the dispatcher, against the real store
// and the application's own rclone.
#include "commands/account_add.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "command_test_support.h"
#include "commands/accounts.h"
#include "commands/sync.h"
#include "test_support/log_capture.h"

namespace tolvaren::commands {
namespace {

using testing::CommandApp;
using testing::LogCapture;

// Planted as secret_access_key by s3_account, so each S3 add carries it. The text is distinctive
// enough that a plain substring search over logs finds it only if the command's parameters leaked
// there.
constexpr const char* kSecret = "s3-secret-Zq81-never-logged";

// Only the remote name varies. The rest of the arguments are acceptable to the command, so when an
// add built here is refused, the remote name or the state of the application is the cause.
Json s3_account(const std::string& remote) {
  return Json{{"provider", "s3"},
              {"name", "Work bucket"},
              {"rcloneRemoteName", remote},
              {"providerParams", {{"access_key_id", "AKIA-TEST"}, {"secret_access_key", kSecret}}}};
}

// Names come back in the order the source gives them, and callers compare whole vectors, so a
// before and after pair must be read under the same conditions. A failure is recorded with EXPECT
// because ASSERT cannot be used in a function that returns a value; the empty list only lets the
// caller go on.
std::vector<std::string> remotes(CommandApp& app) {
  auto names = list_rclone_remotes(app.app_rc(), *app.context().states.get<sidecar::ConfigSecurity>());
  EXPECT_TRUE(names) << names.error();
  return names ? *names : std::vector<std::string>{};
}

Json remote_config(CommandApp& app, const std::string& name) {
  auto config = app.app_rc().call<Json>("config/get", Json{{"name", name}});
  EXPECT_TRUE(config) << config.error().message();
  return config ? *config : Json();
}

// Binary mode hands over the bytes unchanged, which matters because the file searched here is a
// database and not text.
std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// A plain CommandApp leaves the application's rclone stopped, and adding an account needs it. The
// base is built first, so sidecar() is usable in this constructor. A failed start throws, since
// ASSERT cannot return from a constructor, and GoogleTest reports the exception as a failure of
// the test.
struct RunningApp : CommandApp {
  RunningApp() {
    if (auto started = ensure_rclone_running(sidecar()); !started) throw std::runtime_error(started.error());
  }
};

TEST(AccountAdd, StoresTheAccountCreatesTheRemoteAndKeepsTheSecretOutOfEveryLog) {
  RunningApp app;
  LogCapture logs;
  auto added = app.client().invoke("account_add", s3_account("work"));
  ASSERT_TRUE(added) << added.error();
  // Vectors compare element by element, so the order of the keys is checked as well as their
  // presence.
  EXPECT_EQ(keys_of(*added), (std::vector<std::string>{"id", "name", "provider", "rcloneRemoteName", "status",
                                                       "lastSyncAt", "createdAt"}));
  EXPECT_EQ((*added)["name"], "Work bucket");
  EXPECT_EQ((*added)["provider"], "s3");
  EXPECT_EQ((*added)["rcloneRemoteName"], "work");
  EXPECT_EQ((*added)["status"], "idle");
  EXPECT_TRUE((*added)["lastSyncAt"].is_null());
  const std::string id = (*added)["id"];
  auto stored = db::get_account(app.db(), id);
  // Two layers are tested: the outer one is false when the query failed, the inner one when no
  // account has this id.
  ASSERT_TRUE(stored && *stored);
  // The answer must equal the stored row field for field, so what the page shows after an add is
  // what a later read from the store gives.
  EXPECT_EQ(OrderedJson(db::to_json(**stored)), *added);

  const Json config = remote_config(app, "work");
  EXPECT_EQ(config["type"], "s3");
  // The word provider has two meanings here. The account's provider is "s3", while rclone's own
  // setting of that name must be "AWS", which the arguments never mention and the command has to
  // supply.
  EXPECT_EQ(config["provider"], "AWS") << "the fixed parameter of the provider";
  EXPECT_EQ(config["access_key_id"], "AKIA-TEST");

  const auto entries = activity(app);
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back().title, "Account added");
  EXPECT_EQ(entries.back().category, "account");
  EXPECT_EQ(entries.back().account_id, id);
  EXPECT_EQ(entries.back().detail, "Name: Work bucket\nProvider: s3\nRemote: work");
  // The whole list is compared, so a second activity:changed event for one add would fail as well
  // as a missing one.
  EXPECT_EQ(app.client().events_named("activity:changed"), (std::vector<Json>{Json{{"source", "account_add"}}}));
  EXPECT_TRUE(
      logs.contains(R"(start action=account_add context={"name":"Work bucket","provider":"s3","remote":"work"})"));
  EXPECT_TRUE(logs.contains(R"(success action=account_add context={"accountId":")" + id + R"(","remote":"work"})"));
  EXPECT_TRUE(logs.contains("Using unique remote name: work"));

  // The secret is searched for in four places: the captured log, the activity details, rclone's
  // own log and the raw bytes of the logs database. An entry may have no detail, hence the
  // fallback to an empty text.
  for (const auto& record : logs.records()) EXPECT_EQ(record.text.find(kSecret), std::string::npos) << record.text;
  for (const auto& entry : entries) EXPECT_EQ(entry.detail.value_or("").find(kSecret), std::string::npos);
  EXPECT_EQ(app.rclone().log_text().find(kSecret), std::string::npos);
  EXPECT_EQ(file_text(app.db().logs_db_path()).find(kSecret), std::string::npos);
}

// A name counts as taken if either rclone or the store has it. For "spare", rclone holds the plain
// name and the store holds "spare_1", so the first name free in both is "spare_2". Checking one
// side alone would give a different result.
TEST(AccountAdd, ATakenNameGetsTheNextFreeSuffixWhoeverTookIt) {
  RunningApp app;
  // "alias" is the fixture's account and rclone remote; "spare" is only in
  // rclone (a remote without account), "spare_1" only an account.
  ASSERT_TRUE(app.app_rc().create_remote("spare", "local", {}));
  ASSERT_TRUE(db::insert_account(app.db(), testing::sample_account("spare_1")));
  LogCapture logs;
  // The order of the pairs matters: the first "work" creates the remote that forces the second one
  // to "work_1". The underscore appears only in names the command chooses, because a wished name
  // containing one is refused.
  for (const auto& [wished, chosen] : std::vector<std::pair<std::string, std::string>>{
           {"work", "work"}, {"work", "work_1"}, {"alias", "alias_1"}, {"spare", "spare_2"}}) {
    auto added = app.client().invoke("account_add", s3_account(wished));
    ASSERT_TRUE(added) << added.error();
    EXPECT_EQ((*added)["rcloneRemoteName"], chosen);
    EXPECT_TRUE(logs.contains("Using unique remote name: " + chosen));
  }
}

// Each case must fail on its arguments alone. Provider names are matched exactly, so "S3" and
// "Drive" fail although their lower-case forms are accepted. The state is read once before the
// loop and compared after it, so a trace left by a single case is enough to fail.
TEST(AccountAdd, RefusalsBeforeAnythingIsWritten) {
  RunningApp app;
  const auto remotes_before = remotes(app);
  const auto accounts_before = db::list_accounts(app.db())->size();
  // This path is passed as the value of a parameter named "--config". If that name reached an
  // rclone command line as an option, rclone could write its configuration here, so the file must
  // not exist afterwards.
  const std::filesystem::path planted = app.work_dir() / "planted.conf";
  struct Case {
    Json args;
    std::string error;
  };
  // The full error text is compared, with the names running from short to long. A provider added
  // to the command must also be added here, at the same position.
  const std::string accepted =
      " (accepted: b2, s3, box, mega, sftp, drive, yandex, pcloud, wasabi, dropbox, onedrive, azureblob, "
      "protondrive, cloudflare-r2)";
  const std::vector<Case> cases = {
      {Json{{"provider", "S3"}, {"name", "n"}, {"rcloneRemoteName", "x"}}, "Unsupported provider: S3" + accepted},
      {Json{{"provider", "Drive"}, {"name", "n"}, {"rcloneRemoteName", "x"}}, "Unsupported provider: Drive" + accepted},
      {Json{{"provider", "gdrive"}, {"name", "n"}, {"rcloneRemoteName", "x"}},
       "Unsupported provider: gdrive" + accepted},
      {Json{{"provider", "s3"},
            {"name", "n"},
            {"rcloneRemoteName", "ok"},
            {"providerParams", {{"--config", planted.string()}}}},
       "Invalid provider parameter '--config': names are letters, digits and _ only"},
      {Json{{"provider", "sftp"}, {"name", "n"}, {"rcloneRemoteName", "ok"}, {"providerParams", {{"host x", "h"}}}},
       "Invalid provider parameter 'host x': names are letters, digits and _ only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto answer = app.client().invoke("account_add", c.args);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.error);
  }
  EXPECT_EQ(remotes(app), remotes_before);
  EXPECT_EQ(db::list_accounts(app.db())->size(), accounts_before);
  EXPECT_FALSE(std::filesystem::exists(planted));
  EXPECT_TRUE(app.client().events().empty());
}

// The page makes a remote name of lower-case words joined by single hyphens;
// the command takes every such name and refuses any other before it reaches
// rclone.
TEST(AccountAdd, TakesEveryRemoteNameThePageMakesAndRefusesAnyOther) {
  RunningApp app;
  // The names are all different and none is in use yet, so no suffix is added and each must come
  // back unchanged. Digits alone, a single letter and names equal to provider ids are all allowed.
  for (const std::string name : {"my-work-drive", "a", "2024", "photos-2024-b", "s3", "cloudflare-r2"}) {
    SCOPED_TRACE(name);
    auto added = app.client().invoke("account_add", s3_account(name));
    ASSERT_TRUE(added) << added.error();
    EXPECT_EQ((*added)["rcloneRemoteName"], name);
  }

  // Taken after the accepted names were added, so the comparison at the end covers the refused
  // ones only.
  const auto remotes_before = remotes(app);
  const auto accounts_before = db::list_accounts(app.db())->size();
  // Each name breaks the rule in its own way: no word at all, a hyphen at either end or doubled,
  // an upper-case letter, a space, an underscore, a non-ASCII letter. The colon matters because
  // rclone uses it to separate remote and path, and the trailing newline catches a check that
  // stops at the end of the line.
  for (const std::string name : {"", "-x", "x-", "my--drive", "My-Drive", "my drive", "my_drive", "a:b", "a/b",
                                 "caf\xc3\xa9", "--config", "x\n"}) {
    SCOPED_TRACE(name);
    auto answer = app.client().invoke("account_add", s3_account(name));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(),
              "Invalid remote name '" + name + "': use lower-case letters and digits, words joined by single hyphens");
  }
  EXPECT_EQ(remotes(app), remotes_before);
  EXPECT_EQ(db::list_accounts(app.db())->size(), accounts_before);
}

Json sftp_account(const testing::RcloneServer::SftpLogin& login, const std::string& password) {
  return Json{
      {"provider", "sftp"},
      {"name", "Home server"},
      {"rcloneRemoteName", "home-server"},
      {"providerParams",
       {{"host", "127.0.0.1"}, {"port", std::to_string(login.port)}, {"user", login.user}, {"pass", password}}}};
}

// A server's login is tried before the account is stored: a refused one
// answers rclone's reason and leaves neither a remote nor an account.
TEST(AccountAdd, AnSftpLoginIsTriedAndARefusedOneLeavesNothing) {
  RunningApp app;
  testing::RcloneServerOptions with_sftp;
  with_sftp.with_sftp = true;
  const auto server = testing::RcloneServer::start(with_sftp);
  const auto& login = server->sftp_login();
  const auto remotes_before = remotes(app);
  const auto accounts_before = db::list_accounts(app.db())->size();

  auto refused = app.client().invoke("account_add", sftp_account(login, "not-the-password"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Failed to connect: couldn't connect SSH: ")) << refused.error();
  EXPECT_NE(refused.error().find("unable to authenticate"), std::string::npos) << refused.error();
  EXPECT_EQ(remotes(app), remotes_before);
  EXPECT_EQ(db::list_accounts(app.db())->size(), accounts_before);
  EXPECT_TRUE(app.client().events().empty());

  // Seeing this file through the new remote proves that it reaches this very server and its root
  // folder.
  testing::write_file(server->sftp_root() / "hello.txt", "hi");
  auto added = app.client().invoke("account_add", sftp_account(login, login.password));
  ASSERT_TRUE(added) << added.error();
  // The refused attempt asked for the same name. Getting it without a suffix shows that the
  // failure left the name free in both rclone and the store.
  EXPECT_EQ((*added)["rcloneRemoteName"], "home-server");
  auto listed = app.app_rc().list_dir("home-server:", "");
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].path, "hello.txt");
}

// Listing remotes falls back to rclone's command line when the server is down, but adding does
// not: it answers with an error. The one account still counted is the fixture's own.
TEST(AccountAdd, WithRcloneDownTheKeyRoadSaysToRestart) {
  CommandApp app;  // the application's rclone is not running
  auto answer = app.client().invoke("account_add", s3_account("work"));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "rclone remote-control daemon is not available. Restart Tolvaren and try again.");
  EXPECT_EQ(db::list_accounts(app.db())->size(), 1u);
}

// The trigger rejects only inserts into accounts, so reading the store still works and the add
// gets as far as creating the remote before it fails. The inner block gives the connection back
// before the command runs.
TEST(AccountAdd, AFailedStoreDeletesTheRemoteItCreated) {
  RunningApp app;
  {
    auto conn = app.db().sync_state();
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->execute_batch(
        "CREATE TRIGGER refuse_accounts BEFORE INSERT ON accounts BEGIN SELECT RAISE(FAIL, 'refused by test'); END;"));
  }
  LogCapture logs;
  auto answer = app.client().invoke("account_add", s3_account("work"));
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().find("refused by test"), std::string::npos) << answer.error();
  const auto names = remotes(app);
  // Absence alone would also fit a remote that was never created; the log line checked next shows
  // that it existed and was deleted again.
  EXPECT_EQ(std::find(names.begin(), names.end(), "work"), names.end()) << "the remote went with the failed add";
  EXPECT_TRUE(logs.contains("Deleted remote 'work' after a failed add"));
  EXPECT_TRUE(logs.contains("error action=account_add error="));
}

}  // namespace
}  // namespace tolvaren::commands
