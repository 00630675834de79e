#pragma once
// The working maps of one diff in their compact form: per path only what the
// decisions and rename detection read, texts kept in each map's arena and
// digests as 32 bytes. `compute_diff` builds these; the map types of
// `differ.h` are the plain form that the decisions also accept, with the
// same outcome for the same contents.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "db/file_metadata.h"
#include "sync_engine/core/path_map.h"

namespace tolvaren::sync_engine {

// A BLAKE3 digest as the hasher computes it.
struct Blake3Digest {
  std::array<std::uint8_t, 32> bytes{};

  bool operator==(const Blake3Digest&) const = default;
};

// The bytes as lower-case hexadecimal digits, two a byte.
std::string lower_hex(std::span<const std::uint8_t> bytes);
// Into `out`, the bytes whose `lower_hex` is exactly `text`; false for any
// other text (upper case included), and `out` is then left undefined.
bool bytes_of_lower_hex(std::string_view text, std::span<std::uint8_t> out);

// 64 lower-case hexadecimal digits, the form the baseline and the plan store.
std::string to_hex(const Blake3Digest& digest);
// The digest whose text is exactly `to_hex` of it; none for any other text.
std::optional<Blake3Digest> digest_from_hex(std::string_view text);

// A text that may be absent, in the size of a view (an optional view takes
// half as much again, for every text of every path): absent is a null view, a
// present empty text a view of a static empty string.
class OptionalText {
 public:
  OptionalText() = default;
  // `kept` as present, also when it is empty.
  static OptionalText of(std::string_view kept) {
    return OptionalText(kept.data() != nullptr ? kept : std::string_view(kEmpty, 0));
  }
  explicit operator bool() const { return text_.data() != nullptr; }
  std::string_view operator*() const { return text_; }

 private:
  explicit OptionalText(std::string_view text) : text_(text) {}
  static constexpr char kEmpty[] = "";
  std::string_view text_;
};

// A baseline's stored `local_hash`. The baseline compares it as text with the
// hex of a computed digest; a stored text that is not a canonical digest
// (upper case, cut short) therefore equals no digest at all.
struct StoredDigest {
  Blake3Digest digest;
  bool canonical = false;
};
inline bool operator==(const StoredDigest& stored, const Blake3Digest& computed) {
  return stored.canonical && stored.digest == computed;
}

// What the decisions read of one baseline row; the texts live in the arena of
// the map that holds the record.
struct BaselineFacts {
  std::int64_t local_size = 0;
  std::int64_t remote_size = 0;
  OptionalText local_mod_time;
  OptionalText remote_mod_time;
  OptionalText remote_hash;  // as stored: "type:digest"
  std::optional<StoredDigest> local_hash;
  bool synced = false;  // status "synced" and a `synced_at` that is not blank
};

// The row's facts, its texts copied into `arena`.
BaselineFacts baseline_facts(const db::FileBaselineRow& row, TextArena& arena);

// A local file: its size and modification time (UTC RFC 3339).
struct LocalFacts {
  std::uint64_t size = 0;
  std::string_view mod_time;
};

// A remote file as listed: size (may be negative), modification time as
// rclone writes it, and its digest of the agreed hash type as listed (none
// when the listing gave none).
struct RemoteFacts {
  std::int64_t size = 0;
  std::string_view mod_time;
  OptionalText hash;
};

// The record at `path` in either form of map, or null. The plain form copies
// the path for its lookup; it serves tests and small maps.
template <class V>
const V* find_path(const std::unordered_map<std::string, V>& map, std::string_view path) {
  const auto it = map.find(std::string(path));
  return it == map.end() ? nullptr : &it->second;
}
template <class V>
const V* find_path(const PathMap<V>& map, std::string_view path) {
  return map.find(path);
}

template <class V>
const V* find_path(const PathCursor<V>& cursor, std::string_view path) {
  return cursor.find(path);
}

// The lookup a pass over many paths makes in either form of map: a cursor of
// a compact map (see `PathCursor`), the plain map itself.
template <class V>
PathCursor<V> cursor_of(const PathMap<V>& map) {
  return PathCursor<V>(map);
}
template <class V>
const std::unordered_map<std::string, V>& cursor_of(const std::unordered_map<std::string, V>& map) {
  return map;
}

using BaselineTable = PathMap<BaselineFacts>;
using LocalTable = PathMap<LocalFacts>;
using RemoteTable = PathMap<RemoteFacts>;
using DigestTable = PathMap<Blake3Digest>;         // path to the local file's BLAKE3 digest
using TypedHashTable = PathMap<std::string_view>;  // path to "type:digest"

// A stored `remote_hash` text as a typed hash of `hash_type`: none when it has
// no ":", its type differs (ignoring ASCII case) or its digest is empty or
// white space only.
std::optional<std::string> typed_hash_from_stored(std::string_view stored, std::string_view hash_type);

// As for a full row and a listed item (see `differ.h`). The compact item
// holds only the digest of the agreed type, so `hash_type` must be that type.
std::optional<std::string> stored_remote_hash_of_type(const BaselineFacts& row, std::string_view hash_type);
std::optional<std::string> remote_hash_of_type(const RemoteFacts& item, std::string_view hash_type);

}  // namespace tolvaren::sync_engine
