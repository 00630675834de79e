// The desktop start as a user gets it: the built `tolvaren` run as a process
// over a temporary home, its rclone child, the link file and a clean end.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "db/accounts.h"
#include "db/pool.h"
#include "db/settings.h"
#include "db/sync_pairs.h"
#include "main/app_process.h"
#include "sidecar/ipc_info.h"
#include "sidecar/rc_channel.h"
#include "sidecar/rc_client.h"
#include "test_support/child_process.h"
#include "test_support/db_fixture.h"
#include "test_support/temp_dir.h"

namespace tolvaren {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::eventually;
using testing::read_text;

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
  return count;
}

std::vector<std::string> environment_of(pid_t pid) {
  std::vector<std::string> variables;
  std::istringstream in(read_text(std::filesystem::path("/proc") / std::to_string(pid) / "environ"));
  for (std::string variable; std::getline(in, variable, '\0');) variables.push_back(variable);
  return variables;
}

std::string integrity_of(const std::filesystem::path& database) {
  const std::string command = "sqlite3 '" + database.string() + "' 'PRAGMA integrity_check'";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return "popen failed";
  char buffer[256];
  std::string answer;
  while (std::fgets(buffer, sizeof buffer, pipe)) answer += buffer;
  ::pclose(pipe);
  return answer;
}

class AppStart : public ::testing::Test {
 protected:
  std::filesystem::path app_folder() const { return root_ / "data" / "com.tolvaren.client"; }
  std::filesystem::path link_file() const { return app_folder() / sidecar::kIpcFileName; }
  std::string output() const { return read_text(root_ / "app.log"); }

  // Seeds the app's own databases before it starts.
  void seed(const std::function<void(db::DbPool&)>& fill) {
    std::filesystem::create_directories(app_folder());
    auto pool = db::DbPool::open(app_folder());
    ASSERT_TRUE(pool) << pool.error().message();
    fill(**pool);
  }

  std::vector<std::string> user_environment() const {
    return {"HOME=" + (root_ / "home").string(), "XDG_DATA_HOME=" + (root_ / "data").string(),
            std::string("PATH=") + std::getenv("PATH")};
  }

  void start(const std::vector<std::string>& more_env = {}) {
    std::filesystem::create_directories(root_ / "home");
    std::vector<std::string> env = environment(more_env);
    app_ = std::make_unique<ChildProcess>(std::vector<std::string>{TOLVAREN_EXECUTABLE}, env, std::nullopt,
                                          (root_ / "app.log").string(), 15s);
  }

  std::vector<std::string> environment(const std::vector<std::string>& more_env = {}) const {
    std::vector<std::string> env = user_environment();
    // Inherited values the process entry must replace, not keep.
    env.insert(env.end(), {"MIMALLOC_PURGE_DELAY=1", "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS=--inherited"});
    env.insert(env.end(), more_env.begin(), more_env.end());
    return env;
  }

  // The command line as a user runs it beside the application: its exit status.
  int run_cli(const std::vector<std::string>& args, const std::string& log_name) {
    std::vector<std::string> argv{TOLVAREN_EXECUTABLE};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess cli(argv, environment(), std::nullopt, (root_ / log_name).string());
    return cli.wait();
  }

  // A pair of "local" with the folder "docs" of a real rclone remote over the
  // folder "cloud", in the user's own rclone configuration, and one setting.
  db::SyncPair seed_cloud_pair(const std::string& setting, const std::string& value) {
    std::filesystem::create_directories(root_ / "home" / ".config" / "rclone");
    std::filesystem::create_directories(root_ / "cloud" / "docs");
    std::filesystem::create_directories(root_ / "local");
    std::ofstream(root_ / "home" / ".config" / "rclone" / "rclone.conf")
        << "[cloud]\ntype = alias\nremote = " << (root_ / "cloud").string() << "\n";
    db::SyncPair pair;
    seed([&](db::DbPool& db) {
      const db::Account account = testing::sample_account("cloud");
      ASSERT_TRUE(db::insert_account(db, account));
      pair = testing::sample_pair(account.id, (root_ / "local").string(), "cloud:docs");
      ASSERT_TRUE(db::insert_sync_pair(db, pair));
      ASSERT_TRUE(db::set_setting(db, setting, value));
    });
    return pair;
  }

