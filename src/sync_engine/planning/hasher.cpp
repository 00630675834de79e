/*
 * Reads files in fixed-size chunks, feeds them to BLAKE3 and renders the digests as hexadecimal
 * text. All file hashing goes through hash_file_digest, which gets its data from
 * for_each_file_chunk; the batch functions run it on the shared pool and collect results by input
 * index. File failures travel as HashError values, and hash_files_parallel also turns exceptions
 * into one.
 */
#include "sync_engine/planning/hasher.h"

#include <blake3.h>
#include <fmt/format.h>

#include <optional>

#include "platform_base/file_system.h"
#include "sync_engine/planning/data_parallel_pool.h"
#include "sync_engine/planning/local_paths.h"

namespace tolvaren::sync_engine {
namespace {

// finish fills exactly this array, so its size must be the library's standard output length for
// the digests to be ordinary BLAKE3 ones.
static_assert(sizeof(Blake3Digest::bytes) == BLAKE3_OUT_LEN);

Blake3Digest finish(blake3_hasher& hasher) {
  Blake3Digest digest;
  blake3_hasher_finalize(&hasher, digest.bytes.data(), digest.bytes.size());
  return digest;
}

}  // namespace

std::string HashError::message() const {
  if (kind_ == Kind::Walk) return fmt::format("Walk error: {}", text_);
  return fmt::format("IO error on {}: {}", path_, code_.message());
}

std::string blake3_hex(std::string_view data) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, data.data(), data.size());
  return to_hex(finish(hasher));
}

Result<std::string, HashError> hash_file(const std::filesystem::path& path) {
  auto digest = hash_file_digest(path);
  if (!digest) return fail(std::move(digest.error()));
  return to_hex(*digest);
}

// The view given to take points into a buffer that the next read overwrites, so take must copy
// what it wants to keep. When a read fails midway, take has already received the earlier chunks
// and the caller must discard what it made of them.
Result<void, HashError> for_each_file_chunk(const std::filesystem::path& path,
                                            const std::function<void(std::string_view)>& take) {
  const auto file = platform::open_for_reading(path, platform::ReadOrder::FrontToBack);
  if (!file) return fail(HashError::io(path.string(), file.error()));
  alignas(64) char buffer[kHashBufferSize];
  while (true) {
    const auto got = platform::read_some(*file, buffer);
    if (!got) return fail(HashError::io(path.string(), got.error()));
    // A read of zero bytes marks the end. An empty file therefore succeeds without a single call
    // to take.
    if (*got == 0) return {};
    take(std::string_view(buffer, *got));
  }
}

Result<Blake3Digest, HashError> hash_file_digest(const std::filesystem::path& path) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  auto read = for_each_file_chunk(path, [&](std::string_view chunk) {
    blake3_hasher_update(&hasher, chunk.data(), chunk.size());
  });
  // A partly fed hasher is dropped here, so a digest never stands for half a file. An empty file
  // yields the same digest as empty input to blake3_hex.
  if (!read) return fail(std::move(read.error()));
  return finish(hasher);
}

std::vector<Result<Blake3Digest, HashError>> hash_each_file(const std::vector<std::filesystem::path>& paths) {
  // Work items finish in any order, but each writes just the slot of its own index, so no lock is
  // needed. The slots start empty and must all be filled before they are unwrapped below.
  std::vector<std::optional<Result<Blake3Digest, HashError>>> results(paths.size());
  DataParallelPool::shared().for_each_index(paths.size(),
                                            [&](std::size_t i) { results[i].emplace(hash_file_digest(paths[i])); });
  std::vector<Result<Blake3Digest, HashError>> out;
  out.reserve(results.size());
  for (auto& result : results) out.push_back(std::move(*result));
  return out;
}

Result<LocalHashMap, HashError> hash_files_parallel(const std::filesystem::path& local_root,
                                                    const std::vector<std::filesystem::path>& paths) {
  // Keys are formed before any hashing, so one path outside the root fails the call without a file
  // being read.
  std::vector<std::string> relative_paths;
  relative_paths.reserve(paths.size());
  for (const auto& path : paths) {
    auto relative = local_relative_path(local_root, path);
    if (!relative) return fail(HashError::walk("prefix not found"));
    relative_paths.push_back(std::move(*relative));
  }
  std::vector<Result<Blake3Digest, HashError>> digests;
  try {
    digests = hash_each_file(paths);
  } catch (const std::exception& e) {
    // A standard exception from the batch has no single path to blame, so it is reported as a Walk
    // error with its own text.
    return fail(HashError::walk(e.what()));
  }
  LocalHashMap hashes;
  hashes.reserve(paths.size());
  for (std::size_t i = 0; i < digests.size(); ++i) {
    // Going by index makes the reported failure repeatable: if files 2 and 5 fail, the error of 2
    // is returned even when 5 failed sooner.
    if (!digests[i]) return fail(std::move(digests[i].error()));
    // When two inputs give the same relative path, the later digest replaces the earlier.
    hashes.insert_or_assign(std::move(relative_paths[i]), to_hex(*digests[i]));
  }
  return hashes;
}

}  // namespace tolvaren::sync_engine
