#pragma once
// What a sync pair may name before it is stored: the folders and choices that
// the engine can act on without guessing. A pair is a standing order to copy
// and delete files, so a folder such as `/`, a relative path (resolved against
// whatever folder the program runs in), a path through "..", the program's own
// data folder or its trash, or a mode the engine does not know, is refused
// here with a text that says what to change, before anything is stored.
//
// The functions only read the file system (whether the local folder exists)
// and are safe to call from any thread.
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"
#include "db/sync_pairs.h"

namespace tolvaren::commands {

// The folders no pair may sync: the app data folder (the databases, the link
// file) and the trash, each with everything inside it.
struct ReservedFolders {
  std::filesystem::path app_data;
  std::filesystem::path trash;
};

// A local folder: absolute, written in normal form (no ".", "..", repeated or
// trailing "/"), an existing folder, not `/`, and neither a reserved folder
// nor inside one (judged on the real paths, links resolved).
Result<void, std::string> check_local_folder(std::string_view local_path, const ReservedFolders& reserved);

// A remote path "remote:folder/inside": a remote name before the first colon,
// and a folder path without empty, "." or ".." segments (so no leading,
// trailing or doubled "/"). The empty folder path is the remote's root.
Result<void, std::string> check_remote_path(std::string_view remote_path);

// The sync mode, change detection and conflict policy texts, each one the
// engine reads as it is meant (the front-ends' own words included).
Result<void, std::string> check_sync_mode(std::string_view text);
Result<void, std::string> check_change_detection(std::string_view text);
Result<void, std::string> check_conflict_resolution(std::string_view text);

// All of the above for a new pair, and for the fields an update carries.
Result<void, std::string> check_new_pair(const db::SyncPair& pair, const ReservedFolders& reserved);
Result<void, std::string> check_pair_update(const db::SyncPairUpdate& update, const ReservedFolders& reserved);

}  // namespace tolvaren::commands