  // The cloud's copy of the tests' note, there before its content while its
  // upload runs: the tests wait for the content.
  std::filesystem::path cloud_note() const { return root_ / "cloud" / "docs" / "note.txt"; }

  // The link once rclone answers on it.
  sidecar::IpcInfo wait_for_rclone() {
    std::optional<sidecar::IpcInfo> link;
    EXPECT_TRUE(eventually([&] {
      auto read = sidecar::read_ipc_info(link_file());
      if (!read) return false;
      link = *read;
      return sidecar::RcClient(link->port, link->user, link->pass, channel_).noop().has_value();
    })) << output();
    return link.value_or(sidecar::IpcInfo{});
  }

  std::optional<pid_t> rclone_child() { return testing::rclone_child_of(app_->pid()); }

  int terminate(int signal = SIGTERM) {
    ::kill(app_->pid(), signal);
    return app_->wait();
  }

  testing::TempDir root_{"tolvaren-app-start"};
  sidecar::RcChannel channel_ = sidecar::make_rc_channel();
  std::unique_ptr<ChildProcess> app_;
};

TEST_F(AppStart, PublishesItsRcloneInAPrivateLinkFileAndEndsCleanlyOnSigterm) {
  start();
  const sidecar::IpcInfo link = wait_for_rclone();

  const std::string text = read_text(link_file());
  EXPECT_EQ(text, sidecar::ipc_info_json(link));
  EXPECT_EQ(text.rfind("{\"port\":" + std::to_string(link.port) + ",\"user\":\"", 0), 0u) << text;
  // The three keys of old, then the application's own process id.
  EXPECT_EQ(link.pid, static_cast<std::uint32_t>(app_->pid()));
  EXPECT_TRUE(text.ends_with(",\"pid\":" + std::to_string(app_->pid()) + "}")) << text;
  EXPECT_EQ(link.user.size(), 36u);
  EXPECT_NE(link.user, link.pass);
  struct stat file_status {};
  ASSERT_EQ(::stat(link_file().c_str(), &file_status), 0);
  EXPECT_EQ(file_status.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(app_folder().c_str(), &file_status), 0);
  EXPECT_EQ(file_status.st_mode & 0777, 0700u);

  const auto rclone = rclone_child();
  ASSERT_TRUE(rclone) << "no rclone rcd child";
  const auto environment = environment_of(*rclone);
  for (const std::string expected :
       {"MIMALLOC_PURGE_DELAY=5000", "MIMALLOC_RESERVE_OS_MEMORY=0",
        "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS=--disable-features=RendererCodeIntegrity,msWebOOUI,msPdfOOUI "
        "--disable-site-isolation-trials --renderer-process-limit=1"}) {
    EXPECT_NE(std::find(environment.begin(), environment.end(), expected), environment.end()) << expected;
  }
  EXPECT_EQ(std::find(environment.begin(), environment.end(), "MIMALLOC_PURGE_DELAY=1"), environment.end());

  EXPECT_EQ(terminate(), 0) << output();
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path("/proc") / std::to_string(*rclone) / "exe"))
      << "rclone outlived the application";
  EXPECT_EQ(integrity_of(app_folder() / "sync-state.db"), "ok\n");
  EXPECT_EQ(integrity_of(app_folder() / "logs.db"), "ok\n");
  // The link stays behind, naming a server that is gone.
  EXPECT_EQ(read_text(link_file()), text);
}

// A session bus that takes the connection and never answers holds set-up
// where it first asks the keyring, as a locked keyring's prompt on a fresh
// desktop session does; a signal still ends the program, at once.
TEST_F(AppStart, SigtermEndsASetUpHeldByTheKeyringWithinTwoSeconds) {
  const auto socket = root_ / "silent-bus";
  const auto connected = root_ / "bus-connected";
  ChildProcess silent_bus({"python3", "-c",
                           "import socket, sys\n"
                           "s = socket.socket(socket.AF_UNIX)\ns.bind(sys.argv[1])\ns.listen(8)\nheld = []\n"
                           "while True:\n  c, _ = s.accept()\n  held.append(c)\n  open(sys.argv[2], 'w').close()\n",
                           socket.string(), connected.string()},
                          {std::string("PATH=") + std::getenv("PATH")}, std::nullopt, (root_ / "bus.log").string());
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(socket); }));
  start({"DBUS_SESSION_BUS_ADDRESS=unix:path=" + socket.string()});
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(connected); })) << output();
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(app_->running()) << output();
  ASSERT_FALSE(std::filesystem::exists(link_file())) << "set-up was not held";

  ::kill(app_->pid(), SIGTERM);
  ASSERT_TRUE(eventually([&] { return !app_->running(); }, 2s)) << "still held after 2 s\n" << output();
  EXPECT_EQ(app_->wait(), 0) << output();
}

