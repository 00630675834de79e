#include "sync_engine/compute_diff.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <future>

#include "db/file_metadata.h"
#include "platform/file_system.h"
#include "sync_engine/decisions.h"
#include "sync_engine/local_paths.h"
#include "sync_engine/local_walk.h"
#include "sync_engine/remote_listing.h"
#include "sync_engine/renames.h"
#include "sync_engine/text_internal.h"
#include "telemetry/logger.h"

namespace tolvaren::sync_engine {
namespace {

namespace fs = std::filesystem;

// What the local task hands back: the walk with its hashes, the local map
// built from it, and the baseline, each failure kept apart so that they are
// reported in the order listing, walk, baseline.
struct LocalTaskResult {
  Result<LocalSide, DiffError> side = fail(DiffError::hash("the local walk did not run"));
  LocalMap local;
  Result<BaselineMap, DiffError> baseline = BaselineMap{};
};

LocalMap local_map_of(std::vector<LocalFileEntry>& entries) {
  LocalMap local;
  local.reserve(entries.size());
  for (LocalFileEntry& entry : entries) {
    std::string key = entry.relative_path;
    local.insert_or_assign(std::move(key), std::move(entry));
  }
  entries = {};
  return local;
}

// Row by row into the map: the rows are never held as a list beside it.
Result<BaselineMap, DiffError> read_baseline(const db::DbPool& db, const std::string& pair_id) {
  BaselineMap baseline;
  auto read = db::for_each_file_baseline(db, pair_id, [&](db::FileMetadata&& row) {
    std::string key = row.relative_path;
    baseline.insert_or_assign(std::move(key), std::move(row));
  });
  if (!read) return fail(DiffError::database(read.error().message()));
  return baseline;
}

// Runs the walk, its hashing and the baseline read on a thread of their own
// while the caller lists the remote side; all of it only reads. The future
// owns the thread: waiting on it (or dropping it) joins it.
std::future<LocalTaskResult> start_local_task(const db::DbPool& db, std::string pair_id, fs::path local_root,
                                              fs::path scan_root, IgnoreMatcher matcher, bool hashing) {
  return std::async(std::launch::async, [&db, pair_id = std::move(pair_id), local_root = std::move(local_root),
                                         scan_root = std::move(scan_root), matcher = std::move(matcher), hashing] {
    LocalTaskResult out;
    out.side = walk_and_hash_task(local_root, scan_root, matcher, hashing);
    if (!out.side) return out;
    out.local = local_map_of(out.side->walk.entries);
    out.baseline = read_baseline(db, pair_id);
    return out;
  });
}

LocalTaskResult join_local_task(std::future<LocalTaskResult>& task) {
  try {
    return task.get();
  } catch (const std::exception& e) {
    return LocalTaskResult{
        fail(DiffError::hash(std::string("the local walk task could not be completed: ") + e.what())), {}, {}};
  } catch (...) {
    return LocalTaskResult{
        fail(DiffError::hash("the local walk task could not be completed: unknown failure")), {}, {}};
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

bool is_missing_method(const sidecar::RcError& error) {
  return error.kind() == sidecar::RcError::Kind::Api && error.text().find("couldn't find method") != std::string::npos;
}

RemoteFile remote_file_of(sidecar::ListItem& item) {
  return RemoteFile{item.size, std::move(item.mod_time), std::move(item.hashes)};
}

// The remote side's hashes of the files a decision may compare: remote files
// that are also local or in the baseline. The listing asked for them; a file
// whose entry came without one is asked for on its own.
TypedHashMap fetch_remote_typed_hashes(const sidecar::RcClient& rc, const DiffRequest& request,
                                       const std::string& hash_type, const RemoteMap& remote,
                                       const BaselineMap& baseline, const LocalMap& local) {
  TypedHashMap out;
  for (const auto& [path, file] : remote) {
    if (!baseline.contains(path) && !local.contains(path)) continue;
    if (auto listed = remote_hash_of_type(file, hash_type)) {
      out.emplace(path, std::move(*listed));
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
    if (auto typed = remote_hash_of_type(stated, hash_type)) out.emplace(path, std::move(*typed));
  }
  return out;
}

// rclone's hash of the local files whose remote counterpart has a typed hash
// that the baseline cannot vouch for.
TypedHashMap fetch_local_typed_hashes(const sidecar::RcClient& rc, const DiffRequest& request,
                                      const std::string& hash_type, const RemoteMap& remote,
                                      const BaselineMap& baseline, const LocalMap& local,
                                      const TypedHashMap& remote_typed) {
  TypedHashMap out;
  const std::string local_fs = request.local_root.string();
  std::optional<std::string> missing_method;  // the error once rclone has said it cannot hash
  std::uint64_t skipped = 0;
  for (const auto& [path, entry] : local) {
    if (!remote.contains(path) || !remote_typed.contains(path)) continue;
    const auto row = baseline.find(path);
    if (row != baseline.end() && stored_remote_hash_of_type(row->second, hash_type)) continue;
    if (missing_method) {
      ++skipped;
      continue;
    }
    auto hash = rc.hashsum_file(local_fs, path, hash_type);
    if (hash) {
      out.emplace(path, format_typed_hash(hash_type, *hash));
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

void add_conflict_details(const LocalMap& local, const RemoteMap& remote, const LocalHashMap& local_hashes,
                          const TypedHashMap& remote_typed, DiffResult& result) {
  result.conflict_details.reserve(result.conflicts.size());
  for (const DiffEntry& entry : result.conflicts) {
    ConflictDetail detail{entry.relative_path, {}, {}, {}, {}, {}, {}};
    if (const auto it = local.find(entry.relative_path); it != local.end()) {
      detail.local_size = static_cast<std::int64_t>(it->second.size);
      detail.local_mod_time = it->second.mod_time;
    }
    if (const auto it = local_hashes.find(entry.relative_path); it != local_hashes.end()) {
      detail.local_hash = it->second;
    } else {
      detail.local_hash = entry.hash;
    }
    if (const auto it = remote.find(entry.relative_path); it != remote.end()) {
      detail.remote_size = it->second.size;
      detail.remote_mod_time = it->second.mod_time;
      if (const auto typed = remote_typed.find(entry.relative_path); typed != remote_typed.end()) {
        detail.remote_hash = typed->second;
      } else if (!it->second.hashes.empty()) {
        detail.remote_hash = it->second.hashes.begin()->second;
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

template <class Map>
void erase_left_out(Map& map, const LeftOut& left_out) {
  for (auto it = map.begin(); it != map.end();) {
    it = left_out.covers(it->first) ? map.erase(it) : std::next(it);
  }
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
  auto local_task = start_local_task(db, request.pair_id, request.local_root, scan_root, matcher, hashing);

  // The hash type comes first so that the listing brings every remote file's
  // digest of it in the one request.
  const std::optional<std::string> hash_type = request.hash_mode ? negotiate_hash_type(rc, request) : std::nullopt;
  // Files go straight into the remote map as rclone's reply arrives.
  RemoteMap remote;
  const RemoteItemSink into_remote_map{[&](sidecar::ListItem&& item) {
                                         if (item.is_dir || request.excluded.excluded(item.path)) return;
                                         std::string key = std::move(item.path);
                                         remote.insert_or_assign(std::move(key), remote_file_of(item));
                                       },
                                       [&] { remote.clear(); }};
  auto listed = list_remote_side(rc, request.remote_fs, request.remote_path, stripped_check,
                                 RemoteListingOptions(request.rclone_options, hash_type), matcher, into_remote_map);
  LocalTaskResult local_result = join_local_task(local_task);
  if (!listed) return fail(std::move(listed.error()));
  if (!local_result.side) return fail(std::move(local_result.side.error()));
  if (!local_result.baseline) return fail(std::move(local_result.baseline.error()));
  // The trash and partial downloads are no part of either side.
  std::erase_if(local_result.local, [&](const auto& entry) { return request.excluded.excluded(entry.first); });
  std::erase_if(local_result.side->hashes, [&](const auto& entry) { return request.excluded.excluded(entry.first); });
  const LocalSide& local_side = *local_result.side;
  const LeftOut left_out(local_side.walk, *listed);
  erase_left_out(*local_result.baseline, left_out);
  if (!left_out.empty()) erase_left_out(local_result.local, left_out);
  const LocalMap& local = local_result.local;
  const BaselineMap& baseline = *local_result.baseline;
  if (!baseline.empty()) {
    if (auto why = untrusted_local_side(local_side.walk, request.local_root, scan_root)) {
      return fail(DiffError::local_root(std::move(*why)));
    }
  }

  DiffResult result;
  result.ignored_files = listed->ignored_files;
  result.ignored_folders = listed->ignored_folders;
  saturating_add(result.ignored_files, local_side.walk.ignored_files);
  saturating_add(result.ignored_folders, local_side.walk.ignored_folders);

  erase_left_out(remote, left_out);
  add_warnings(local_side.walk, *listed, result);
  const LocalHashMap& local_hashes = local_side.hashes;

  TypedHashMap remote_typed;
  TypedHashMap local_typed;
  if (hash_type) {
    remote_typed = fetch_remote_typed_hashes(rc, request, *hash_type, remote, baseline, local);
    local_typed = fetch_local_typed_hashes(rc, request, *hash_type, remote, baseline, local, remote_typed);
  }

  const std::size_t quarter = remote.size() / 4;
  result.creates.reserve(quarter);
  result.updates.reserve(quarter);
  result.deletes.reserve(quarter);
  result.conflicts.reserve(16);

  const DecisionInputs in{baseline,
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
  decide_remote_only_paths(in, result);
  decide_local_only_paths(in, result);
  detect_renames(
      RenameInputs{baseline, local, remote, local_hashes, request.local_root, request.hash_mode, request.check_path},
      result);
  decide_paths_on_both_sides(in, result);
  add_conflict_details(local, remote, local_hashes, remote_typed, result);
  return result;
}

}  // namespace tolvaren::sync_engine
