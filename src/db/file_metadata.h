#pragma once
// The per-file baseline of a sync pair as it stood after its last sync: one row
// per pair and relative path in `file_metadata`.
#include <cstdint>
#include <optional>
#include <string>

namespace tolvaren::db {

struct FileMetadata {
  std::string id;  // never changes once stored, also when later writes replace the values
  std::string sync_pair_id;
  std::string relative_path;
  std::optional<std::string> local_hash;   // the local file's BLAKE3 digest, 64 lower-case hex digits
  std::optional<std::string> remote_hash;  // a typed rclone hash, "md5:..." / "sha1:..." / ...
  std::int64_t local_size = 0;
  std::int64_t remote_size = 0;
  std::optional<std::string> local_mod_time;
  std::optional<std::string> remote_mod_time;
  std::optional<std::string> synced_at;
  std::string status = "synced";
};

}  // namespace tolvaren::db
