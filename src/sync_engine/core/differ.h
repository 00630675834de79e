#pragma once
// The records one diff produces and the small rules every step of the diff
// shares: planned file actions, the diff's error, time equality, typed hashes
// and the joining of remote paths. Everything here is a pure value or a pure
// function; nothing touches the disk, rclone or the database.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "common/json.h"
#include "db/file_metadata.h"
#include "db/sync_operations.h"
#include "db/sync_pairs.h"

namespace tolvaren::sync_engine {

// The log target of the diff and the local walk.
inline constexpr const char* kDifferTarget = "tolvaren_lib::sync_engine::differ";

enum class Direction { ToRemote, ToLocal, Conflict };

// "to_remote", "to_local", "conflict".
std::string_view to_string(Direction direction);

// What a plan saw on the side an entry writes to: nothing there, a file as
// it was, or none at all (a conflict writes nothing). A large plan is mostly
// creates that saw nothing there, so that case holds no record, where a full
// `db::SeenDestination` took 96 bytes of every entry. A seen file's record
// is shared, never changed, between copies of its entry.
class SeenAtPlan {
 public:
  // Made from the optional record it stands for, implicitly, as it was.
  SeenAtPlan() = default;
  SeenAtPlan(std::nullopt_t) {}
  SeenAtPlan(db::SeenDestination seen);
  SeenAtPlan(std::optional<db::SeenDestination> seen);

  explicit operator bool() const { return kind_ != Kind::None; }
  // The record as the batch stores it.
  std::optional<db::SeenDestination> record() const;

  bool operator==(const SeenAtPlan& other) const { return record() == other.record(); }

 private:
  enum class Kind : std::uint8_t { None, NothingThere, File };
  Kind kind_ = Kind::None;
  std::shared_ptr<const db::SeenDestination> file_;  // only for Kind::File
};

// One planned file action.
struct DiffEntry {
  std::string relative_path;               // "/" separated, relative to both roots
  std::optional<std::string> source_path;  // the old path of a rename, else none
  std::uint64_t size = 0;
  std::string mod_time;             // as the side the entry was taken from gives it
  std::optional<std::string> hash;  // the local BLAKE3 digest, where one belongs
  Direction direction = Direction::ToRemote;
  // What the plan saw on the side the entry writes to: applying it requires
  // exactly that there still. None for a conflict, which writes nothing.
  SeenAtPlan destination = std::nullopt;

  bool operator==(const DiffEntry&) const = default;
};

// {"relativePath","sourcePath"?,"size","modTime","hash","direction"} in this
// order; `sourcePath` is left out when absent, `hash` is null when absent.
OrderedJson to_json(const DiffEntry& entry);
OrderedJson to_json(const std::vector<DiffEntry>& entries);

// Both sides of one conflicting path, as the conflicts store records them.
struct ConflictDetail {
  std::string relative_path;
  std::optional<std::int64_t> local_size;
  std::optional<std::string> local_mod_time;
  std::optional<std::string> local_hash;
  std::optional<std::int64_t> remote_size;
  std::optional<std::string> remote_mod_time;
  std::optional<std::string> remote_hash;

  bool operator==(const ConflictDetail&) const = default;
};

// Paths a plan left out for one reason: how many, and the first one met
// (which the warning names).
struct SkippedPaths {
  std::uint64_t count = 0;  // saturating
  std::string first;

  void add(std::string_view path);
  bool operator==(const SkippedPaths&) const = default;
};

// An entry that could not be read (local) or listed (remote). The plan leaves
// it out on both sides, and for a folder everything below it, so that what
// could not be seen never reads as deleted.
struct UnreadableEntry {
  std::string relative_path;
  std::string error;  // the system's or rclone's text

  bool operator==(const UnreadableEntry&) const = default;
};

// Whether `path` is `entry` or lies below it.
bool is_at_or_below(std::string_view path, std::string_view entry);

// Something a plan left out that the user should hear of: becomes one
// warning entry of the activity log.
struct PlanWarning {
  std::string title;
  std::string detail;

  bool operator==(const PlanWarning&) const = default;
};

// The outcome of one diff. The order of entries within each list follows hash
// map iteration and means nothing. In `deletes`, ToRemote deletes the remote
// file and ToLocal the local one; renames (entries with `source_path`) sit in
// `updates`. All counters saturate at their maximum (see `saturating_add`).
struct DiffResult {
  std::vector<DiffEntry> creates;
  std::vector<DiffEntry> updates;
  std::vector<DiffEntry> deletes;
  std::vector<DiffEntry> conflicts;              // all with Direction::Conflict
  std::vector<ConflictDetail> conflict_details;  // one per conflict, same order
  std::uint64_t total_size = 0;                  // bytes the creates and updates move
  std::uint64_t ignored_files = 0;
  std::uint64_t ignored_folders = 0;
  // Paths found equal on both sides that the baseline does not yet record as
  // such, as a completed sync would record them (no id, no `synced_at`): without
  // them a later one-sided edit or deletion would look like a difference of
  // unknown origin.
  std::vector<db::FileMetadata> equal_rows;
  std::vector<PlanWarning> warnings;
};

// `total += amount`, stopping at the maximum instead of wrapping.
void saturating_add(std::uint64_t& total, std::uint64_t amount);
// `total -= amount`, stopping at zero.
void saturating_sub(std::uint64_t& total, std::uint64_t amount);

// The diff's failure. `message()` is the display text.
class DiffError {
 public:
  // LocalRoot: the pair has synced before but its local folder cannot be
  // read (unmounted, renamed away, a symbolic link); planning refuses rather
  // than read that as every synced file deleted. RemoteRoot: the same for
  // the pair's remote folder.
  enum class Kind { Rclone, Io, Hash, Database, LocalRoot, RemoteRoot };

