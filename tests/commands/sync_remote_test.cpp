// Browsing the remote side through the command path, against a real rclone.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include "command_test_support.h"
#include "commands/sync.h"
#include "test_support/child_process.h"
#include "test_support/log_capture.h"
#include "test_support/temp_dir.h"

namespace tolvaren::commands {
namespace {

using testing::CommandApp;
using testing::CommandClient;

// A command host whose `rc` is the fixture's own client: its rclone runs from
// the start, and its transport can edit one reply on the way back.
struct FixtureRcHost {
  // The fixture's client has to be registered before a command is invoked, since the commands look
  // it up among the host's managed states. With it in place, no supervised rclone is needed.
  explicit FixtureRcHost(CommandApp& app) : client(host, std::make_shared<testing::FakeApp>()) {
    host.states.manage(app.rc_client());
  }
  // client is constructed from host, and members are initialised in the order of their
  // declaration, so host must stay first.
  lib::CommandHost host;
  CommandClient client;
};

const std::vector<std::string> kEntryKeys = {"Path", "Name", "ID", "Size", "MimeType", "ModTime", "IsDir", "Hashes"};

TEST(SyncFolderTree, AnswersOneFolderWithRclonesKeys) {
  CommandApp app;
  app.write_remote("a.txt", "hello");
  app.write_remote("sub/b.txt", "below");
  // An empty file with a leading dot, to show that hidden names are not filtered out.
  app.write_remote(".hidden", "");
  FixtureRcHost rc(app);
  testing::LogCapture logs;

  auto tree = rc.client.invoke("sync_folder_tree", {{"remote", app.remote_fs()}, {"path", "Sync"}});
  ASSERT_TRUE(tree) << tree.error();
  // The three are a.txt, .hidden and sub. A fourth entry would mean that sub/b.txt was listed too,
  // so the call had gone below the folder asked for.
  ASSERT_EQ(tree->size(), 3u) << tree->dump();
  // Indexed by name so that the checks do not depend on the order in which rclone lists the
  // folder.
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
  // rclone gives -1 where a size is not known, and the answer passes it on unchanged for a folder.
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
  // Made directly because write_remote would put a file into the folder.
  std::filesystem::create_directories(app.remote_file("empty"));
  FixtureRcHost rc(app);
  EXPECT_EQ(rc.client.invoke("sync_folder_tree", {{"remote", app.remote_fs()}, {"path", "Sync/empty"}}),
            OrderedJson::array());
}

TEST(SyncFolderTree, WithRcloneDownSaysSoAndDoesNotStartIt) {
  CommandApp app;  // its supervised rclone is not started: browsing never starts it
  for (const char* command : {"sync_folder_tree", "sync_resolve_remote_item_id"}) {
    SCOPED_TRACE(command);
    auto answer = app.client().invoke(command, {{"remote", app.remote_fs()}, {"path", ""}});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "rclone is not running");
  }
  EXPECT_FALSE(app.sidecar().write()->is_running());
}

// A WebDAV server that takes every connection and never answers: a remote
// whose listings stall until the server goes.
class StalledServer {
 public:
  // The script binds port 0, so the system picks a free one, and then publishes the number by
  // writing a temporary file and renaming it. The port file thus appears complete, and url()
  // cannot read half a number. Accepted sockets are kept in `held`, because Python would close a
  // connection that nothing refers to and the stall would end. The running count goes to the
  // second file. The child's environment is just PATH, which must be set in ours.
  explicit StalledServer(const std::filesystem::path& folder)
      : port_file_(folder / "stalled-port"),
        connections_file_(folder / "stalled-connections"),
        server_({"python3", "-c",
                 "import os, socket, sys\n"
                 "s = socket.socket()\ns.bind(('127.0.0.1', 0))\ns.listen(64)\n"
                 "open(sys.argv[1] + '.tmp', 'w').write(str(s.getsockname()[1]))\n"
                 "os.rename(sys.argv[1] + '.tmp', sys.argv[1])\nheld = []\n"
                 "while True:\n  c, _ = s.accept()\n  held.append(c)\n"
                 "  open(sys.argv[2], 'w').write(str(len(held)))\n",
                 port_file_.string(), connections_file_.string()},
                {std::string("PATH=") + std::getenv("PATH")}, std::nullopt, (folder / "stalled.log").string()) {}

