// Browsing the remote side through the command path, against a real rclone.
#include <gtest/gtest.h>

#include "command_test_support.h"
#include "test_support/log_capture.h"

namespace tolvaren::commands {
namespace {

using testing::CommandApp;
using testing::CommandClient;

// A command host whose `rc` is the fixture's own client: its rclone runs from
// the start, and its transport can edit one reply on the way back.
struct FixtureRcHost {
  explicit FixtureRcHost(CommandApp& app) : client(host, std::make_shared<testing::FakeApp>()) {
    host.states.manage(app.rc_client());
  }
  lib::CommandHost host;
  CommandClient client;
};

const std::vector<std::string> kEntryKeys = {"Path", "Name", "ID", "Size", "MimeType", "ModTime", "IsDir", "Hashes"};

TEST(SyncFolderTree, AnswersOneFolderWithRclonesKeys) {
  CommandApp app;
  app.write_remote("a.txt", "hello");
  app.write_remote("sub/b.txt", "below");
  app.write_remote(".hidden", "");
  FixtureRcHost rc(app);
  testing::LogCapture logs;

  auto tree = rc.client.invoke("sync_folder_tree", {{"remote", app.remote_fs()}, {"path", "Sync"}});
  ASSERT_TRUE(tree) << tree.error();
  ASSERT_EQ(tree->size(), 3u) << tree->dump();
  std::map<std::string, OrderedJson> by_name;
  for (const auto& entry : *tree) {
    EXPECT_EQ(keys_of(entry), kEntryKeys);
    by_name[entry["Name"].get<std::string>()] = entry;
  }
  const auto& file = by_name.at("a.txt");
  EXPECT_EQ(file["Path"], "Sync/a.txt");
  EXPECT_EQ(file["Size"], 5);
  EXPECT_EQ(file["IsDir"], false);
  EXPECT_TRUE(file["ID"].is_null()) << "a local remote has no item ids";
  EXPECT_EQ(file["Hashes"], OrderedJson::object());
  const auto& folder = by_name.at("sub");
  EXPECT_EQ(folder["Size"], -1);
  EXPECT_EQ(folder["IsDir"], true);
  EXPECT_TRUE(by_name.count(".hidden"));
  // One folder, no options: no recursion and no hashes asked for.
  EXPECT_TRUE(logs.contains(R"( operations/list params: {"fs":")" + app.remote_fs() + R"(","remote":"Sync"})"));
  EXPECT_TRUE(logs.contains(R"(success action=sync_folder_tree context={"count":3,"path":"Sync","remote":")" +
                            app.remote_fs() + R"("})"));
}

TEST(SyncFolderTree, AnEmptyFolderIsAnEmptyList) {
  CommandApp app;
  std::filesystem::create_directories(app.remote_file("empty"));
  FixtureRcHost rc(app);
  EXPECT_EQ(rc.client.invoke("sync_folder_tree", {{"remote", app.remote_fs()}, {"path", "Sync/empty"}}),
            OrderedJson::array());
}

TEST(SyncFolderTree, WithRcloneDownAnswersTheConnectionError) {
  CommandApp app;  // its supervised rclone is not started: browsing never starts it
  testing::LogCapture logs;
  for (const char* command : {"sync_folder_tree", "sync_resolve_remote_item_id"}) {
    SCOPED_TRACE(command);
    auto answer = app.client().invoke(command, {{"remote", app.remote_fs()}, {"path", ""}});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().rfind("Connection error: ", 0), 0u) << answer.error();
    EXPECT_TRUE(logs.contains("error action=" + std::string(command) + " error=Connection error: "));
  }
}

TEST(SyncFolderTree, ArgumentsMustBeTexts) {
  CommandApp app;
  auto& client = app.client();
  EXPECT_EQ(client.invoke("sync_folder_tree", {{"remote", "alias:"}}).error(),
            "command sync_folder_tree missing required key path");
  EXPECT_EQ(client.invoke("sync_resolve_remote_item_id", {{"remote", "alias:"}, {"path", 3}}).error(),
            "invalid args `path` for command `sync_resolve_remote_item_id`: invalid type: integer `3`, expected a "
            "string");
}

TEST(SyncResolveRemoteItemId, IsNullWithoutAnItemOrAnId) {
  CommandApp app;
  app.write_remote("a.txt", "hello");
  FixtureRcHost rc(app);
  testing::LogCapture logs;
  for (const char* path : {"Sync/a.txt", "Sync/missing.txt"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(rc.client.invoke("sync_resolve_remote_item_id", {{"remote", app.remote_fs()}, {"path", path}}),
              OrderedJson(nullptr));
  }
  EXPECT_EQ(logs.count(R"(success action=sync_resolve_remote_item_id context={"found":false)"), 2u);
}

TEST(SyncResolveRemoteItemId, AnswersTheProvidersIdUnderEitherSpelling) {
  CommandApp app;
  app.write_remote("sub/b.txt", "x");
  FixtureRcHost rc(app);
  for (const char* key : {"ID", "Id"}) {
    SCOPED_TRACE(key);
    // rclone's local backend has no ids; the provider's reply is put in place
    // of the real one, after the real call went through.
    Json item = {{"Path", "Sync/sub"},
                 {"Name", "sub"},
                 {"Size", -1},
                 {"MimeType", "inode/directory"},
                 {"ModTime", "2024-01-02T03:04:05Z"},
                 {"IsDir", true},
                 {key, "0AB-cd"}};
    app.faults().replace_next_reply(
        "operations/stat", [](const sidecar::HttpReply&) { return true; },
        sidecar::HttpReply{200, Json{{"item", item}}.dump(), std::nullopt});
    auto answer = rc.client.invoke("sync_resolve_remote_item_id", {{"remote", app.remote_fs()}, {"path", "Sync/sub"}});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->dump(), R"({"id":"0AB-cd","isDir":true})");
  }
}

}  // namespace
}  // namespace tolvaren::commands
