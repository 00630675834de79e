#pragma once
// The records read from rclone's remote-control replies. Every reader is
// strict: a key given twice, a missing required key or a value of the wrong
// type fails with a message naming it ("missing field `speed`",
// "duplicate field `ID`", "invalid type: ..., expected struct ListItem");
// keys a record does not know are ignored.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace tolvaren::sidecar {

// Whether a listed item must carry `MimeType`: a listing asked with
// `noMimeType` gets items without it.
enum class MimeTypeKey { Required, Optional };

// One entry of a listing, or the item of a stat, with rclone's own keys.
struct ListItem {
  std::string path;                           // `Path`, relative to the fs
  std::string name;                           // `Name`, the last component
  std::optional<std::string> id;              // `ID` (or `Id`): the provider's object id
  std::int64_t size = 0;                      // `Size` in bytes; -1 when the provider does not know
  std::string mime_type;                      // `MimeType`; empty when the listing left it out
  std::string mod_time;                       // `ModTime` as rclone writes it
  bool is_dir = false;                        // `IsDir`
  std::map<std::string, std::string> hashes;  // `Hashes`: type name to digest, when asked for

  static Result<ListItem, std::string> read(const Json& value, MimeTypeKey mime_type = MimeTypeKey::Required);
  // rclone's keys in this order: Path, Name, ID (null when none), Size,
  // MimeType, ModTime, IsDir, Hashes.
  OrderedJson to_json() const;
  bool operator==(const ListItem&) const = default;
};

// One transfer in progress, from "core/stats". `bytes`, `speed` and
// `percentage` read as 0 when absent: rclone lists a queued transfer with its
// name and size only.
struct RcTransfer {
  std::string name;
  std::uint64_t size = 0;
  std::uint64_t bytes = 0;
  double speed = 0;
  std::uint8_t percentage = 0;

  static Result<RcTransfer, std::string> read(const Json& value);
};

// The reply of "core/stats".
struct RcStats {
  double speed = 0;
  std::uint64_t bytes = 0;
  std::uint64_t errors = 0;
  std::uint64_t transfers = 0;
  std::optional<std::vector<RcTransfer>> transferring;  // none when absent or null

  static Result<RcStats, std::string> read(const Json& value);
};

// The reply of "job/status".
struct JobInfo {
  std::uint64_t id = 0;
  bool finished = false;
  bool success = false;
  std::string error;  // empty when rclone sent none
  double duration = 0;
  std::string group;       // `_group` of the call that started it; empty when none
  std::string start_time;  // `startTime`, RFC 3339; empty when rclone sent none

  static Result<JobInfo, std::string> read(const Json& value);
};

// The one-field replies, one wrapper per method.
struct StatResp {                // "operations/stat"
  std::optional<ListItem> item;  // none: the path does not exist
  static Result<StatResp, std::string> read(const Json& value);
};
struct ListResp {  // "operations/list"
  std::vector<ListItem> list;
  static Result<ListResp, std::string> read(const Json& value);
};
struct FsInfoResp {                 // "operations/fsinfo"
  std::vector<std::string> hashes;  // `Hashes`; empty when absent
  static Result<FsInfoResp, std::string> read(const Json& value);
};
struct HashsumResp {  // "operations/hashsumfile"
  std::string hash;
  static Result<HashsumResp, std::string> read(const Json& value);
};
struct JobIdResp {  // "operations/copyfile", "operations/movefile", "operations/deletefile"
  std::uint64_t jobid = 0;
  static Result<JobIdResp, std::string> read(const Json& value);
};
struct JobListResp {  // "job/list"
  std::vector<std::uint64_t> jobids;
  static Result<JobListResp, std::string> read(const Json& value);
};
struct ListRemotesResp {  // "config/listremotes"
  std::vector<std::string> remotes;
  static Result<ListRemotesResp, std::string> read(const Json& value);
};

}  // namespace tolvaren::sidecar
