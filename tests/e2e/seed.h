#pragma once
// Stored state a test starts from, written the way the application's own
// stores write it, so the page reads it back through the real commands.
//
// A seed is one JSON object; every part is optional and written in this
// order, so a pair may name an account of the same seed:
//   "settings":  {key: text}                       stored settings
//   "accounts":  [{name, provider?, rcloneRemoteName?, status?}]
//                an account over an rclone `alias` remote of its own onto
//                `<home>/remote` (remote name: rcloneRemoteName, else the name
//                in lower case with every other character than a-z0-9 as "-")
//   "pairs":     [{account | accountId, localPath?, remotePath?, ...}]
//                any key of the page's SyncPair; `account` names a seeded or
//                stored account; localPath defaults to `<home>/local/<pair id>`,
//                remotePath to "<remote>:" (the alias's root); both folders
//                are created; an active pair is watched, as set-up watches it
//   "activity":  [{id?, level?, category?, title, detail?, accountId?, syncPairId?,
//                relatedBatchId?, timestamp?}]     activity log entries
//   "conflicts": [{syncPairId, relativePath, localSize?, localModTime?,
//                localHash?, remoteSize?, remoteModTime?, remoteHash?}]
//                unresolved conflicts as a scan finds them: per pair, they
//                replace the pair's unresolved ones
// The answer holds what was stored in the page's forms under the same keys.
#include <filesystem>
#include <memory>
#include <string>

#include "common/json.h"
#include "common/result.h"
#include "lib/command_host.h"

namespace tolvaren::e2e {

struct SeedTarget {
  lib::CommandHost& host;      // the db, rclone and the watcher as set-up registered them
  std::filesystem::path home;  // the scratch home
};

// Fails with the first part's text that could not be stored; parts before it stay.
Result<OrderedJson, std::string> apply_seed(const SeedTarget& target, const Json& seed);

// The account `name` over its own alias remote (see above).
Result<OrderedJson, std::string> seed_account(const SeedTarget& target, const Json& account);

}  // namespace tolvaren::e2e
