/*
 * Builds a complete sync pair around a real rclone server and runs the sync engine on it. The
 * constructor starts the server, creates both folders, stores an account and a pair, and then
 * builds the orchestrator, which needs all of these. Tests change either tree directly on disk,
 * then plan, apply or sync through the orchestrator, whose rclone traffic passes the shared
 * fault-injecting transport. Afterwards the trees on disk are compared with the baseline rows in
 * the store. Helpers that cannot do their work throw, whereas engine results are handed back for
 * the test to judge.
 */
#include "test_support/sync_fixture.h"

#include "sidecar/manager.h"

#include <poll.h>

#include <map>
#include <stdexcept>

#include "common/time.h"
#include "common/uuid.h"
#include "db/settings.h"
#include "db/sqlite.h"
#include "sync_engine/planning/hasher.h"
#include "sync_engine/planning/local_walk.h"
#include "sync_engine/planning/preview_sync.h"
#include "sync_engine/planning/remote_listing.h"

namespace tolvaren::testing {

// Each inhibitor is the write end of a pipe whose read end the bus keeps, so
// it can tell when the engine has closed it.
class InhibitorBus : public platform::SystemBus {
 public:
  // Fails on each call, so whoever asks this bus about a metered connection gets an error, not an
  // answer.
  Result<std::uint32_t, std::string> network_manager_metered() override { return fail(std::string("not here")); }

  // The caller gets the write end and holds the inhibitor for as long as it keeps that open. Read
  // ends stay in `read_ends_` after a release, because `held` tells from them which holds are
  // over.
  Result<platform::UniqueFd, std::string> inhibit(std::string_view, std::string_view, std::string_view,
                                                  std::string_view) override {
    int fds[2];
    if (::pipe(fds) != 0) return fail(std::string("pipe failed"));
    std::lock_guard lock(mutex_);
    read_ends_.emplace_back(fds[0]);
    return platform::UniqueFd(fds[1]);
  }

