#include "sync_engine/planning/compute_diff.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <future>
#include <unordered_set>

#include "db/file_metadata.h"
#include "platform_base/file_system.h"
#include "sync_engine/core/text_internal.h"
#include "sync_engine/planning/decisions.h"
#include "sync_engine/planning/local_paths.h"
#include "sync_engine/planning/local_walk.h"
#include "sync_engine/planning/remote_listing.h"
#include "sync_engine/planning/renames.h"
#include "telemetry/actions.h"
#include "telemetry/logger.h"

namespace tolvaren::sync_engine {
namespace {

namespace fs = std::filesystem;

// What the local task hands back: the walk (its entries moved into the local
// map), the local map and digests, and the baseline, each failure kept apart
// so that they are reported in the order listing, walk, baseline.
struct LocalTaskResult {
  Result<WalkResult, DiffError> walk = fail(DiffError::hash("the local walk did not run"));
  LocalTable local;
  DigestTable hashes;
  Result<BaselineTable, DiffError> baseline = BaselineTable{};
};

// The walk straight into the local map, then, when hashing, the digest of
// every file in it; a file that cannot be hashed leaves the map. Excluded
// files never enter it, so a nested pair's tree is never hashed here.
void walk_local_side(const fs::path& local_root, const fs::path& scan_root, const IgnoreMatcher& matcher,
                     const ExcludedPaths& excluded, bool hashing, std::optional<std::uint64_t> baseline_rows,
                     LocalTaskResult& out) {
  LocalTable& local = out.local;
  // Sized once for about the files of the last sync, as the baseline is: a
  // map grown by doubling places every path again at each growth.
  if (baseline_rows) local.reserve(*baseline_rows);
  std::optional<telemetry::PerfTimer> walk_timer(std::in_place, "compute_diff.local_walk");
  out.walk = scan_local_tree(local_root, scan_root, matcher, [&](LocalFileEntry&& entry) {
    if (excluded.excluded(entry.relative_path)) return;
    local.insert_or_assign(entry.relative_path, LocalFacts{entry.size, local.arena().keep(entry.mod_time)});
  });
  walk_timer.reset();
  if (!out.walk || !hashing || local.empty()) return;
  telemetry::PerfTimer hashing_timer("compute_diff.local_hashing");
  std::vector<std::string_view> paths;
  paths.reserve(local.size());
  for (const auto& [path, facts] : local) paths.push_back(path);
  out.hashes.reserve(paths.size());
  std::unordered_set<std::string_view> left_out;
  auto hashed = hash_relative_paths(
      local_root, paths, *out.walk,
      [&](std::size_t i, const Blake3Digest& digest) { out.hashes.insert_or_assign(paths[i], digest); },
      [&](std::size_t i) { left_out.insert(paths[i]); });
  if (!hashed) {
    out.walk = fail(std::move(hashed.error()));
    return;
  }
  if (!left_out.empty()) {
    local.erase_if([&](std::string_view path, const LocalFacts&) { return left_out.contains(path); });
  }
}

// Row by row into the map: the rows are never held as a list beside it.
Result<BaselineTable, DiffError> read_baseline(const db::DbPool& db, const std::string& pair_id,
                                               std::optional<std::uint64_t> rows) {
  telemetry::PerfTimer timer("compute_diff.baseline_read");
  BaselineTable baseline;
  // Sized once: growing by doubling would hold the old and the new entries at
  // once, and leave up to half of the last growth unused.
  if (rows) baseline.reserve(*rows);
  auto read = db::for_each_file_baseline(db, pair_id, [&](const db::FileBaselineRow& row) {
    BaselineFacts facts = baseline_facts(row, baseline.arena());
    baseline.insert_or_assign(row.relative_path, facts);
  });
  if (!read) return fail(DiffError::database(read.error().message()));
  return baseline;
}

// Runs the walk, its hashing and the baseline read on a thread of their own
// while the caller lists the remote side; all of it only reads. The future
// owns the thread: waiting on it (or dropping it) joins it.
std::future<LocalTaskResult> start_local_task(const db::DbPool& db, std::string pair_id,
                                              std::optional<std::uint64_t> baseline_rows, fs::path local_root,
                                              fs::path scan_root, IgnoreMatcher matcher, const ExcludedPaths& excluded,
                                              bool hashing, const std::function<void()>& before_baseline_read) {
  return std::async(std::launch::async, [&db, pair_id = std::move(pair_id), baseline_rows,
                                         local_root = std::move(local_root), scan_root = std::move(scan_root),
                                         matcher = std::move(matcher), &excluded, hashing, &before_baseline_read] {
    LocalTaskResult out;
    walk_local_side(local_root, scan_root, matcher, excluded, hashing, baseline_rows, out);
    if (!out.walk) return out;
    if (before_baseline_read) before_baseline_read();
    out.baseline = read_baseline(db, pair_id, baseline_rows);
    return out;
  });
}

LocalTaskResult join_local_task(std::future<LocalTaskResult>& task) {
  try {
    return task.get();
  } catch (const std::exception& e) {
    LocalTaskResult out;
    out.walk = fail(DiffError::hash(std::string("the local walk task could not be completed: ") + e.what()));
    return out;
  } catch (...) {
    LocalTaskResult out;
    out.walk = fail(DiffError::hash("the local walk task could not be completed: unknown failure"));
    return out;
  }
}

// Why an empty local side must not be trusted, or none when it may be: a
// pair that has synced before reads as "every file deleted" when its folder is
// unmounted, renamed away or a link, and that must not become remote deletes.
std::optional<std::string> untrusted_local_side(const WalkResult& walk, const fs::path& local_root,
                                                const fs::path& scan_root) {
  const auto refuse = [](const fs::path& folder, std::string_view why) {
    return fmt::format(
        "Local folder '{}' {}; nothing was planned, so that the files synced from it are not deleted on the remote",
        lossy_utf8(folder.string()), why);
  };
  if (walk.scan_root == ScanRoot::Link) return refuse(scan_root, "is a symbolic link");
  if (walk.scan_root != ScanRoot::Missing) return std::nullopt;
  if (scan_root == local_root) return refuse(local_root, "is missing or cannot be read");
  const auto root = platform::file_status(local_root);
  if (!root || !*root || (*root)->kind != platform::FileKind::Directory) {
    return refuse(local_root, "is missing or cannot be read");
  }
  // Below a readable root a scope that is simply gone was deleted locally; one
  // that cannot be looked at is another matter.
  if (!platform::file_status(scan_root)) {
    return refuse(scan_root, "cannot be read");
  }
  return std::nullopt;
}

// A listing of the pair's whole remote folder that failed because the folder
// is not there (rclone's own "directory not found"; a file in its place is
// another matter). A pair that never synced has nothing in it yet, and its
// first apply creates it; for a pair that has, an empty remote side would read
// as every synced file deleted there, so nothing is planned.
Result<void, DiffError> absent_remote_root(const DiffError& listing_error, std::string_view stripped_check,
                                           const BaselineTable& baseline, const DiffRequest& request) {
  if (!stripped_check.empty() || listing_error.kind() != DiffError::Kind::Rclone ||
      detail::ascii_lower(listing_error.detail()).find("directory not found") == std::string::npos) {
    return fail(listing_error);
  }
  if (baseline.empty()) return {};
  return fail(DiffError::remote_root(
      fmt::format("Remote folder '{}{}' is missing; nothing was planned, so that the files synced to it are not "
                  "deleted locally",
                  request.remote_fs, request.remote_path)));
}

bool is_missing_method(const sidecar::RcError& error) {
  return error.kind() == sidecar::RcError::Kind::Api && error.text().find("couldn't find method") != std::string::npos;
}

// The listed item as the remote map keeps it: only the digest of the agreed
// type is kept, the first whose name matches it ignoring ASCII case.
RemoteFacts remote_facts_of(const sidecar::ListItem& item, const std::optional<std::string>& hash_type,
                            TextArena& arena) {
  RemoteFacts facts{item.size, arena.keep(item.mod_time), {}};
  if (!hash_type) return facts;
  for (const auto& [name, value] : item.hashes) {
    if (detail::iequals_ascii(name, *hash_type)) {
      facts.hash = OptionalText::of(arena.keep(value));
      break;
    }
  }
  return facts;
}

// The remote side's hashes of the files a decision may compare: remote files
// that are also local or in the baseline. The listing asked for them; a file
// whose entry came without one is asked for on its own.
TypedHashTable fetch_remote_typed_hashes(const sidecar::RcClient& rc, const DiffRequest& request,
                                         const std::string& hash_type, const RemoteTable& remote,
                                         const BaselineTable& baseline, const LocalTable& local) {
  TypedHashTable out;
  const auto keep = [&](std::string_view path, const std::string& typed) {
    out.insert_or_assign(path, out.arena().keep(typed));
  };
  const PathCursor<BaselineFacts> in_baseline(baseline);
  const PathCursor<LocalFacts> in_local(local);
  for (const auto& [path, file] : remote) {
    if (!in_baseline.find(path) && !in_local.find(path)) continue;
    if (auto listed = remote_hash_of_type(file, hash_type)) {
      keep(path, *listed);
      continue;
    }
    auto item =
        rc.stat_with_hash(request.remote_fs, join_remote_relative(request.remote_path, path), request.rclone_options);
    if (!item) {
      telemetry::warn(kDifferTarget, "Unable to fetch remote hash for {}: {}", path, item.error().message());
      continue;
    }
    if (!*item || (*item)->is_dir) continue;
    RemoteFile stated{(*item)->size, {}, std::move((*item)->hashes)};
    if (auto typed = remote_hash_of_type(stated, hash_type)) keep(path, *typed);
  }
  return out;
}

// rclone's hash of the local files whose remote counterpart has a typed hash
// that the baseline cannot vouch for.
TypedHashTable fetch_local_typed_hashes(const sidecar::RcClient& rc, const DiffRequest& request,
                                        const std::string& hash_type, const RemoteTable& remote,
                                        const BaselineTable& baseline, const LocalTable& local,
                                        const TypedHashTable& remote_typed) {
  TypedHashTable out;
  const std::string local_fs = request.local_root.string();
  std::optional<std::string> missing_method;  // the error once rclone has said it cannot hash
  std::uint64_t skipped = 0;
  const PathCursor<RemoteFacts> in_remote(remote);
  const PathCursor<std::string_view> in_remote_typed(remote_typed);
  const PathCursor<BaselineFacts> in_baseline(baseline);
  for (const auto& [path, entry] : local) {
    if (!in_remote.find(path) || !in_remote_typed.find(path)) continue;
    const BaselineFacts* row = in_baseline.find(path);
    if (row && stored_remote_hash_of_type(*row, hash_type)) continue;
    if (missing_method) {
      ++skipped;
      continue;
    }
    auto hash = rc.hashsum_file(local_fs, std::string(path), hash_type);
    if (hash) {
      out.insert_or_assign(path, out.arena().keep(format_typed_hash(hash_type, *hash)));
    } else if (is_missing_method(hash.error())) {
      // Older rclone builds have no such method: asking again for every file
      // would only repeat the same failure.
      missing_method = hash.error().message();
      skipped = 1;
    } else {
      telemetry::warn(kDifferTarget, "Unable to fetch local {} hash for {}: {}", hash_type, path,
                      hash.error().message());
    }
  }
  if (missing_method) {
    telemetry::warn(kDifferTarget, "Unable to fetch local {} hash for {}: {}", hash_type,
                    fmt::format("{} file{}", skipped, skipped == 1 ? "" : "s"), *missing_method);
  }
  return out;
}

void add_conflict_details(const LocalTable& local, const RemoteTable& remote, const DigestTable& local_hashes,
                          const TypedHashTable& remote_typed, DiffResult& result) {
  result.conflict_details.reserve(result.conflicts.size());
  for (const DiffEntry& entry : result.conflicts) {
    ConflictDetail detail{entry.relative_path, {}, {}, {}, {}, {}, {}};
    if (const LocalFacts* file = local.find(entry.relative_path)) {
      detail.local_size = static_cast<std::int64_t>(file->size);
      detail.local_mod_time = std::string(file->mod_time);
    }
    if (const Blake3Digest* digest = local_hashes.find(entry.relative_path)) {
      detail.local_hash = to_hex(*digest);
    } else {
      detail.local_hash = entry.hash;
    }
    if (const RemoteFacts* file = remote.find(entry.relative_path)) {
      detail.remote_size = file->size;
      detail.remote_mod_time = std::string(file->mod_time);
      if (const std::string_view* typed = remote_typed.find(entry.relative_path)) {
        detail.remote_hash = std::string(*typed);
      } else if (file->hash) {
        detail.remote_hash = std::string(*file->hash);
      }
    }
    result.conflict_details.push_back(std::move(detail));
  }
}

// The strongest hash type both sides offer; none (with a warning) when rclone
// cannot say.
std::optional<std::string> negotiate_hash_type(const sidecar::RcClient& rc, const DiffRequest& request) {
  auto negotiated = sidecar::best_common_hash(rc, request.remote_fs, request.local_root.string(),
                                              request.rclone_options, std::nullopt);
  if (!negotiated) {
    telemetry::warn(kDifferTarget, "Unable to negotiate common content hash type: {}", negotiated.error().message());
    return std::nullopt;
  }
  return std::move(*negotiated);
}

std::string count_of(std::uint64_t count, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", count, count == 1 ? one : many);
}

// At most this many unreadable entries are named one by one in the warning.
constexpr std::size_t kNamedUnreadable = 5;

void add_warnings(const WalkResult& walk, const RemoteSide& listed, DiffResult& result) {
  if (walk.not_utf8.count > 0) {
    result.warnings.push_back(
        {fmt::format("Skipped {} that {} not valid UTF-8", count_of(walk.not_utf8.count, "local name", "local names"),
                     walk.not_utf8.count == 1 ? "is" : "are"),
         fmt::format("First: {}", walk.not_utf8.first)});
  }
  std::uint64_t unsyncable = walk.unsyncable.count;
  saturating_add(unsyncable, listed.unsyncable.count);
  if (unsyncable > 0) {
    const std::string& first = walk.unsyncable.count > 0 ? walk.unsyncable.first : listed.unsyncable.first;
    result.warnings.push_back(
        {fmt::format("Skipped {} that rclone cannot sync intact", count_of(unsyncable, "name", "names")),
         fmt::format("First: {}. Names holding control characters, DEL, U+FFFD or the symbols and quote rclone "
                     "writes in their place are left out on both sides.",
                     first)});
  }
  std::vector<const UnreadableEntry*> unreadable;
  for (const UnreadableEntry& entry : walk.unreadable) unreadable.push_back(&entry);
  for (const UnreadableEntry& entry : listed.unlistable) unreadable.push_back(&entry);
  if (!unreadable.empty()) {
    std::string detail;
    for (std::size_t i = 0; i < unreadable.size() && i < kNamedUnreadable; ++i) {
      if (!detail.empty()) detail += "; ";
      detail += fmt::format("{}: {}", unreadable[i]->relative_path, unreadable[i]->error);
    }
    if (unreadable.size() > kNamedUnreadable)
      detail += fmt::format("; and {} more", unreadable.size() - kNamedUnreadable);
    result.warnings.push_back(
        {fmt::format("Left out {} that could not be read; nothing in them was changed on either side",
                     count_of(unreadable.size(), "entry", "entries")),
         std::move(detail)});
  }
}

// The paths neither side may plan anything for: entries that could not be
// read or listed (with all below them) and names that cannot be synced
// intact. Left out of all three maps, so that such a file is neither copied
// nor read as deleted, nor taken for the old half of a rename.
class LeftOut {
 public:
  LeftOut(const WalkResult& walk, const RemoteSide& listed) {
    for (const UnreadableEntry& entry : walk.unreadable) entries_.push_back(entry.relative_path);
    for (const UnreadableEntry& entry : listed.unlistable) entries_.push_back(entry.relative_path);
  }
  bool covers(std::string_view path) const {
    if (is_unsyncable_name(path)) return true;
    return std::any_of(entries_.begin(), entries_.end(),
                       [&](const std::string& entry) { return is_at_or_below(path, entry); });
  }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<std::string> entries_;
};

template <class V>
void erase_left_out(PathMap<V>& map, const LeftOut& left_out) {
  map.erase_if([&](std::string_view path, const V&) { return left_out.covers(path); });
}

template <class V>
void erase_excluded(PathMap<V>& map, const ExcludedPaths& excluded) {
  map.erase_if([&](std::string_view path, const V&) { return excluded.excluded(path); });
}

}  // namespace

Result<DiffResult, DiffError> compute_diff(const sidecar::RcClient& rc, const db::DbPool& db,
                                           const DiffRequest& request) {
  const IgnoreMatcher& matcher = request.ignore;

  std::string stripped_check;
  if (request.check_path) stripped_check = std::string(detail::trim_leading(*request.check_path, '/'));
  const fs::path scan_root = stripped_check.empty() ? request.local_root : request.local_root / stripped_check;

  // The local side is walked while rclone lists the remote one; both only read.
  const bool hashing = request.hash_mode && platform::can_look_at(scan_root);
  // How large the tree was at the last sync: it sizes the baseline map and
  // chooses the listing's road. Unknown, the map grows as read and the
  // server lists.
  std::optional<std::uint64_t> synced_files;
  if (auto counted = db::count_file_metadata(db, request.pair_id)) synced_files = *counted;
  auto local_task = start_local_task(db, request.pair_id, synced_files, request.local_root, scan_root, matcher,
                                     request.excluded, hashing, request.before_baseline_read);

  // The hash type comes first so that the listing brings every remote file's
  // digest of it in the one request.
  const std::optional<std::string> hash_type = request.hash_mode ? negotiate_hash_type(rc, request) : std::nullopt;
  // Files go straight into the remote map as rclone's reply arrives. Sized
  // once, as the local map is: grown by doubling while the listing streams in,
  // it held its old and new entries at once at each growth, beside the local
  // task's own allocations.
  RemoteTable remote;
  if (synced_files) remote.reserve(*synced_files);
  const RemoteItemSink into_remote_map{[&](sidecar::ListItem&& item) {
                                         if (item.is_dir || request.excluded.excluded(item.path)) return;
                                         remote.insert_or_assign(item.path,
                                                                 remote_facts_of(item, hash_type, remote.arena()));
                                       },
                                       [&] { remote.clear(); }};
  RemoteListingOptions listing(request.rclone_options, hash_type);
  // A hashed listing of a large tree through the server makes it hold every
  // item and the whole reply at once, in its memory-capped heap; any large
  // listing made by an rclone of our own runs on Go threads of its own, in
  // half the time of the server's one thread. The baseline tells how large
  // the tree was at the last sync.
  if (hash_type || rc.lists_in_own_process()) {
    listing.streamed = synced_files && *synced_files >= request.streamed_listing_floor;
  }
  std::optional<telemetry::PerfTimer> listing_timer(std::in_place, "compute_diff.remote_listing");
  auto listed =
      list_remote_side(rc, request.remote_fs, request.remote_path, stripped_check, listing, matcher, into_remote_map);
  listing_timer.reset();
  LocalTaskResult local_result = join_local_task(local_task);
  if (!listed) {
    if (!local_result.baseline) return fail(std::move(listed.error()));
    if (auto absent = absent_remote_root(listed.error(), stripped_check, *local_result.baseline, request); !absent) {
      return fail(std::move(absent.error()));
    }
    remote.clear();
    listed = RemoteSide{};
  }
  if (!local_result.walk) return fail(std::move(local_result.walk.error()));
  if (!local_result.baseline) return fail(std::move(local_result.baseline.error()));
  // The trash, other pairs' folders and partial downloads are no part of
  // either side. Their baseline rows stay stored (a parent synced before its
  // nested pair was made has them) but decide nothing here: read as gone from
  // both sides, they would otherwise become deletes.
  erase_excluded(*local_result.baseline, request.excluded);
  const WalkResult& walk = *local_result.walk;
  const LeftOut left_out(walk, *listed);
  erase_left_out(*local_result.baseline, left_out);
  if (!left_out.empty()) {
    erase_left_out(local_result.local, left_out);
    erase_left_out(local_result.hashes, left_out);
  }
  const LocalTable& local = local_result.local;
  const BaselineTable& baseline = *local_result.baseline;
  if (!baseline.empty()) {
    if (auto why = untrusted_local_side(walk, request.local_root, scan_root)) {
      return fail(DiffError::local_root(std::move(*why)));
    }
  }

  DiffResult result;
  result.ignored_files = listed->ignored_files;
  result.ignored_folders = listed->ignored_folders;
  saturating_add(result.ignored_files, walk.ignored_files);
  saturating_add(result.ignored_folders, walk.ignored_folders);

  erase_left_out(remote, left_out);
  add_warnings(walk, *listed, result);
  const DigestTable& local_hashes = local_result.hashes;

  TypedHashTable remote_typed;
  TypedHashTable local_typed;
  if (hash_type) {
    remote_typed = fetch_remote_typed_hashes(rc, request, *hash_type, remote, baseline, local);
    local_typed = fetch_local_typed_hashes(rc, request, *hash_type, remote, baseline, local, remote_typed);
  }

  telemetry::PerfTimer decisions_timer("compute_diff.decisions");
  const std::size_t quarter = remote.size() / 4;
  result.updates.reserve(quarter);
  result.deletes.reserve(quarter);
  result.conflicts.reserve(16);

  const CompactDecisionInputs in{baseline,
                                 remote,
                                 local,
                                 local_hashes,
                                 remote_typed,
                                 local_typed,
                                 hash_type,
                                 request.hash_mode,
                                 request.sync_mode,
                                 request.check_path,
                                 request.conflict_resolution,
                                 request.stored_resolutions};
  PendingDecisions pending;
  decide_remote_paths(in, result, pending);
  decide_unlisted_local_paths(in, pending, result);
  detect_renames(CompactRenameInputs{baseline, local, remote, local_hashes, request.local_root, request.hash_mode,
                                     request.check_path, hash_type},
                 result);
  finish_decisions(std::move(pending), result);
  add_conflict_details(local, remote, local_hashes, remote_typed, result);
  return result;
}

}  // namespace tolvaren::sync_engine