TEST_F(AppStart, ASecondStartReplacesTheLinkFile) {
  start();
  const sidecar::IpcInfo first = wait_for_rclone();
  ASSERT_EQ(terminate(), 0);
  // A longer leftover must not survive a shorter new text.
  { std::ofstream(link_file()) << sidecar::ipc_info_json(first) << std::string(40, ' '); }

  start();
  const sidecar::IpcInfo second = wait_for_rclone();
  EXPECT_EQ(read_text(link_file()), sidecar::ipc_info_json(second));
  EXPECT_NE(second.user, first.user);
  EXPECT_NE(second.pass, first.pass);
  const auto rclone = rclone_child();
  ASSERT_TRUE(rclone);
  // Ctrl-C ends the run as SIGTERM does.
  EXPECT_EQ(terminate(SIGINT), 0) << output();
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path("/proc") / std::to_string(*rclone) / "exe"));
}

TEST_F(AppStart, TakesEveryoneElsesAccessOffTheDataFolderAndItsFiles) {
  seed([](db::DbPool&) {});
  namespace fs = std::filesystem;
  fs::permissions(app_folder(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
  for (const auto& entry : fs::directory_iterator(app_folder())) {
    fs::permissions(entry.path(),
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  }
  start();
  wait_for_rclone();
  // The databases' -wal and -shm files, made at this start, follow them.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(app_folder())) {
    // The single-instance socket sits here too, shut off by the folder alone.
    if (!entry.is_regular_file() && !entry.is_directory()) continue;
    names.push_back(entry.path().filename().string());
    EXPECT_EQ(entry.status().permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none)
        << entry.path().filename();
  }
  EXPECT_NE(std::find(names.begin(), names.end(), "sync-state.db-wal"), names.end());
  EXPECT_EQ(fs::status(app_folder()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(terminate(), 0) << output();
}

TEST_F(AppStart, ADataFolderOfAnotherUserIsRefusedBeforeAnythingIsOpened) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a folder to another user";
  std::filesystem::create_directories(app_folder());
  ASSERT_EQ(::chown(app_folder().c_str(), 65534, 65534), 0);
  // The single-instance guard then keeps to a runtime folder of its own.
  std::filesystem::create_directories(root_ / "run");
  start({"XDG_RUNTIME_DIR=" + (root_ / "run").string()});
  EXPECT_NE(app_->wait(), 0);
  EXPECT_NE(output().find(app_folder().string() + " is not a folder of this user"), std::string::npos) << output();
  EXPECT_FALSE(std::filesystem::exists(app_folder() / "sync-state.db"));
  EXPECT_FALSE(std::filesystem::exists(link_file()));
}

TEST_F(AppStart, OnlyALowerCaseStoredPauseIsRestored) {
  const std::string line = "Restored persisted paused state: sync is paused";
  for (const auto& [stored, restored] :
       std::vector<std::pair<std::string, bool>>{{"true", true}, {"TRUE", false}, {"True", false}, {"false", false}}) {
    SCOPED_TRACE(stored);
    std::filesystem::remove(root_ / "app.log");
    seed([&](db::DbPool& db) { ASSERT_TRUE(db::set_setting(db, "syncGlobalPaused", stored)); });
    start();
    wait_for_rclone();
    EXPECT_EQ(terminate(), 0);
    EXPECT_EQ(count_of(output(), line), restored ? 1u : 0u) << output();
  }
}

TEST_F(AppStart, WatchesEveryActivePairAndNamesOnlyTheOneThatCannotBeWatched) {
  std::filesystem::create_directories(root_ / "first");
  std::filesystem::create_directories(root_ / "second");
  std::vector<db::SyncPair> pairs;
  seed([&](db::DbPool& db) {
    const db::Account account = testing::sample_account("remote");
    ASSERT_TRUE(db::insert_account(db, account));
    for (const char* folder : {"first", "second", "missing/third"}) {
      db::SyncPair pair = testing::sample_pair(account.id, (root_ / folder).string(), "remote:" + std::string(folder));
      pair.is_active = std::string(folder) != "second";
      ASSERT_TRUE(db::insert_sync_pair(db, pair));
      pairs.push_back(pair);
      std::this_thread::sleep_for(5ms);  // distinct creation times keep the listing's order
    }
  });
  start();
  wait_for_rclone();
  ASSERT_TRUE(eventually([&] { return output().find("Failed to watch pair") != std::string::npos; })) << output();
  EXPECT_EQ(terminate(), 0);

  const std::string log = output();
  EXPECT_EQ(count_of(log, "Failed to watch pair "), 1u) << log;
  EXPECT_NE(log.find("Failed to watch pair " + pairs[2].id + ": "), std::string::npos) << log;
  EXPECT_NE(log.find("Started watching: " + pairs[0].local_path), std::string::npos) << log;
  EXPECT_EQ(log.find("Started watching: " + pairs[1].local_path), std::string::npos) << log;
}

TEST_F(AppStart, ALocalChangeInAnActivePairIsSyncedByTheWatchersRun) {
  const db::SyncPair pair = seed_cloud_pair("watcherDebounceSecs", "1");
  start();
  wait_for_rclone();
  ASSERT_TRUE(eventually([&] { return output().find("Started watching: " + pair.local_path) != std::string::npos; }))
      << output();

  // The scheduler's first pass, ten seconds after the start, syncs the pair
  // once; after it only the watcher's run can bring a change across.
  std::ofstream(root_ / "local" / "first.txt") << "before the first pass";
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(root_ / "cloud" / "docs" / "first.txt"); }, 60s))
      << output();
  ASSERT_TRUE(eventually([&] { return output().find("Scheduler triggering periodic") != std::string::npos; }, 30s));

  // Written beside the pair and moved in whole: a pass still running from the
  // scheduler could otherwise sync the file as the empty one it is for a moment.
  std::ofstream(root_ / "note.txt") << "written while the application runs";
  std::filesystem::rename(root_ / "note.txt", root_ / "local" / "note.txt");
  EXPECT_TRUE(eventually([&] { return read_text(cloud_note()) == "written while the application runs"; }, 60s))
      << read_text(cloud_note()) << "\n"
      << output();
  EXPECT_NE(output().find("Auto-sync triggered for pair " + pair.id), std::string::npos) << output();
  EXPECT_EQ(terminate(), 0) << output();
}

