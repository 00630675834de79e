/*
 * Holds the rules by which a diff compares and records paths, times, hashes and totals. Hashes
 * from a listing and from the baseline both go through `format_typed_hash`, so that they can be
 * compared as plain text. Functions that may find no usable value return an empty optional, and
 * the counters stop at their limits instead of wrapping. No state is shared between calls.
 */
#include "sync_engine/core/differ.h"

#include <fmt/format.h>

#include <limits>

#include "common/time.h"
#include "sync_engine/core/diff_maps.h"
#include "sync_engine/core/text_internal.h"

namespace tolvaren::sync_engine {

std::string_view to_string(Direction direction) {
  switch (direction) {
    case Direction::ToRemote:
      return "to_remote";
    case Direction::ToLocal:
      return "to_local";
    case Direction::Conflict:
      return "conflict";
  }
  return "conflict";
}

// A default record stands for "nothing there" and is kept as a kind alone, with no allocation;
// `record()` builds it again on demand.
SeenAtPlan::SeenAtPlan(db::SeenDestination seen) {
  if (seen == db::SeenDestination{}) {
    kind_ = Kind::NothingThere;
    return;
  }
  kind_ = Kind::File;
  file_ = std::make_shared<const db::SeenDestination>(std::move(seen));
}

SeenAtPlan::SeenAtPlan(std::optional<db::SeenDestination> seen) {
  // Goes through the constructor above, so that a present but default record becomes NothingThere,
  // while an absent one leaves the kind None. The two must stay apart, since only None converts to
  // false.
  if (seen) *this = SeenAtPlan(std::move(*seen));
}

std::optional<db::SeenDestination> SeenAtPlan::record() const {
  switch (kind_) {
    case Kind::None:
      return std::nullopt;
    case Kind::NothingThere:
      return db::SeenDestination{};
    case Kind::File:
      return *file_;
  }
  return std::nullopt;
}

OrderedJson to_json(const DiffEntry& entry) {
  OrderedJson out = OrderedJson::object();
  out["relativePath"] = entry.relative_path;
  if (entry.source_path) out["sourcePath"] = *entry.source_path;
  out["size"] = entry.size;
  out["modTime"] = entry.mod_time;
  // An absent hash is written as null, so the key is there in either case, unlike `sourcePath`.
  out["hash"] = entry.hash ? OrderedJson(*entry.hash) : OrderedJson(nullptr);
  out["direction"] = std::string(to_string(entry.direction));
  return out;
}

OrderedJson to_json(const std::vector<DiffEntry>& entries) {
  OrderedJson out = OrderedJson::array();
  for (const DiffEntry& entry : entries) out.push_back(to_json(entry));
  return out;
}

// Compares with the room left, because testing `total + amount` could itself wrap. With total 5
// below the maximum, an amount of 5 still fits exactly and 6 gives the maximum.
void saturating_add(std::uint64_t& total, std::uint64_t amount) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  total = amount > kMax - total ? kMax : total + amount;
}

void saturating_sub(std::uint64_t& total, std::uint64_t amount) { total = amount > total ? 0 : total - amount; }

std::string DiffError::message() const {
  switch (kind_) {
    case Kind::Rclone:
      return fmt::format("rclone error: {}", detail_);
    case Kind::Io:
      return fmt::format("IO error: {}", detail_);
    case Kind::Hash:
      return fmt::format("Hash error: {}", detail_);
    case Kind::Database:
      return fmt::format("Database error: {}", detail_);
    case Kind::LocalRoot:
    case Kind::RemoteRoot:
      return detail_;
  }
  return detail_;
}

// Differing texts count as equal only when both parse; if either does not, the times are
// different.
bool mod_times_equal(std::string_view a, std::string_view b) {
  if (a == b) return true;
  const auto ta = parse_rfc3339(a);
  const auto tb = parse_rfc3339(b);
  if (!ta || !tb) return false;
  // Whole seconds first, then the distance: 10:00:00.9 and 10:00:03.1 are three
  // counts apart although only 2.2 s lie between them.
  const std::int64_t sa = unix_seconds(*ta);
  const std::int64_t sb = unix_seconds(*tb);
  return (sa > sb ? sa - sb : sb - sa) < 3;
}