  static DiffError rclone(std::string text) { return {Kind::Rclone, std::move(text), {}}; }
  static DiffError io(std::error_code code) { return {Kind::Io, code.message(), code}; }
  static DiffError hash(std::string text) { return {Kind::Hash, std::move(text), {}}; }
  static DiffError database(std::string text) { return {Kind::Database, std::move(text), {}}; }
  static DiffError local_root(std::string text) { return {Kind::LocalRoot, std::move(text), {}}; }
  static DiffError remote_root(std::string text) { return {Kind::RemoteRoot, std::move(text), {}}; }

  Kind kind() const { return kind_; }
  // The carried text: the rclone or store error text, the system error text,
  // or the hasher's display text.
  const std::string& detail() const { return detail_; }
  // The system error of an Io failure; empty for the other kinds.
  std::error_code code() const { return code_; }
  // "rclone error: {}", "IO error: {}", "Hash error: {}", "Database error: {}";
  // a LocalRoot or RemoteRoot error shows its text as it is.
  std::string message() const;

 private:
  DiffError(Kind kind, std::string detail, std::error_code code)
      : kind_(kind), detail_(std::move(detail)), code_(code) {}
  Kind kind_;
  std::string detail_;
  std::error_code code_;
};

// What the per-path decisions and rename detection read of one remote file:
// the fields of an rclone listing item that they need. The diff fills one per
// file of the remote listing (folders are left out of the remote map).
struct RemoteFile {
  std::int64_t size = 0;                      // as listed; may be negative (unknown size)
  std::string mod_time;                       // as rclone writes it
  std::map<std::string, std::string> hashes;  // hash type name to digest, as listed
};

// Maps of one diff, all keyed by the relative path as exact, case-sensitive text.
using BaselineMap = std::unordered_map<std::string, db::FileMetadata>;
using RemoteMap = std::unordered_map<std::string, RemoteFile>;
using LocalHashMap = std::unordered_map<std::string, std::string>;              // path to bare BLAKE3 hex
using TypedHashMap = std::unordered_map<std::string, std::string>;              // path to "type:digest"
using ResolutionMap = std::unordered_map<std::string, db::ConflictResolution>;  // a user's choice per path

// True when the texts are identical, or both parse as RFC 3339 date-times
// whose whole UTC seconds (fractions dropped first) differ by less than 3.
bool mod_times_equal(std::string_view a, std::string_view b);
// True when the texts are identical or parse as the same instant: what tells
// that a file is the one seen before, where the window above would take a
// file made a second later for it.
bool mod_times_identical(std::string_view a, std::string_view b);

// `base` and `relative` joined with exactly one "/": leading slashes of the
// relative path and trailing slashes of the base are dropped; an empty base
// gives the trimmed relative path, an empty relative path the trimmed base.
std::string join_remote_relative(std::string_view base, std::string_view relative);

// Whether a path cannot be synced under one name: rclone lists control
// characters (0x01-0x1F) and DEL as the symbols U+2401-U+241F and U+2421, marks
// those symbols and its quote U+201B with that quote when a name holds them
// literally, and hands over bytes that are not UTF-8 as U+FFFD. A disk name
// with any of these would then be one name on the local side and another on
// the remote, and a plan could upload the one while downloading the other
// over the same file. Such paths are left out of a plan on both sides.
bool is_unsyncable_name(std::string_view path);

// "type:value", both ASCII-lower-cased; nothing is trimmed.
std::string format_typed_hash(std::string_view hash_type, std::string_view value);

// The first entry of the item's hashes whose name equals `hash_type` ignoring
// ASCII case, as a typed hash; none when there is no such entry.
std::optional<std::string> remote_hash_of_type(const RemoteFile& item, std::string_view hash_type);

// The baseline's stored `remote_hash` as a typed hash of `hash_type`: none when
// there is none, it has no ":", its type differs (ignoring ASCII case) or its
// digest is empty or white space only.
std::optional<std::string> stored_remote_hash_of_type(const db::FileMetadata& row, std::string_view hash_type);

}  // namespace tolvaren::sync_engine