TEST_F(AppStart, AKilledRcloneIsBackForTheCommandLineWithinTenSeconds) {
  // No health check falls due during the test: only the child's end can
  // bring rclone back.
  const db::SyncPair pair = seed_cloud_pair("watchdogHealthIntervalSecs", "3600");
  start();
  const sidecar::IpcInfo before = wait_for_rclone();
  const auto rclone = rclone_child();
  ASSERT_TRUE(rclone) << output();
  std::ofstream(root_ / "local" / "after-the-kill.txt") << "synced by the command line";
  ASSERT_EQ(::kill(*rclone, SIGKILL), 0);

  const auto killed_at = std::chrono::steady_clock::now();
  int attempts = 0;
  bool synced = false;
  while (!synced && std::chrono::steady_clock::now() - killed_at < 10s) {
    synced = run_cli({"sync", pair.id, "--auto-confirm"}, "cli-" + std::to_string(++attempts) + ".log") == 0;
    if (!synced) std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(synced) << "no command-line sync succeeded within 10 s of the kill\n"
                      << output() << read_text(root_ / ("cli-" + std::to_string(attempts) + ".log"));
  EXPECT_EQ(read_text(root_ / "cloud" / "docs" / "after-the-kill.txt"), "synced by the command line");
  EXPECT_NE(rclone_child(), rclone);
  // The new child has new credentials, which the link file names.
  EXPECT_NE(sidecar::read_ipc_info(link_file())->pass, before.pass);
  EXPECT_EQ(terminate(), 0) << output();
}

// `tolvaren add-pair` writes the pair straight into the databases while the
// application runs; the application finds it there within seconds, without a
// restart, and its watcher then brings a local change across.
TEST_F(AppStart, APairTheCommandLineAddsWhileItRunsIsWatchedAndSyncedWithoutARestart) {
  const db::SyncPair seeded = seed_cloud_pair("watcherDebounceSecs", "1");
  seed([&](db::DbPool& db) { ASSERT_TRUE(db::delete_sync_pair(db, seeded.id)); });
  std::filesystem::create_directories(root_ / "added");
  start();
  wait_for_rclone();

  {
    ChildProcess add({TOLVAREN_EXECUTABLE, "add-pair", "-a", seeded.account_id, "-l", (root_ / "added").string(), "-r",
                      "cloud:docs", "-m", "two-way"},
                     user_environment(), std::nullopt, (root_ / "cli.log").string());
    ASSERT_EQ(add.wait(), 0) << read_text(root_ / "cli.log");
  }
  const std::string cli = read_text(root_ / "cli.log");
  const auto id_at = cli.find("ID: ");
  ASSERT_NE(id_at, std::string::npos) << cli;
  const std::string pair_id = cli.substr(id_at + 4, 36);
  const auto added = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually(
      [&] { return output().find("Started watching: " + (root_ / "added").string()) != std::string::npos; }, 10s))
      << output();
  EXPECT_LT(std::chrono::steady_clock::now() - added, 5s);

  // The scheduler finds the new pair due and syncs it once; the change below
  // starts the watcher's own run.
  ASSERT_TRUE(eventually(
      [&] {
        return output().find("Scheduler triggering periodic auto-sync for pair_id: " + pair_id) != std::string::npos;
      },
      30s))
      << output();
  std::ofstream(root_ / "note.txt") << "written after add-pair";
  std::filesystem::rename(root_ / "note.txt", root_ / "added" / "note.txt");
  EXPECT_TRUE(eventually([&] { return read_text(cloud_note()) == "written after add-pair"; }, 60s))
      << read_text(cloud_note()) << "\n"
      << output();
  // The periodic run may have taken the file across first; the watcher's run
  // follows the platform's batching all the same.
  EXPECT_TRUE(
      eventually([&] { return output().find("Auto-sync triggered for pair " + pair_id) != std::string::npos; }, 30s))
      << output();
  EXPECT_EQ(terminate(), 0) << output();
}