// Compares the parsed instants without dropping fractions, so 10:00:00Z and 12:00:00+02:00 are
// identical, but 10:00:00.1Z and 10:00:00.2Z are not.
bool mod_times_identical(std::string_view a, std::string_view b) {
  if (a == b) return true;
  const auto ta = parse_rfc3339(a);
  const auto tb = parse_rfc3339(b);
  return ta && tb && *ta == *tb;
}

// For example "base/" and "/a/b" give "base/a/b". The empty cases return early, so that no lone
// "/" is added at either end.
std::string join_remote_relative(std::string_view base, std::string_view relative) {
  const std::string_view rel = detail::trim_leading(relative, '/');
  if (base.empty()) return std::string(rel);
  const std::string_view trimmed_base = detail::trim_trailing(base, '/');
  if (rel.empty()) return std::string(trimmed_base);
  std::string out;
  out.reserve(trimmed_base.size() + 1 + rel.size());
  out.append(trimmed_base).append("/").append(rel);
  return out;
}

std::string format_typed_hash(std::string_view hash_type, std::string_view value) {
  return detail::ascii_lower(hash_type) + ":" + detail::ascii_lower(value);
}

// The map iterates in byte order, so of two names differing only in case the one with the earlier
// capital wins. The result carries the requested type's name, lower-cased.
std::optional<std::string> remote_hash_of_type(const RemoteFile& item, std::string_view hash_type) {
  for (const auto& [name, value] : item.hashes) {
    if (detail::iequals_ascii(name, hash_type)) return format_typed_hash(hash_type, value);
  }
  return std::nullopt;
}

std::optional<std::string> stored_remote_hash_of_type(const db::FileMetadata& row, std::string_view hash_type) {
  if (!row.remote_hash) return std::nullopt;
  return typed_hash_from_stored(*row.remote_hash, hash_type);
}

// Splits at the first ":", so any later one stays in the digest. Stored "SHA1:AB" asked for as
// "sha1" gives "sha1:ab"; asked for as "md5", or stored as "sha1: ", it gives none.
std::optional<std::string> typed_hash_from_stored(std::string_view stored, std::string_view hash_type) {
  const auto colon = stored.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view type = stored.substr(0, colon);
  const std::string_view digest = stored.substr(colon + 1);
  if (!detail::iequals_ascii(type, hash_type) || detail::is_blank(digest)) return std::nullopt;
  return format_typed_hash(type, digest);
}

void SkippedPaths::add(std::string_view path) {
  // Must run before the count goes up, as a zero count is what marks the first path.
  if (count == 0) first = std::string(path);
  saturating_add(count, 1);
}

// The "/" test keeps siblings apart: "a/b" covers "a/b" and "a/b/c" but not "a/bc". Indexing at
// the entry's length is in range, since a path that starts with the entry and differs in size is
// longer. An empty entry does not stand for the root: "a" is not below it.
bool is_at_or_below(std::string_view path, std::string_view entry) {
  return path.starts_with(entry) && (path.size() == entry.size() || path[entry.size()] == '/');
}

bool is_unsyncable_name(std::string_view path) {
  for (std::size_t i = 0; i < path.size(); ++i) {
    const auto byte = static_cast<unsigned char>(path[i]);
    if (byte < 0x20 || byte == 0x7F) return true;
    // The last two bytes cannot begin a three-byte sequence, but they have already had the control
    // character test above.
    if (i + 2 >= path.size()) continue;
    const auto second = static_cast<unsigned char>(path[i + 1]);
    const auto third = static_cast<unsigned char>(path[i + 2]);
    // U+2400-U+243F (the control symbols), U+201B, U+FFFD in UTF-8.
    if (byte == 0xE2 && second == 0x90) return true;
    if (byte == 0xE2 && second == 0x80 && third == 0x9B) return true;
    if (byte == 0xEF && second == 0xBF && third == 0xBD) return true;
  }
  return false;
}

}  // namespace tolvaren::sync_engine
