#pragma once
// A whole sync pair for engine tests, in the spirit of a "fake folder": a
// temporary local folder, a remote folder behind a real `rclone rcd` (the
// `alias` remote, or `sftp` onto a `rclone serve sftp`), a real state store
// holding one account (whose remote name is the rclone remote) and one pair,
// and an Orchestrator with a recording tray hook. Helpers change either side
// on disk; `plan()` runs `preview_sync`, `apply()` and `sync()` go through the
// sync-run unit as every caller does, and `in_sync()` asserts that both trees
// and the baseline agree. Every rclone call passes a `FaultyTransport`, so a
// test can break any of them (`faults()`).
//
// Typical use:
//   SyncFixture f;
//   f.write_local("docs/a.txt", "hello");
//   auto plan = f.plan();
//   ASSERT_TRUE(plan) << plan.error().message();
//   ASSERT_TRUE(f.apply(*plan));
//   EXPECT_TRUE(f.in_sync());
//
// Not thread-safe; one fixture per test.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "db/file_metadata.h"
#include "db/sync_operations.h"
#include "db/sync_pairs.h"
#include "platform/free_space.h"
#include "sidecar/http_transport.h"
#include "sidecar/rc_channel.h"
#include "sidecar/rc_client.h"
#include "sync_engine/core/orchestrator.h"
#include "sync_engine/sync_run.h"
#include "test_support/db_fixture.h"
#include "test_support/fake_app.h"
#include "test_support/faulty_transport.h"
#include "test_support/rclone_server.h"
#include "test_support/temp_dir.h"

namespace tolvaren::testing {

// Stands in for logind's sleep inhibitor; defined with the fixture.
class InhibitorBus;

struct SyncFixtureOptions {
  // The remote side: false for `alias:` (a folder behind an alias remote),
  // true for `sftp:` (md5/sha1 hashes, whole-second times).
  bool sftp = false;
  // The provider of the pair's account ("local": a remote outside the
  // provider list, whose requests nobody counts).
  std::string provider = "local";
  // The pair's folder inside the remote; created at start. Empty: the remote's root.
  std::string remote_folder = "Sync";
  std::string change_detection = "safe";
  // The number of baseline files from which a plan lists through a second
  // rclone; planning's own when none (small trees then never do).
  std::optional<std::uint64_t> streamed_listing_floor{};
  // What the orchestrator hears about the battery; on mains by default.
  bool on_battery = false;
  // The trash root inside the pair's local folder (as for a pair on the home
  // folder) instead of beside the state store.
  bool trash_in_pair = false;
  // Who runs the second rclone of a streamed listing: we, as the application
  // does (`RcChannel::rclone_command`), or the server (`core/command`).
  bool own_lister = true;
  // Our own second rclone is this program in place of a real rclone in the
  // server's configuration (a stand-in that misbehaves).
  std::optional<platform::ProcessCommand> lister{};
  // Our own second rclone (the real one) first writes its arguments into this
  // file, one a line, replacing what an earlier listing wrote.
  std::optional<std::filesystem::path> lister_arguments_file{};
  // Appended to the `rclone rcd` command line.
  std::vector<std::string> rclone_args{};
  // Added to the environment of `rclone rcd` (the application's child
  // environment, for benchmarks: GOMAXPROCS, GOMEMLIMIT).
  std::vector<std::pair<std::string, std::string>> rclone_env{};
  // The transport below the fixture's `FaultyTransport`; libcurl when null.
  std::shared_ptr<sidecar::HttpTransport> transport{};
  // The waits between job polls and before retries; real sleeps when none.
  std::optional<sync_engine::ApplyWaits> waits{};
  // What the trash hears about its volume; the real probe when empty.
  platform::FreeSpaceProbe free_space{};
  // The application handle behind the tray hook and the notifications; a
  // new FakeApp when null (a test may pass one that reaches a real tray).
  std::shared_ptr<FakeApp> app{};
};

class SyncFixture {
 public:
  explicit SyncFixture(SyncFixtureOptions options = {});
  virtual ~SyncFixture() = default;
  SyncFixture(const SyncFixture&) = delete;
  SyncFixture& operator=(const SyncFixture&) = delete;

  // --- The two trees, on disk. `rel` is relative to the pair's folder.
  // The local folder lies in a folder of the fixture's own, so a test may
  // put files beside it (`work_dir()`) that the sync must never reach.
  const std::filesystem::path& local_root() const { return local_root_; }
  const std::filesystem::path& work_dir() const { return work_.path(); }
  // The folder on disk behind the pair's remote folder.
  std::filesystem::path remote_root() const;
  std::filesystem::path local_file(const std::string& rel) const { return local_root() / rel; }
  std::filesystem::path remote_file(const std::string& rel) const { return remote_root() / rel; }

  void write_local(const std::string& rel, const std::string& content) const;
  void write_remote(const std::string& rel, const std::string& content) const;
  std::string read_local(const std::string& rel) const;
  std::string read_remote(const std::string& rel) const;
  void remove_local(const std::string& rel) const;
  void remove_remote(const std::string& rel) const;
  void rename_local(const std::string& from, const std::string& to) const;
  void rename_remote(const std::string& from, const std::string& to) const;
  // Sets the modification time (to the second or finer) of one file.
  void set_local_mtime(const std::string& rel, std::chrono::system_clock::time_point t) const;
  void set_remote_mtime(const std::string& rel, std::chrono::system_clock::time_point t) const;
  // The same content on both sides, with the same modification time.
  void write_both(const std::string& rel, const std::string& content) const;