TEST_F(AppStart, ASigtermDuringASlowedSyncEndsWithinSecondsAndTheNextStartConverges) {
  // Some 20 s for the whole upload.
  (void)seed_cloud_pair("uploadLimitKBps", "256");
  constexpr int kFiles = 600;
  const auto content = [](int i) { return std::string(8'000, static_cast<char>('a' + i % 26)) + std::to_string(i); };
  for (int i = 0; i < kFiles; ++i) std::ofstream(root_ / "local" / (std::to_string(i) + ".txt")) << content(i);
  start();
  wait_for_rclone();
  // The scheduler's first pass applies the upload.
  const auto uploaded = [&] {
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(root_ / "cloud" / "docs")) ++files;
    return files;
  };
  ASSERT_TRUE(eventually([&] { return uploaded() >= 20; }, 60s)) << output();

  ::kill(app_->pid(), SIGTERM);
  ASSERT_TRUE(eventually([&] { return !app_->running(); }, 10s)) << "still running 10 s after SIGTERM\n" << output();
  EXPECT_EQ(app_->wait(), 0) << output();
  ASSERT_LT(uploaded(), static_cast<std::size_t>(kFiles)) << "the stop came after the apply";
  // Nothing was tried again against the stopped rclone.
  EXPECT_EQ(output().find("Copy retry"), std::string::npos) << output();

  seed([&](db::DbPool& db) { ASSERT_TRUE(db::set_setting(db, "uploadLimitKBps", "0")); });
  start();
  const auto converged = [&] {
    for (int i = 0; i < kFiles; ++i) {
      const auto file = root_ / "cloud" / "docs" / (std::to_string(i) + ".txt");
      if (!std::filesystem::exists(file) || read_text(file) != content(i)) return false;
    }
    return true;
  };
  EXPECT_TRUE(eventually(converged, 90s)) << output();
  EXPECT_EQ(terminate(), 0) << output();
}

}  // namespace
}  // namespace tolvaren