  // Polls each read end without waiting. Nothing is ever written, so an open write end gives 0
  // events and counts as held, while a closed one raises POLLHUP, which poll reports even though
  // no events were asked for. After two `inhibit` calls and one release the result is 1.
  std::size_t held() const {
    std::lock_guard lock(mutex_);
    std::size_t count = 0;
    for (const platform::UniqueFd& fd : read_ends_) {
      pollfd p{fd.get(), 0, 0};
      if (::poll(&p, 1, 0) == 0 || (p.revents & POLLHUP) == 0) ++count;
    }
    return count;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<platform::UniqueFd> read_ends_;  // guarded by mutex_
};

namespace {

namespace fs = std::filesystem;

// `last_write_time` works in the file clock, so the system time has to be converted first.
void set_mtime(const fs::path& path, std::chrono::system_clock::time_point t) {
  fs::last_write_time(path, std::chrono::file_clock::from_sys(t));
}

// Removes a directory with all its contents. `remove_all` reports a path that does not exist as 0
// removed and no error, so the zero is tested too; a misspelt path then throws instead of leaving
// the tree unchanged unnoticed.
void remove_path(const fs::path& path) {
  std::error_code ec;
  if (fs::remove_all(path, ec) == 0 || ec) throw std::runtime_error("cannot remove " + path.string());
}

// Creates missing folders on the target side, so a test can move a file into a new directory in
// one step.
void rename_path(const fs::path& from, const fs::path& to) {
  if (to.has_parent_path()) fs::create_directories(to.parent_path());
  fs::rename(from, to);
}

// Relative path to content of every regular file below `root`.
std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // `is_regular_file` follows links, so a link to a file has to be ruled out separately.
    // Directories leave no entry, which makes an empty folder invisible to comparisons.
    if (entry.is_regular_file() && !entry.is_symlink()) {
      files[fs::relative(entry.path(), root).generic_string()] = read_file(entry.path());
    }
  }
  return files;
}

// Unwraps a database result or throws with `what` in front of the message. For a void result there
// is nothing to return, and the call just checks.
template <class T>
T checked(db::DbResult<T> result, const char* what) {
  if (!result) throw std::runtime_error(std::string(what) + ": " + result.error().message());
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// The real rclone behind a shell that first writes the arguments it got into `file`.
platform::ProcessCommand recording_arguments(platform::ProcessCommand real, const fs::path& file) {
  // The first word after a `sh -c` script becomes `$0` and the rest `$@`. For program "rclone"
  // with arguments "lsjson" and "x", the file gets the two lines "lsjson" and "x", and then `exec`
  // replaces the shell with rclone, which keeps the same process and streams. `real.program` and
  // `real.args` are copied in here before they are overwritten below.
  std::vector<std::string> args{"-c", "printf '%s\\n' \"$@\" > \"$TOLVAREN_LISTER_ARGS\"; exec \"$0\" \"$@\"",
                                real.program};
  args.insert(args.end(), real.args.begin(), real.args.end());
  real.program = "/bin/sh";
  real.args = std::move(args);
  // The file name travels in the environment, so it needs no quoting inside the script.
  real.env.emplace_back("TOLVAREN_LISTER_ARGS", file.string());
  return real;
}

// The returned source keeps a reference to the server but copies of the options. The server
// therefore has to outlive the channel that stores the source; in the fixture `rclone_` is
// declared before `channel_` and so is destroyed after it. The command is put together on each
// call, not once at the start.
sidecar::RcloneCommandSource own_lister(const RcloneServer& rclone, const SyncFixtureOptions& options) {
  return [&rclone, stand_in = options.lister,
          record = options.lister_arguments_file]() -> Result<platform::ProcessCommand, std::string> {
    if (stand_in) return *stand_in;
    auto real = rclone.rclone_command(sidecar::kListingGoThreads);
    return record ? recording_arguments(std::move(real), *record) : real;
  };
}

}  // namespace

// Members initialise in the order of their declaration, not of this list. `options_` comes first
// because the server and the default of `app_` read it, and `faults_` precedes `channel_`, which
// is built on it.
SyncFixture::SyncFixture(SyncFixtureOptions options)
    : options_(std::move(options)),
      rclone_(RcloneServer::start(RcloneServerOptions{options_.sftp, options_.rclone_args, options_.rclone_env, {}})),
      faults_(
          std::make_shared<FaultyTransport>(options_.transport ? options_.transport : sidecar::make_curl_transport())),
      channel_(sidecar::make_rc_channel(faults_, options_.own_lister ? own_lister(*rclone_, options_) : nullptr)),
      bus_(std::make_shared<InhibitorBus>()) {
  // Created in the body because `rc_` is declared before `channel_`, which does not exist yet when
  // the initialiser of `rc_` would run.
  rc_ = std::make_shared<sidecar::RcClient>(rclone_->port(), rclone_->user(), rclone_->password(), channel_);
  fs::create_directories(local_root_);
  fs::create_directories(remote_root());
  account_ = store_.add_account(options_.sftp ? kSftpRemote : kAliasRemote, options_.provider);
  // The remote side is the remote's prefix plus the folder, for example "alias:" and "Sync" giving
  // "alias:Sync".
  pair_ = sample_pair(account_.id, local_root().string(), remote_fs() + options_.remote_folder);
  pair_.change_detection = options_.change_detection;
  if (auto r = db::insert_sync_pair(db(), pair_); !r) throw std::runtime_error(r.error().message());
  build_orchestrator();
}

// Shared by the constructor and `restart_rclone`, so an option that shapes the orchestrator
// belongs here; set elsewhere it would be lost on a restart. Each build starts with an empty
// ignore-rule cache but keeps the store, the trash root and the tray.
void SyncFixture::build_orchestrator() {
  const bool on_battery = options_.on_battery;
  platform::FreeSpaceProbe free_space =
      options_.free_space ? options_.free_space : platform::FreeSpaceProbe(platform::free_space_for_path);
  // The last argument makes a new `SleepGuard` on the fixture's bus for each hold, which is what
  // `keep_awake_holds` counts. The lambda shares ownership of the bus, so the bus lives as long as
  // the orchestrator can call it.
  orchestrator_ = std::make_unique<sync_engine::Orchestrator>(
      store_.pool(), rc_, trash_root(), tray_, [on_battery] { return on_battery; }, std::move(free_space),
      std::make_shared<sync_engine::IgnoreRuleCache>(), [bus = bus_] { return platform::SleepGuard(*bus); });
  if (options_.waits) orchestrator_->set_apply_waits(*options_.waits);
  if (options_.streamed_listing_floor) orchestrator_->set_streamed_listing_floor(*options_.streamed_listing_floor);
}

// The order matters: the client reads port and credentials from the server after its restart, and
// the orchestrator is then rebuilt because the old one still holds the old client. A reference
// obtained from `orchestrator()` earlier is invalid afterwards.
void SyncFixture::restart_rclone() {
  rclone_->restart_rcd();
  rc_ = std::make_shared<sidecar::RcClient>(rclone_->port(), rclone_->user(), rclone_->password(), channel_);
  build_orchestrator();
}

std::size_t SyncFixture::keep_awake_holds() const { return bus_->held(); }

// The empty folder is handled apart because appending an empty path would leave a trailing
// separator on the root.
fs::path SyncFixture::remote_root() const {
  const fs::path base = options_.sftp ? rclone_->sftp_root() : rclone_->alias_root();
  return options_.remote_folder.empty() ? base : base / options_.remote_folder;
}

std::string SyncFixture::remote_fs() const { return std::string(options_.sftp ? kSftpRemote : kAliasRemote) + ":"; }

// This and the helpers below act on the folders on disk without going through rclone, so faults
// set on the transport do not touch them.
void SyncFixture::write_local(const std::string& rel, const std::string& content) const {
  write_file(local_file(rel), content);
}
void SyncFixture::write_remote(const std::string& rel, const std::string& content) const {
  write_file(remote_file(rel), content);
}
std::string SyncFixture::read_local(const std::string& rel) const { return read_file(local_file(rel)); }
std::string SyncFixture::read_remote(const std::string& rel) const { return read_file(remote_file(rel)); }
void SyncFixture::remove_local(const std::string& rel) const { remove_path(local_file(rel)); }
void SyncFixture::remove_remote(const std::string& rel) const { remove_path(remote_file(rel)); }
void SyncFixture::rename_local(const std::string& from, const std::string& to) const {
  rename_path(local_file(from), local_file(to));
}
void SyncFixture::rename_remote(const std::string& from, const std::string& to) const {
  rename_path(remote_file(from), remote_file(to));
}
void SyncFixture::set_local_mtime(const std::string& rel, std::chrono::system_clock::time_point t) const {
  set_mtime(local_file(rel), t);
}
void SyncFixture::set_remote_mtime(const std::string& rel, std::chrono::system_clock::time_point t) const {
  set_mtime(remote_file(rel), t);
}

// The times are set after both writes, since writing changes them. They are cut to whole seconds
// because the sftp remote keeps no finer ones: 12:00:05.730 becomes 12:00:05 on both sides, so the
// times agree for either remote.
void SyncFixture::write_both(const std::string& rel, const std::string& content) const {
  write_local(rel, content);
  write_remote(rel, content);
  const auto t = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  set_local_mtime(rel, t);
  set_remote_mtime(rel, t);
}

// Reads the row back instead of patching `pair_`, so `pair()` shows what the store really holds.
// The result is checked twice: once for a database error, once for a row that no longer exists.
void SyncFixture::update_pair(const db::SyncPairUpdate& update) {
  if (auto r = db::update_sync_pair(db(), pair_.id, update); !r) throw std::runtime_error(r.error().message());
  auto reread = checked(db::get_sync_pair(db(), pair_.id), "get_sync_pair");
  if (!reread) throw std::runtime_error("the pair is gone");
  pair_ = std::move(*reread);
}

void SyncFixture::set_setting(const std::string& key, const std::string& value) {
  if (auto r = db::set_setting(db(), key, value); !r) throw std::runtime_error(r.error().message());
}

sync_engine::SyncResult<sync_engine::SyncPlan> SyncFixture::plan(const std::optional<std::string>& path) {
  return sync_engine::preview_sync(*orchestrator_, pair_.id, path);
}

// Works on a copy, so `run_hooks()` keeps what the test set. A progress hook set there is replaced
// by the recorder, which appends under the same lock that `progress_reports` takes.
sync_engine::SyncRunHooks SyncFixture::hooks_with_recorders() {
  sync_engine::SyncRunHooks hooks = hooks_;
  hooks.progress =
      std::make_shared<const sync_engine::BatchProgressCallback>([this](const sync_engine::ProgressReport& report) {
        std::lock_guard lock(progress_mutex_);
        progress_.push_back(report);
      });
  return hooks;
}

sync_engine::SyncResult<void> SyncFixture::apply(const sync_engine::SyncPlan& plan) {
  return sync_engine::apply_plan(*orchestrator_, plan, hooks_with_recorders());
}

sync_engine::SyncResult<sync_engine::SyncPlan> SyncFixture::sync() {
  sync_engine::PairSyncOutcome outcome =
      sync_engine::sync_pair(*orchestrator_, pair_.id, std::nullopt, hooks_with_recorders());
  // Three outcomes: a failed plan is returned as its own error, a failed apply replaces the plan
  // with the apply's error, and a plan that was applied, or had nothing to apply, is returned as
  // it is.
  if (outcome.plan && outcome.applied && !*outcome.applied) return fail(outcome.applied->error());
  return std::move(outcome.plan);
}

std::vector<sync_engine::ProgressReport> SyncFixture::progress_reports() const {
  std::lock_guard lock(progress_mutex_);
  return progress_;
}

std::map<std::string, std::string> SyncFixture::local_tree() const { return tree_of(local_root()); }
std::map<std::string, std::string> SyncFixture::remote_tree() const { return tree_of(remote_root()); }

::testing::AssertionResult SyncFixture::in_sync() {
  const auto local = local_tree();
  const auto remote = remote_tree();
  ::testing::AssertionResult failure = ::testing::AssertionFailure();
  // Differences are collected and not returned at the first one, so a failing test lists them all.
  bool ok = true;
  for (const auto& [path, content] : local) {
    auto it = remote.find(path);
    if (it == remote.end()) {
      failure << "only local: " << path << "\n";
      ok = false;
    } else if (it->second != content) {
      failure << "content differs: " << path << "\n";
      ok = false;
    }
  }
  // The first pass already compared the files on both sides, so only those missing locally are
  // left to find.
  for (const auto& [path, content] : remote) {
    if (!local.contains(path)) {
      failure << "only remote: " << path << "\n";
      ok = false;
    }
  }
  std::map<std::string, db::FileMetadata> rows;
  for (db::FileMetadata& row : baseline()) rows.emplace(row.relative_path, std::move(row));
  for (const auto& [path, content] : local) {
    auto it = rows.find(path);
    if (it == rows.end()) {
      failure << "no baseline row: " << path << "\n";
      ok = false;
      continue;
    }
    const db::FileMetadata& row = it->second;
    const auto size = static_cast<std::int64_t>(content.size());
    // Both stored sizes are held against the local content, since the passes above report any file
    // whose two sides differ: for "hello" on both sides, each size must be 5. The remote hash and
    // the modification times are not compared.
    if (row.local_hash != sync_engine::blake3_hex(content) || row.local_size != size || row.remote_size != size) {
      failure << "baseline row differs from the file: " << path << "\n";
      ok = false;
    }
  }
  // Catches rows left behind for files that are gone, such as after a deletion that did not reach
  // the baseline.
  for (const auto& [path, row] : rows) {
    if (!local.contains(path)) {
      failure << "baseline row without a file: " << path << "\n";
      ok = false;
    }
  }
  if (ok) return ::testing::AssertionSuccess();
  return failure;
}

std::vector<db::SyncOperation> SyncFixture::batch(const std::string& batch_id) {
  return checked(db::list_batch_operations(db(), batch_id), "list_batch_operations");
}

std::vector<db::SyncOperation> SyncFixture::all_operations() {
  auto conn = checked(db().sync_state(), "sync_state");
  // Grouping yields each batch id once, and the earliest `created_at` within a batch gives its
  // place among the batches. The rows inside a batch keep the order in which `batch` returns them.
  auto ids = checked(db::query_list(*conn,
                                    "SELECT batch_id FROM sync_operations WHERE sync_pair_id = ?1 "
                                    "GROUP BY batch_id ORDER BY MIN(created_at)",
                                    {pair_.id}, [](const db::Statement& s) { return s.text(0); }),
                     "batch ids");
  std::vector<db::SyncOperation> out;
  for (const std::string& id : ids) {
    auto rows = batch(id);
    out.insert(out.end(), rows.begin(), rows.end());
  }
  return out;
}

std::vector<db::FileMetadata> SyncFixture::baseline() {
  return checked(db::list_file_metadata(db(), pair_.id), "list_file_metadata");
}

// Takes the files found by both a local scan and an rclone listing and writes one row for each.
// The listing goes through `rc_`, so a fault set on the transport beforehand can make this throw.
void SyncFixture::seed_baseline(bool remote_hashes) {
  auto local = sync_engine::scan_local_tree(local_root(), local_root(), {});
  if (!local) throw std::runtime_error(local.error().message());
  auto listed = rc_->list(remote_fs(), options_.remote_folder);
  if (!listed) throw std::runtime_error(listed.error().message());
  sync_engine::RemoteMap remote;
  for (sidecar::ListItem& item : *listed) {
    if (item.is_dir) continue;
    // Keyed by the path inside the pair's folder, as the local scan does; otherwise the lookup by
    // `relative_path` below would find nothing.
    remote.emplace(sync_engine::remote_item_relative_path(item.path, options_.remote_folder, ""),
                   sync_engine::RemoteFile{item.size, item.mod_time, item.hashes});
  }
  // Stays empty when no remote hashes are wanted or the query for a common type fails. The rows
  // then carry no remote hash, and no file is asked for one.
  std::optional<std::string> hash_type;
  if (remote_hashes) {
    auto best = sidecar::best_common_hash(*rc_, remote_fs(), local_root().string());
    if (best) hash_type = *best;
  }

  std::vector<std::string> old_paths;
  for (const db::FileMetadata& row : baseline()) old_paths.push_back(row.relative_path);
  // All earlier rows go first, because an upsert alone would leave the rows of files that no
  // longer lie on both sides.
  checked(db::delete_file_metadata_by_paths(db(), pair_.id, old_paths), "delete_file_metadata_by_paths");

  const std::string now = now_rfc3339();
  std::vector<db::FileMetadata> rows;
  for (const sync_engine::LocalFileEntry& entry : local->entries) {
    const auto it = remote.find(entry.relative_path);
    // A file on one side only gets no row, so the next plan meets it as one that was never synced.
    if (it == remote.end()) continue;
    db::FileMetadata row;
    row.id = new_uuid_v4();
    row.sync_pair_id = pair_.id;
    row.relative_path = entry.relative_path;
    auto digest = sync_engine::hash_file(local_file(entry.relative_path));
    if (!digest) throw std::runtime_error(digest.error().message());
    row.local_hash = *digest;
    if (hash_type) {
      // Costs one more request for each file. If it fails or finds nothing, the row just stays
      // without a remote hash, whereas a local file that cannot be hashed throws.
      auto stated = rc_->stat_with_hash(remote_fs(),
                                        sync_engine::join_remote_relative(options_.remote_folder, entry.relative_path));
      if (stated && *stated) {
        row.remote_hash = sync_engine::remote_hash_of_type(
            sync_engine::RemoteFile{(*stated)->size, (*stated)->mod_time, (*stated)->hashes}, *hash_type);
      }
    }
    row.local_size = static_cast<std::int64_t>(entry.size);
    row.remote_size = it->second.size;
    row.local_mod_time = entry.mod_time;
    row.remote_mod_time = it->second.mod_time;
    row.synced_at = now;
    row.status = "synced";
    rows.push_back(std::move(row));
  }
  checked(db::upsert_file_metadata(db(), rows), "upsert_file_metadata");
}

// Entries with the same path collapse into one, and the order of the plan is lost, so a test can
// compare the result with a plain set of names.
std::set<std::string> paths_of(const std::vector<sync_engine::DiffEntry>& entries) {
  std::set<std::string> out;
  for (const sync_engine::DiffEntry& e : entries) out.insert(e.relative_path);
  return out;
}

}  // namespace tolvaren::testing
