#pragma once
// The local side of a diff: every regular file below the scan root with its
// path relative to the pair's local root, its modification time and size, the
// entries the ignore rules keep out (counted), and, in hash mode, the BLAKE3
// digest of every listed file.
//
// Linux rules of the walk:
//   - symbolic links are judged without following them and are neither listed
//     nor counted; the scan root itself being a link gives an empty side with
//     the warning "Ignored symlink target: {}";
//   - relative paths use "/" as the only separator; backslashes are ordinary
//     characters of a name and stay as they are;
//   - an entry whose name is not valid UTF-8 is skipped with a warning naming
//     it (with U+FFFD for the bad bytes), so no path reaches later steps that
//     they could not open again; a folder skipped so is not entered; the same
//     for a name that rclone would show in another form (`is_unsyncable_name`);
//   - an entry below the scan root that cannot be read (a folder that cannot
//     be opened or listed, a file whose metadata or, when hashing, content
//     cannot be read) is left out and reported in `unreadable`; an entry that
//     vanishes while the walk runs is simply not there;
//   - only folders and regular files take part; sockets, pipes and devices are
//     skipped.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/result.h"
#include "platform_base/file_system.h"
#include "sync_engine/core/diff_maps.h"
#include "sync_engine/core/differ.h"
#include "sync_engine/planning/ignore_rules.h"

namespace tolvaren::sync_engine {

// A local file's modification time as the walk lists it: UTC RFC 3339
// text, to the nanosecond. Every check of a local file against what the walk
// saw uses this form.
std::string local_mod_time(const platform::FileStatus& status);

// One listed local file.
struct LocalFileEntry {
  std::string relative_path;  // relative to the local root, "/" separated
  std::string mod_time;       // UTC RFC 3339, "+00:00", fraction of 0, 3, 6 or 9 digits
  std::uint64_t size = 0;

  bool operator==(const LocalFileEntry&) const = default;
};

using LocalMap = std::unordered_map<std::string, LocalFileEntry>;

// What the scan root turned out to be. A caller that must not read an empty
// side as "everything was deleted" looks at this: Missing and Link both give
// an empty list without an error.
enum class ScanRoot { Directory, File, Missing, Link };

struct WalkResult {
  std::vector<LocalFileEntry> entries;  // depth first, in directory order
  std::uint64_t ignored_files = 0;      // saturating
  std::uint64_t ignored_folders = 0;    // saturating; an ignored folder counts once
  ScanRoot scan_root = ScanRoot::Missing;
  SkippedPaths not_utf8;    // lossy UTF-8 forms
  SkippedPaths unsyncable;  // see `is_unsyncable_name`
  std::vector<UnreadableEntry> unreadable;
};

// The walk result with the local hash map (empty when hashing was off).
struct LocalSide {
  WalkResult walk;
  LocalHashMap hashes;
};

// Walks `scan_root` (the local root or a folder or file below it). A scan root
// whose metadata cannot be read (missing, access denied) gives an empty result
// and no error; one that is a symbolic link gives an empty result and the
// warning. A scan root folder that cannot be opened or listed ends the walk
// with DiffError Io naming it; entries below it that cannot be read are left
// out (see above). A large tree is looked at on the data-parallel pool.
// Blocking; logs only what it leaves out.
Result<WalkResult, DiffError> scan_local_tree(const std::filesystem::path& local_root,
                                              const std::filesystem::path& scan_root, const IgnoreMatcher& matcher);

// Where a walk hands its entries instead of collecting them, for a caller
// that keeps them its own way. Entries below a folder that failed part-way
// may already have been handed over; that folder is in `unreadable`, so the
// caller must leave out everything at or below it. Called one entry at a
// time in walk order, but on a thread of the data-parallel pool when the
// tree is large: it must not need the calling thread.
using LocalEntrySink = std::function<void(LocalFileEntry&&)>;

// The same walk with every entry handed to `on_entry` as it is found; the
// answer's `entries` stay empty.
Result<WalkResult, DiffError> scan_local_tree(const std::filesystem::path& local_root,
                                              const std::filesystem::path& scan_root, const IgnoreMatcher& matcher,
                                              const LocalEntrySink& on_entry);

// Forms the relative path of a local path as for `LocalFileEntry` (a path not
// under the local root keeps its full form) and asks `is_ignored`.
bool is_local_path_ignored(const std::filesystem::path& local_root, const std::filesystem::path& path,
                           const IgnoreMatcher& matcher);

// The relative-path text of a local path: `local_relative_path`, or the whole
// path when it does not lie under the root.
std::string local_entry_path(const std::filesystem::path& local_root, const std::filesystem::path& path);

// Fills `side.hashes` with the BLAKE3 digest of every file of `side.walk`, on
// the data-parallel pool. A file that cannot be hashed leaves the entry list:
// one that has vanished since the walk silently, any other into
// `walk.unreadable`. Fails only when the pool cannot run. Blocking.
Result<void, DiffError> hash_listed_files(const std::filesystem::path& local_root, LocalSide& side);

// The same for a caller that keeps the digests its own way: `on_digest` gets
// each hashed entry with its digest, on the calling thread.
Result<void, DiffError> hash_listed_files(
    const std::filesystem::path& local_root, WalkResult& walk,
    const std::function<void(const LocalFileEntry&, const Blake3Digest&)>& on_digest);

// The hashing of both: the files at `relative_paths` (below `local_root`) in
// rounds on the data-parallel pool. `on_digest(i, digest)` gets each digest;
// a file that cannot be hashed goes to `on_left_out(i)`, and, unless it has
// vanished since the walk, into `walk.unreadable` with a warning. Both are
// called on the calling thread. Fails only when the pool cannot run.
Result<void, DiffError> hash_relative_paths(const std::filesystem::path& local_root,
                                            const std::vector<std::string_view>& relative_paths, WalkResult& walk,
                                            const std::function<void(std::size_t, const Blake3Digest&)>& on_digest,
                                            const std::function<void(std::size_t)>& on_left_out);

// The body of the diff's blocking task: the walk, then, when `hashing` is on,
// the digest of every listed file on the data-parallel pool. A walk failure is
// returned unchanged; a file that cannot be hashed leaves the entry list
// (vanished files silently, others into `unreadable`). With hashing off no file is opened. Owns nothing
// beyond its arguments; the matcher is only read. Blocking.
Result<LocalSide, DiffError> walk_and_hash_task(const std::filesystem::path& local_root,
                                                const std::filesystem::path& scan_root, const IgnoreMatcher& matcher,
                                                bool hashing);

}  // namespace tolvaren::sync_engine