  // --- The engine.
  RcloneServer& rclone() const { return *rclone_; }
  const sidecar::RcClient& rc() const { return *rc_; }
  const std::shared_ptr<sidecar::RcClient>& rc_client() const { return rc_; }
  TestDb& store() { return store_; }
  db::DbPool& db() { return store_.db(); }
  const db::Account& account() const { return account_; }
  // The pair as last read from the store.
  const db::SyncPair& pair() const { return pair_; }
  const std::string& pair_id() const { return pair_.id; }
  // "alias:" or "sftp:".
  std::string remote_fs() const;
  sync_engine::Orchestrator& orchestrator() { return *orchestrator_; }
  // The orchestrator's trash root (with the version history below it).
  std::filesystem::path trash_root() const {
    return (options_.trash_in_pair ? local_root() : store_.folder()) / ".tolvaren-trash";
  }
  // Under every rclone call of the fixture's client.
  FaultyTransport& faults() { return *faults_; }
  // How many keep-awake holds are taken now.
  std::size_t keep_awake_holds() const;
  FakeApp& app() { return *app_; }
  app_events::TrayStatus& tray() { return *tray_; }

  // A new `rclone rcd` after the old one died or was killed: the same remotes
  // and folders, a new client and orchestrator.
  void restart_rclone();

  // Changes the pair in the store (and `pair()`).
  void update_pair(const db::SyncPairUpdate& update);
  void set_setting(const std::string& key, const std::string& value);

  // `preview_sync` of the pair, or of one path inside it.
  sync_engine::SyncResult<sync_engine::SyncPlan> plan(const std::optional<std::string>& path = std::nullopt);

  // `apply_plan` of the plan, with the hooks below and a progress recorder:
  // the plan's stored batch with its resolved paths under the pair's sync
  // guard and a keep-awake hold. A plan that stored nothing fails with
  // NotFound "Empty batch".
  sync_engine::SyncResult<void> apply(const sync_engine::SyncPlan& plan);
  // `sync_pair` of the whole pair; the plan, or the first error. A plan that
  // stored nothing is not applied.
  sync_engine::SyncResult<sync_engine::SyncPlan> sync();
  // Added to the hooks of every `apply()` and `sync()`; progress is the
  // fixture's. The keep-awake hold is the orchestrator's, over the fixture's
  // stand-in for logind, unless a test sets one here.
  sync_engine::SyncRunHooks& run_hooks() { return hooks_; }
  // The progress reports of every apply so far, in the order they came.
  std::vector<sync_engine::ProgressReport> progress_reports() const;

  // Relative path to content of every regular file of one side.
  std::map<std::string, std::string> local_tree() const;
  std::map<std::string, std::string> remote_tree() const;

  // Success when both trees hold the same regular files with the same bytes
  // and the baseline has exactly one row per file, with that file's BLAKE3
  // digest and its size on both sides; otherwise a failure naming what differs.
  ::testing::AssertionResult in_sync();

  // The rows stored under a batch id, in plan order.
  std::vector<db::SyncOperation> batch(const std::string& batch_id);
  // Every stored operation of the pair, in plan order.
  std::vector<db::SyncOperation> all_operations();
  std::vector<db::FileMetadata> baseline();

  // Writes the baseline as a completed sync would leave it for every file that
  // lies on both sides now: sizes and times as each side reports them, the
  // local BLAKE3 digest and (with `remote_hashes`) rclone's hash of the
  // remote file of the type both sides share. Replaces earlier rows.
  void seed_baseline(bool remote_hashes = true);

 protected:
  void build_orchestrator();
  // `run_hooks()` with the fixture's progress recorder.
  sync_engine::SyncRunHooks hooks_with_recorders();

  SyncFixtureOptions options_;
  std::unique_ptr<RcloneServer> rclone_;
  std::shared_ptr<sidecar::RcClient> rc_;
  TestDb store_;
  TempDir work_{"tolvaren-sync"};
  std::filesystem::path local_root_ = work_ / "local";
  db::Account account_;
  db::SyncPair pair_;
  std::shared_ptr<FakeApp> app_ = options_.app ? options_.app : std::make_shared<FakeApp>();
  std::shared_ptr<app_events::TrayStatus> tray_ = std::make_shared<app_events::TrayStatus>(app_);
  std::shared_ptr<FaultyTransport> faults_;
  // One channel for every client of the fixture, as the application has.
  sidecar::RcChannel channel_;
  std::shared_ptr<InhibitorBus> bus_;  // hands out the keep-awake holds
  std::unique_ptr<sync_engine::Orchestrator> orchestrator_;
  sync_engine::SyncRunHooks hooks_;
  mutable std::mutex progress_mutex_;
  std::vector<sync_engine::ProgressReport> progress_;  // guarded by progress_mutex_
};

// The relative paths of a plan's entries (`plan.creates`, ...), as a set.
std::set<std::string> paths_of(const std::vector<sync_engine::DiffEntry>& entries);

}  // namespace tolvaren::testing
