/*
 * Answers whether a destination may still be replaced or deleted, and gathers what that answer
 * needs. A local status, a remote stat and a folder listing all become the same FileState, so
 * either check works on both sides. An operation that kept what its plan saw goes through
 * destination_as_seen; an older one goes through destination_as_planned, with its baseline row and
 * the plan's time. Digests come from a callback asked after the cheaper comparisons. A
 * RemoteSnapshot must be filled by its listings before it is looked up.
 */
#include "sync_engine/applying/destination_check.h"

#include <fmt/format.h>

#include "common/time.h"
#include "db/sync_operations.h"
#include "sync_engine/core/differ.h"
#include "sync_engine/planning/remote_listing.h"

namespace tolvaren::sync_engine {

namespace {

// Modified after the plan: the destination's time is later than the plan's
// own time (a side whose times are whole seconds rounds down, so this never
// takes a later edit for an earlier one). A time that cannot be read counts
// as later.
bool modified_after(const FileState& now, const std::optional<TimePoint>& planned_at) {
  const auto modified = parse_rfc3339(now.mod_time);
  return !planned_at || !modified || *modified > *planned_at;
}

}  // namespace

bool destination_as_seen(const PlannedDestination& seen, const FileState& now,
                         const std::function<std::optional<std::string>()>& current_hash) {
  // With either side absent only the present matters: a file that appeared where the plan saw
  // nothing refuses, a destination that is gone passes.
  if (!seen.exists || !now.exists) return !now.exists;
  if (!now.regular || now.size != seen.size || !mod_times_identical(now.mod_time, seen.mod_time)) return false;
  // Asking for the digest can mean reading the whole local file, so it comes last.
  if (seen.hash.empty() || !current_hash) return true;
  const std::optional<std::string> current = current_hash();
  // No answer passes, but an empty text does not: the local callback gives one for a file it
  // cannot read, and seen.hash is not empty here.
  return !current || *current == seen.hash;
}

FileState local_file_state(const platform::FileStatus& status) {
  // A link or a folder is kept as existing but not regular, which makes both checks refuse to
  // replace it.
  return FileState{true, status.kind == platform::FileKind::Regular, static_cast<std::int64_t>(status.size),
                   local_mod_time(status)};
}

FileState remote_file_state(const std::optional<sidecar::ListItem>& item) {
  if (!item) return FileState{false, true, 0, {}};
  return FileState{true, !item->is_dir, item->size, item->mod_time};
}

bool destination_as_planned(db::OperationType operation_type, const db::FileMetadata* row, Side side,
                            const FileState& now, const std::optional<TimePoint>& planned_at,
                            const std::function<std::optional<std::string>()>& current_hash) {
  // These need a free name, so neither the baseline row nor the plan's time is consulted.
  if (operation_type == db::OperationType::Create || operation_type == db::OperationType::Rename) return !now.exists;
  // Nothing to lose: what a delete was for has happened, an update writes a new file.
  if (!now.exists) return true;
  if (!now.regular) return false;
  // Without a row there is no size or digest to compare. The time decides alone, and one that
  // cannot be read, the plan's or the file's, refuses.
  if (row == nullptr) return !modified_after(now, planned_at);

  const std::int64_t size = side == Side::Local ? row->local_size : row->remote_size;
  const std::optional<std::string>& time = side == Side::Local ? row->local_mod_time : row->remote_mod_time;
  const std::optional<std::string>& digest = side == Side::Local ? row->local_hash : row->remote_hash;
  // Three answers: equal, different, or none when there is nothing to compare. Each caller below
  // chooses what none means.
  const auto same_digest = [&]() -> std::optional<bool> {
    if (!digest || !current_hash) return std::nullopt;
    const std::optional<std::string> current = current_hash();
    if (!current) return std::nullopt;
    return *current == *digest;
  };
  const bool same_size = now.size == size;
  // A digest that differs refuses at once, even when size and time match. This runs before the
  // plan's time is looked at, so a file that still matches its baseline passes even if planned_at
  // could not be read.
  if (same_size && time && mod_times_equal(*time, now.mod_time)) return same_digest().value_or(true);
  if (modified_after(now, planned_at)) return false;
  // A delete was planned for the content of the baseline (a file only touched
  // before the plan still has it); an update the conflict policy settled saw
  // a destination that differed from the baseline already.
  if (operation_type == db::OperationType::Delete) return same_size && same_digest().value_or(false);
  return true;
}

std::string changed_after_plan_message(Side side, std::string_view path) {
  return fmt::format("The {} file changed after the plan and was left alone: {}",
                     side == Side::Local ? "local" : "remote", path);
}

Result<RemoteSnapshot, sidecar::RcError> RemoteSnapshot::take(const sidecar::RcClient& rc, const std::string& fs,
                                                              const std::string& folder,
                                                              const sidecar::RcOptions& options) {
  RemoteSnapshot snapshot;
  // The listed folder is also the pair's folder here, so the keys are relative to the listing's
  // own root.
  if (auto listed = snapshot.add_listing(rc, fs, folder, folder, sidecar::ListRequest{}, options); !listed) {
    return fail(std::move(listed.error()));
  }
  return snapshot;
}

Result<RemoteSnapshot, sidecar::RcError> RemoteSnapshot::take_folders(const sidecar::RcClient& rc,
                                                                      const std::string& fs, const std::string& folder,
                                                                      const std::vector<std::string>& subfolders,
                                                                      const sidecar::RcOptions& options) {
  RemoteSnapshot snapshot;
  const sidecar::ListRequest one_level{.recurse = false, .hash_type = std::nullopt, .mime_types = false};
  for (const std::string& subfolder : subfolders) {
    // Keys stay relative to the pair's folder, not to the subfolder: with folder "docs" and
    // subfolder "a", the file docs/a/x.txt is kept as "a/x.txt".
    if (auto listed = snapshot.add_listing(rc, fs, join_remote_relative(folder, subfolder), folder, one_level, options);
        !listed) {
      return fail(std::move(listed.error()));
    }
  }
  return snapshot;
}

Result<void, sidecar::RcError> RemoteSnapshot::add_listing(const sidecar::RcClient& rc, const std::string& fs,
                                                           const std::string& listed_folder,
                                                           const std::string& pair_folder,
                                                           const sidecar::ListRequest& what,
                                                           const sidecar::RcOptions& options) {
  // Entries are added while the listing runs, so a failure midway leaves some behind. Both callers
  // then drop the whole snapshot.
  auto listed = rc.list_each(
      fs, listed_folder, what,
      [&](sidecar::ListItem&& item) {
        add(remote_item_relative_path(item.path, pair_folder, ""),
            FileState{true, !item.is_dir, item.size, std::move(item.mod_time)});
      },
      options);
  // A missing folder is told from other failures by the error's text. Passing it on would stop an
  // apply whose remote folder has yet to be created.
  if (!listed && !is_missing_folder_error(listed.error().message())) return fail(std::move(listed.error()));
  return {};
}

void RemoteSnapshot::add(std::string relative, FileState state) {
  // A path listed twice keeps the state added last.
  files_.insert_or_assign(std::move(relative), std::move(state));
}

FileState RemoteSnapshot::at(std::string_view relative) const {
  const FileState* found = find(relative);
  // A path that was not listed reads as absent, which lets a create or an update through. After
  // take_folders, look up only paths directly in the subfolders that were listed.
  return found == nullptr ? FileState{false, true, 0, {}} : *found;
}

const FileState* RemoteSnapshot::find(std::string_view relative) const {
  const auto it = files_.find(std::string(relative));
  // Adding other paths leaves this pointer valid, but adding the same path again changes the state
  // it points to.
  return it == files_.end() ? nullptr : &it->second;
}

Result<std::optional<sidecar::ListItem>, sidecar::RcError> stat_remote(const sidecar::RcClient& rc,
                                                                       const std::string& fs, const std::string& remote,
                                                                       const std::optional<std::string>& hash_type,
                                                                       const Json& options) {
  Json params{{"fs", fs}, {"remote", remote}};
  if (hash_type) params["opt"] = Json{{"showHash", true}, {"hashTypes", Json::array({*hash_type})}};
  // Null options send no _config at all, so rclone keeps its own settings for the call.
  if (!options.is_null()) params["_config"] = options;
  auto reply = rc.call<sidecar::StatResp>("operations/stat", params);
  if (!reply) return fail(reply.error());
  // Nothing at the path is a success without an item, not an error; remote_file_state turns it
  // into an absent state.
  return std::move(reply->item);
}

std::optional<std::string> typed_hash_type(const std::optional<std::string>& typed) {
  if (!typed) return std::nullopt;
  const auto colon = typed->find(':');
  // Both "abc" and ":abc" name no type and give none, so check_remote_destination then asks for no
  // hashes.
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  return typed->substr(0, colon);
}

}  // namespace tolvaren::sync_engine
