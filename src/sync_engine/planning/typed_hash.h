#pragma once
// rclone's typed digests ("md5", "sha1", ...) of local files, computed in this
// process. After a copy that rclone checked with a hash both sides support,
// the destination holds the bytes that were sent; for the standard types the
// destination's digest is then the digest of those bytes, and reading it here
// spares a remote that computes digests by reading files (a local folder, an
// SFTP server) from reading every file it just wrote.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "sync_engine/planning/hasher.h"

namespace tolvaren::sync_engine {

// True for the types computed here, in any letter case: "md5", "sha1",
// "sha256", "crc32", "quickxor". rclone's other types are its own or a
// service's, and are only ever read from rclone.
bool computes_typed_hash(std::string_view hash_type);

// The `hash_type` digest (one `computes_typed_hash` accepts) of the bytes,
// as rclone writes it: lower-case hexadecimal.
std::string typed_hash_hex(std::string_view hash_type, std::string_view data);

// A file's BLAKE3 digest (when `blake3`) and its `hash_type` digest (when
// given; one `computes_typed_hash` accepts) from one read of the file, so a
// large file is read once for both. Fails as `hash_file` does.
struct FileDigests {
  std::optional<Blake3Digest> blake3;
  std::optional<std::string> typed;  // lower-case hexadecimal, without the type
};
Result<FileDigests, HashError> hash_file_once(const std::filesystem::path& path, bool blake3,
                                              const std::optional<std::string>& hash_type);

}  // namespace tolvaren::sync_engine
