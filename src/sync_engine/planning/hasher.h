#pragma once
// BLAKE3 digests of local files, as the local walk and the metadata baseline
// store them: 64 lower-case hexadecimal digits, no algorithm prefix.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/result.h"
#include "sync_engine/core/diff_maps.h"
#include "sync_engine/core/differ.h"

namespace tolvaren::sync_engine {

// Files are read through one buffer of this size each, never whole.
inline constexpr std::size_t kHashBufferSize = 65536;

// The hasher's failure. `message()` is the display text.
class HashError {
 public:
  enum class Kind { Walk, Io };

  static HashError walk(std::string text) { return {Kind::Walk, std::move(text), {}, {}}; }
  static HashError io(std::string path, std::error_code code) { return {Kind::Io, {}, std::move(path), code}; }

  Kind kind() const { return kind_; }
  const std::string& path() const { return path_; }
  std::error_code code() const { return code_; }
  // "Walk error: {}" or "IO error on {}: {}" (the path as opened, the system
  // error text).
  std::string message() const;

 private:
  HashError(Kind kind, std::string text, std::string path, std::error_code code)
      : kind_(kind), text_(std::move(text)), path_(std::move(path)), code_(code) {}
  Kind kind_;
  std::string text_;
  std::string path_;
  std::error_code code_;
};

// The digest of a byte string.
std::string blake3_hex(std::string_view data);

// Hands a file's content (links followed) to `take` one buffer at a time.
// Fails with Io when the file cannot be opened or read. Blocking.
Result<void, HashError> for_each_file_chunk(const std::filesystem::path& path,
                                            const std::function<void(std::string_view)>& take);

// The digest of a file's content (links followed). Fails with Io when the file
// cannot be opened or read. Blocking; thread-safe.
Result<std::string, HashError> hash_file(const std::filesystem::path& path);

// The digest of a file's content as 32 bytes; fails as `hash_file` does.
Result<Blake3Digest, HashError> hash_file_digest(const std::filesystem::path& path);

// The digest of every file, on the data-parallel pool, one file per work
// item; each failure stays with its own path. Blocks the caller.
std::vector<Result<Blake3Digest, HashError>> hash_each_file(const std::vector<std::filesystem::path>& paths);

// Hashes every path (absolute, below `local_root`) on the data-parallel pool,
// one file per work item, and keys each digest by the path relative to the
// root as `local_relative_path` forms it. Every file is hashed even when
// another fails; then the first failure in input order is returned. A path not
// below the root fails with Walk "prefix not found". Blocks the caller.
Result<LocalHashMap, HashError> hash_files_parallel(const std::filesystem::path& local_root,
                                                    const std::vector<std::filesystem::path>& paths);

}  // namespace tolvaren::sync_engine