  // Empty when the server never said where it listens. A machine busy
  // building can take many seconds to start a Python.
  std::string url() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!std::filesystem::exists(port_file_) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The loop ends either because the file appeared or because time ran out, so its presence is
    // checked once more.
    if (!std::filesystem::exists(port_file_)) return "";
    return "http://127.0.0.1:" + testing::read_file(port_file_);
  }
  // True from the first accepted connection on. It looks at the file's presence, not at the count
  // inside.
  bool reached() const { return std::filesystem::exists(connections_file_); }
  // Ending the process closes the connections it holds, which is what lets the stalled listings
  // fail.
  void stop() { server_.stop(); }

 private:
  // Both paths are passed to the script in server_'s initialiser, so they must be declared before
  // it.
  std::filesystem::path port_file_;
  std::filesystem::path connections_file_;
  testing::ChildProcess server_;
};

TEST(SyncFolderTree, ListingsOfAStalledRemoteLeaveTheWorkersToOtherCommands) {
  CommandApp app;
  // Browsing does not start rclone, so it has to be running before the listings below.
  ASSERT_TRUE(ensure_rclone_running(app.sidecar()));
  StalledServer stalled(app.work_dir());
  const std::string url = stalled.url();
  ASSERT_NE(url, "") << "the stalled server never started";
  ASSERT_TRUE(app.app_rc().create_remote("stalled", "webdav", {{"url", url}}));

  // More listings than the runtime has workers.
  std::vector<std::future<CommandResult>> listings;
  for (int i = 0; i < 6; ++i) {
    // invoke returns once the command has answered, so each listing needs a thread of its own to
    // be pending at the same time as the others.
    listings.push_back(std::async(std::launch::async, [&app] {
      return app.client().invoke("sync_folder_tree", {{"remote", "stalled:"}, {"path", ""}});
    }));
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!stalled.reached() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(stalled.reached());
  // reached() tells of one connection only. The pause gives the other listings time to get stuck
  // as well before the workers are put to the test.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  // A short task command still finds a worker.
  const auto active = app.client().invoke("sync_get_active_pairs", Json::object(), std::chrono::seconds(10));
  EXPECT_TRUE(active) << active.error();
  for (auto& listing : listings) {
    // A wait of zero seconds just polls. Still being pending proves that the command above was
    // answered during the stall and not after it.
    EXPECT_EQ(listing.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the stall ended early";
  }

  // The server must go before the futures are read: get() blocks until its listing ends, and the
  // listings end because their connections break.
  stalled.stop();
  for (auto& listing : listings) EXPECT_FALSE(listing.get());
}

TEST(SyncFolderTree, ArgumentsMustBeTexts) {
  CommandApp app;
  auto& client = app.client();
  // A missing key and a value of the wrong type are refused with different texts; the second one
  // names the value that was passed.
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
  // Two different reasons lead to the same null: a.txt exists but the local backend gives it no
  // id, while missing.txt does not exist at all. Neither is an error, and both are logged as not
  // found.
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
    // The predicate accepts any reply, so the next operations/stat is the one replaced. The
    // replacement covers a single reply, which is why it is set again for each spelling.
    app.faults().replace_next_reply(
        "operations/stat", [](const sidecar::HttpReply&) { return true; },
        sidecar::HttpReply{200, Json{{"item", item}}.dump(), std::nullopt});
    auto answer = rc.client.invoke("sync_resolve_remote_item_id", {{"remote", app.remote_fs()}, {"path", "Sync/sub"}});
    ASSERT_TRUE(answer) << answer.error();
    // The rest of the item is dropped: just the id and the folder flag are answered, the id under
    // "id" whichever spelling came in.
    EXPECT_EQ(answer->dump(), R"({"id":"0AB-cd","isDir":true})");
  }
}

}  // namespace
}  // namespace tolvaren::commands
