// Planning one pair: resolve both sides, diff them, record the conflicts,
// apply the deletion guard and store the planned operations as one batch.
#include "sync_engine/planning/preview_sync.h"

#include <fmt/format.h>

#include "common/time.h"
#include "common/uuid.h"
#include "db/conflicts.h"
#include "db/file_metadata.h"
#include "db/sync_pairs.h"
#include "platform/memory.h"
#include "sync_engine/core/orchestrator.h"
#include "sync_engine/core/outcome.h"
#include "sync_engine/core/remote_paths.h"
#include "sync_engine/core/text_internal.h"
#include "sync_engine/planning/abandoned_batches.h"
#include "sync_engine/planning/compute_diff.h"
#include "sync_engine/planning/ignore_rules.h"
#include "sync_engine/planning/unfinished_uploads.h"
#include "telemetry/actions.h"
#include "telemetry/logger.h"

namespace tolvaren::sync_engine {
namespace {

constexpr std::string_view kTarget = "tolvaren_lib::sync_engine::orchestrator";

// A scope with a ".." component would reach outside the pair's folders, on
// the disk and in the remote alike.
bool leaves_the_pair(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

std::vector<db::Conflict> found_conflicts(const std::string& pair_id, const std::vector<ConflictDetail>& details,
                                          const std::string& detected_at) {
  std::vector<db::Conflict> found;
  found.reserve(details.size());
  for (const ConflictDetail& d : details) {
    found.push_back(db::Conflict{new_uuid_v4(), pair_id, d.relative_path, d.local_size, d.local_mod_time, d.local_hash,
                                 d.remote_size, d.remote_mod_time, d.remote_hash, std::nullopt, detected_at,
                                 std::nullopt});
  }
  return found;
}

// Files already the same on both sides are recorded as synced, as a completed
// copy would be: otherwise the next one-sided change to one of them has no
// baseline to be judged against and is read as a conflict (or not at all).
void record_equal_paths(const db::DbPool& db, const std::string& pair_id, std::vector<db::FileMetadata>& rows) {
  if (rows.empty()) return;
  const std::string synced_at = now_rfc3339();
  for (db::FileMetadata& row : rows) {
    row.id = new_uuid_v4();
    row.sync_pair_id = pair_id;
    row.synced_at = synced_at;
  }
  if (auto stored = db::upsert_file_metadata(db, rows); !stored) {
    telemetry::warn(kTarget, "Failed to record {} file(s) already in sync for pair {}: {}", rows.size(), pair_id,
                    stored.error().message());
  }
}

// A plan decides against the baseline it read. A sync of the pair applied
// while it walked and listed would leave it a side seen before the copies and
// a baseline written after them, where every copied file looks deleted on the
// side the walk saw without it; such a diff is made again from the start.
// The account's other pairs, active or not: a folder one of them owns is
// that pair's alone, so that a pair switched off stays untouched too. A pair
// whose remote path cannot be read still owns its local folder. Unknown
// neighbours fail the plan: guessed, it could delete a nested pair's files.
SyncResult<std::vector<NeighbourPair>> neighbour_pairs(const db::DbPool& store, const db::SyncPair& pair) {
  std::vector<NeighbourPair> out;
  auto pairs = db::list_sync_pairs(store, pair.account_id);
  if (!pairs) return fail(SyncError::journal(pairs.error().message()));
  for (const db::SyncPair& other : *pairs) {
    if (other.id == pair.id) continue;
    NeighbourPair neighbour{other.local_path, {}, {}};
    if (auto remote = split_remote_path(other.remote_path)) {
      neighbour.remote_fs = std::move(remote->fs);
      neighbour.remote_path = std::move(remote->path);
    }
    out.push_back(std::move(neighbour));
  }
  return out;
}

constexpr int kDiffAttempts = 3;

// From this many entries on, a plan's batch is large enough to be stored
// beside the pages its diff freed: those go back first. A smaller plan, a
// watcher's run of a few files say, leaves the allocator to its own pace.
constexpr std::size_t kEntriesBeforeTrim = 10'000;

SyncResult<DiffResult> diff_against_one_baseline(const Orchestrator& orchestrator, const DiffRequest& request) {
  const db::DbPool& store = orchestrator.db();
  for (int attempt = 1;; ++attempt) {
    auto before = db::baseline_mark(store, request.pair_id);
    if (!before) return fail(SyncError::journal(before.error().message()));
    telemetry::PerfTimer timer("preview_sync.compute_diff");
    auto diff = compute_diff(orchestrator.rc(), store, request);
    if (!diff) {
      timer.cancel();
      return fail(SyncError::diff(diff.error().message()));
    }
    timer.finish();
    auto after = db::baseline_mark(store, request.pair_id);
    if (!after) return fail(SyncError::journal(after.error().message()));
    if (*after == *before) return std::move(*diff);
    if (attempt == kDiffAttempts) {
      return fail(SyncError::diff("The pair kept being synced while it was compared; nothing was planned"));
    }
    telemetry::info(kTarget, "Pair {} was synced while it was compared; comparing again", request.pair_id);
  }
}

}  // namespace

SyncResult<SyncPlan> preview_sync(const Orchestrator& orchestrator, const std::string& pair_id,
                                  const std::optional<std::string>& path) {
  const db::DbPool& store = orchestrator.db();
  if (orchestrator.is_paused()) return fail(SyncError::paused());
  telemetry::info(kTarget, "Previewing sync for pair: {}, path: {}", pair_id,
                  path ? fmt::format("\"{}\"", *path) : std::string("none"));
  if (path && leaves_the_pair(*path)) {
    return fail(SyncError::config(fmt::format("Invalid sync path (it must stay inside the pair's folder): {}", *path)));
  }

  auto loaded = db::get_sync_pair(store, pair_id);
  if (!loaded) return fail(SyncError::journal(loaded.error().message()));
  if (!*loaded) return fail(SyncError::not_found("Sync pair " + pair_id));
  const db::SyncPair& pair = **loaded;

  // Before anything is looked at: a killed run's copies must not go on
  // writing while this plan lists the remote.
  close_abandoned_batches(orchestrator, pair_id);

  const bool hash_mode = pair.change_detection == db::ChangeDetection::Safe;
  const IgnoreSettings ignore = read_ignore_settings(store);
  const TransferProfile profile = orchestrator.transfer_profile(pair);

  auto remote = split_remote_path(pair.remote_path);
  if (!remote) return fail(std::move(remote.error()));
  ResolvedPair resolved = detect_single_file_pair(orchestrator.rc(), *remote, pair.local_path);
  const std::optional<std::string> scope = resolved.file_name ? resolved.file_name : path;

  auto neighbours = neighbour_pairs(store, pair);
  if (!neighbours) return fail(std::move(neighbours.error()));

  ResolutionMap resolutions;
  if (auto stored = db::list_conflict_resolutions(store, pair_id)) {
    for (const auto& [stored_path, text] : *stored) {
      resolutions.emplace(stored_path, db::choice_from_text<db::ConflictResolution>(text));
    }
  }

  DiffRequest request{pair_id,
                      remote->fs,
                      resolved.remote_path,
                      resolved.local_path,
                      scope,
                      pair.sync_mode.value(),
                      pair.conflict_resolution.value(),
                      std::move(resolutions),
                      orchestrator.ignore_rules().matcher(ignore.enabled, ignore.pattern_text),
                      hash_mode,
                      profile.rclone_options,
                      ExcludedPaths::for_pair(resolved.local_path, remote->fs, resolved.remote_path,
                                              orchestrator.trash_root(), *neighbours),
                      orchestrator.streamed_listing_floor().value_or(kStreamedListingFloor)};
  if (const auto& step = orchestrator.before_baseline_read()) {
    request.before_baseline_read = [&step, &pair_id] { step(pair_id); };
  }
  const auto local_root_identity = platform::folder_identity(resolved.local_path);
  auto diff = diff_against_one_baseline(orchestrator, request);
  if (!diff) return fail(std::move(diff.error()));
  // The diff's tables are gone, most of them made on the walk's own thread,
  // which has ended: the allocator keeps such pages until asked, and they
  // would sit beside the plan's entries while its batch is stored.
  if (diff->creates.size() + diff->updates.size() + diff->deletes.size() >= kEntriesBeforeTrim) {
    platform::trim_working_set();
  }
  retry_unfinished_uploads(store, pair_id, resolved.local_path, *diff);

  const std::string detected_at = now_rfc3339();
  std::optional<std::string> conflict_scope;
  if (scope) {
    const std::string_view trimmed = detail::trim_both(*scope, '/');
    if (!trimmed.empty()) conflict_scope = std::string(trimmed);
  }
  std::vector<std::string> new_conflicts;
  auto reconciled = db::reconcile_conflicts(store, pair_id, conflict_scope,
                                            found_conflicts(pair_id, diff->conflict_details, detected_at));
  if (reconciled) {
    new_conflicts = std::move(*reconciled);
  } else {
    telemetry::warn(kTarget, "Failed to persist conflicts for pair {}: {}", pair_id, reconciled.error().message());
  }

  record_equal_paths(store, pair_id, diff->equal_rows);

  const std::uint64_t threshold = deletion_guard_threshold(store, pair);
  SyncPlan plan;
  plan.sync_pair_id = pair_id;
  plan.deletion_guard_triggered = diff->deletes.size() > threshold;
  if (plan.deletion_guard_triggered) {
    plan.batch_id = new_uuid_v4();
  } else {
    auto batch = create_planned_operations(store, pair_id, diff->creates, diff->updates, diff->deletes);
    if (!batch) return fail(SyncError::journal(batch.error().message()));
    plan.batch_id = std::move(*batch);
  }
  for (const PlanWarning& warning : diff->warnings) {
    telemetry::warn(kTarget, "Planning pair {}: {}: {}", pair_id, warning.title, warning.detail);
    record_activity_event(store, "warning", "sync", pair.account_id, pair_id, warning.title, warning.detail,
                          plan.batch_id);
  }
  plan.warnings = std::move(diff->warnings);
  plan.total_creates = diff->creates.size();
  plan.total_updates = diff->updates.size();
  plan.total_deletes = diff->deletes.size();
  plan.total_size_bytes = diff->total_size;
  plan.creates = std::move(diff->creates);
  plan.updates = std::move(diff->updates);
  plan.deletes = std::move(diff->deletes);
  plan.conflicts = std::move(diff->conflicts);
  plan.new_conflicts = std::move(new_conflicts);
  plan.ignored_files = diff->ignored_files;
  plan.ignored_folders = diff->ignored_folders;
  plan.paths = ResolvedPaths{std::move(remote->fs), std::move(resolved.remote_path), std::move(resolved.local_path),
                             local_root_identity};
  return plan;
}

}  // namespace tolvaren::sync_engine
