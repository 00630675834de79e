/*
 * Moves local files into a dated trash or a per-pair version history, lists the trash and moves
 * files back out. Both ways in follow one path: the free space is checked, the destination folder
 * is made, and a move that never replaces is tried under further names while the name is taken. A
 * restore takes two calls when its paths come from outside: `check_restore_request` judges them
 * and changes nothing, then `restore_from_trash` moves the file without repeating the folder
 * checks. No state is kept between calls; the order of versions is read back from their file
 * names.
 */
#include "safety/trash.h"

#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <optional>

#include "common/utf8.h"
#include "common/uuid.h"
#include "platform/free_space.h"
#include "safety/local_files.h"

namespace tolvaren::safety {
namespace fs = std::filesystem;

namespace {

constexpr int kUniqueNameAttempts = 16;

TrashError io_error(const std::error_code& code) { return TrashError::io(code.message()); }

// Formats the current time with `strftime`. The trash folder uses local time, so it carries the
// user's own day; version stamps use UTC, so they do not repeat an hour when daylight saving ends.
std::string format_now(const char* format, bool utc) {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm parts{};
  if (utc) {
    gmtime_r(&now, &parts);
  } else {
    localtime_r(&now, &parts);
  }
  // `strftime` answers 0 when the text does not fit, which would give an empty string; a longer
  // format needs a larger buffer.
  char buffer[32];
  const std::size_t length = std::strftime(buffer, sizeof buffer, format, &parts);
  return std::string(buffer, length);
}

// Runs before any folder is made, so a refusal leaves the disk as it was. A file whose size cannot
// be read, a missing one included, ends here as an Io error.
TrashResult<void> check_free_space(const fs::path& trash_root, const platform::FreeSpaceProbe& free_space,
                                   const fs::path& file) {
  std::error_code code;
  const std::uintmax_t size = fs::file_size(file, code);
  if (code) return fail(io_error(code));
  // Before the first use the trash root does not exist yet, so its parent is asked about instead.
  const fs::path volume_probe =
      fs::exists(trash_root, code) || !trash_root.has_parent_path() ? trash_root : trash_root.parent_path();
  // A file of 1,000,000 bytes needs 525,288,000 bytes free.
  const std::uint64_t needed = static_cast<std::uint64_t>(size) + kSpaceMargin;
  // When the probe has no answer the move goes ahead: only a known shortage refuses it.
  if (auto available = free_space(volume_probe); available && *available < needed) {
    return fail(TrashError::insufficient_space(needed, *available));
  }
  return {};
}

// The file name with the first 8 hex digits of a fresh UUID after its stem.
std::string unique_trash_name(const fs::path& name) {
  const std::string tag = new_uuid_v4().substr(0, 8);
  // The tag goes before the last extension, so the file keeps its type: "report.txt" becomes
  // "report-1a2b3c4d.txt", and ".profile", which has no extension, becomes ".profile-1a2b3c4d".
  std::string out = name.stem().string() + "-" + tag;
  if (name.has_extension()) out += name.extension().string();
  return out;
}

// A version file of `name`: "<name>.<14 digits>" or "<name>.<14 digits>-<n>".
// The key orders versions oldest first.
std::optional<std::pair<std::string, std::uint64_t>> version_key(const std::string& entry, const std::string& name) {
  const std::string prefix = name + ".";
  // The 14 digits are the width of the stamp `version_file` writes. Matching the name together
  // with its dot keeps other files of the folder out: for "a", the rest of "a.txt.<stamp>" starts
  // with "txt", which fails the digit test below.
  if (entry.size() < prefix.size() + 14 || entry.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  const std::string rest = entry.substr(prefix.size());
  const std::string stamp = rest.substr(0, 14);
  if (!std::all_of(stamp.begin(), stamp.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  if (rest.size() == 14) return std::pair{stamp, std::uint64_t{0}};
  // One to nine digits may follow the dash, so `n` stays below 1,000,000,000 and cannot overflow.
  if (rest[14] != '-' || rest.size() == 15 || rest.size() > 15 + 9) return std::nullopt;
  std::uint64_t n = 0;
  for (std::size_t i = 15; i < rest.size(); ++i) {
    if (rest[i] < '0' || rest[i] > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(rest[i] - '0');
  }
  // The suffix is compared as a number, so "-10" sorts after "-9"; as text it would come before
  // it. A version without a suffix has 0 and comes first within its second.
  return std::pair{stamp, n};
}

// Keeps the newest `max_versions` versions of one file. The new version is already in place when
// this runs, so it counts towards the limit, and a folder that cannot be opened just leaves the
// old ones where they are.
void prune_versions(const fs::path& folder, const std::string& name, std::uint32_t max_versions) {
  std::error_code code;
  fs::directory_iterator it(folder, code);
  if (code) return;
  std::vector<std::pair<std::pair<std::string, std::uint64_t>, fs::path>> versions;
  for (const auto& entry : it) {
    std::error_code status_code;
    if (!entry.is_regular_file(status_code) || entry.is_symlink(status_code)) continue;
    if (auto key = version_key(entry.path().filename().string(), name)) versions.emplace_back(*key, entry.path());
  }
  std::sort(versions.begin(), versions.end());
  // With 5 versions and a limit of 3 this removes indexes 0 and 1, the oldest. The sum on the left
  // avoids a subtraction that would wrap around when there are fewer versions than the limit.
  for (std::size_t i = 0; i + max_versions < versions.size(); ++i) {
    std::error_code ignored;
    fs::remove(versions[i].second, ignored);
  }
}

}  // namespace

std::string TrashError::message() const {
  switch (kind_) {
    case Kind::Io:
      return "IO error: " + text_;
    case Kind::NotFound:
      return "Trash path not found: " + text_;
    case Kind::InsufficientSpace:
      return fmt::format("Insufficient storage space for trash (needed: {}, available: {})", needed_, available_);
  }
  return text_;
}

OrderedJson TrashItem::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["original_path"] = original_path;
  out["trash_path"] = trash_path;
  out["trashed_at"] = trashed_at;
  out["size"] = size;
  return out;
}

TrashResult<fs::path> move_to_trash(const fs::path& trash_root, const platform::FreeSpaceProbe& free_space,
                                    const fs::path& file) {
  if (auto space = check_free_space(trash_root, free_space, file); !space) return fail(space.error());
  const std::string date = format_now("%Y-%m-%d", false);
  const fs::path name = file.filename();
  if (name.empty()) return fail(TrashError::not_found(file.string()));
  const fs::path folder = trash_root / date;
  std::error_code code;
  fs::create_directories(folder, code);
  if (code) return fail(io_error(code));

  fs::path destination = folder / name;
  // The first pass tries the file's own name, the later ones a freshly tagged name. Trying the
  // move itself, rather than looking for a free name first, leaves no gap in which another process
  // could take it.
  for (int attempt = 0; attempt < kUniqueNameAttempts; ++attempt) {
    code = move_file_no_replace(file, destination);
    if (!code) return destination;
    if (code != std::errc::file_exists) return fail(io_error(code));
    destination = folder / unique_trash_name(name);
  }
  return fail(io_error(code));
}

TrashResult<fs::path> version_file(const fs::path& trash_root, const platform::FreeSpaceProbe& free_space,
                                   const fs::path& file, const std::string& pair_id, const std::string& relative_path,
                                   std::uint32_t max_versions) {
  if (auto space = check_free_space(trash_root, free_space, file); !space) return fail(space.error());
  const fs::path relative(relative_path);
  fs::path folder = trash_root / kVersionsFolder / pair_id;
  // The parent folders are kept so that "a/x.txt" and "b/x.txt" have separate histories; pruning
  // looks at one folder and one name and would otherwise mix them.
  if (relative.has_parent_path()) folder /= relative.parent_path();
  std::error_code code;
  fs::create_directories(folder, code);
  if (code) return fail(io_error(code));
  const std::string name = relative.filename().string();
  if (name.empty()) return fail(TrashError::not_found(relative_path));

  const std::string stamp = format_now("%Y%m%d%H%M%S", true);
  fs::path destination = folder / (name + "." + stamp);
  // Two versions within one second: the later one gets "-1", "-2", ... so the
  // earlier is kept.
  for (int n = 1;; ++n) {
    code = move_file_no_replace(file, destination);
    if (!code) break;
    // The pass with `n` = 1 tries the plain stamp and each later one the suffix `n` - 1, so the
    // last name tried ends in "-999", well within what `version_key` can read back.
    if (code != std::errc::file_exists || n > 999) return fail(io_error(code));
    destination = folder / fmt::format("{}.{}-{}", name, stamp, n);
  }
  // Old versions go only after the new one is stored, so a failed move costs no history. A limit
  // of 0 keeps them all.
  if (max_versions > 0) prune_versions(folder, name, max_versions);
  return destination;
}

TrashResult<std::vector<TrashItem>> list_trash(const fs::path& trash_root) {
  std::vector<TrashItem> items;
  std::error_code code;
  if (!fs::exists(trash_root, code)) return items;
  fs::directory_iterator dates(trash_root, code);
  if (code) return fail(io_error(code));
  for (const auto& date : dates) {
    std::error_code status_code;
    // Links are skipped so that the listing does not wander out of the trash. The versions folder
    // is visited like a date folder, but its files lie deeper, below a pair's folder, and so are
    // not listed.
    if (date.is_symlink(status_code) || !date.is_directory(status_code)) continue;
    fs::directory_iterator files(date.path(), code);
    if (code) return fail(io_error(code));
    for (const auto& file : files) {
      if (file.is_symlink(status_code) || !file.is_regular_file(status_code)) continue;
      // A size that cannot be read is listed as 0 instead of failing the whole listing.
      const std::uintmax_t size = file.file_size(status_code);
      items.push_back(TrashItem{"", lossy_utf8(file.path().string()), lossy_utf8(date.path().filename().string()),
                                status_code ? 0 : static_cast<std::uint64_t>(size)});
    }
  }
  return items;
}

TrashResult<void> restore_from_trash(const fs::path& trash_path, const fs::path& former_path) {
  std::error_code code;
  // The link itself is looked at, not what it points to, so a dangling link still counts as
  // present.
  if (!fs::exists(fs::symlink_status(trash_path, code))) return fail(TrashError::not_found(trash_path.string()));
  if (former_path.has_parent_path()) {
    fs::create_directories(former_path.parent_path(), code);
    if (code) return fail(io_error(code));
  }
  code = move_file_no_replace(trash_path, former_path);
  if (code == std::errc::file_exists) {
    return fail(TrashError::io(fmt::format("{} already exists", former_path.string())));
  }
  if (code) return fail(io_error(code));
  return {};
}

namespace {

bool has_dot_part(const fs::path& path) {
  return std::any_of(path.begin(), path.end(), [](const fs::path& part) { return part == "." || part == ".."; });
}

// Compares path parts, not text. For the folder "/data/a", "/data/a/b/c.txt" gives "b/c.txt" and
// goes on to `path_inside_root`, while "/data/ab/c.txt" gives "../ab/c.txt" and is skipped,
// although it begins with the same letters.
bool inside_some_folder(const std::vector<fs::path>& folders, const fs::path& path) {
  if (!path.is_absolute() || has_dot_part(path)) return false;
  for (const fs::path& folder : folders) {
    const fs::path root = folder.lexically_normal();
    if (!root.is_absolute()) continue;
    // A single-file pair's path is its one file: restoring that file is
    // restoring into the folder that holds it.
    if (path == root && path_inside_root(root.parent_path(), root.filename().string())) return true;
    const fs::path relative = path.lexically_relative(root);
    if (relative.empty() || relative == "." || *relative.begin() == "..") continue;
    if (path_inside_root(root, relative.generic_string())) return true;
  }
  return false;
}

}  // namespace

Result<void, std::string> check_restore_request(const fs::path& trash_root, const std::vector<fs::path>& sync_folders,
                                                const fs::path& trash_path, const fs::path& former_path) {
  std::error_code code;
  const auto trash_status = fs::symlink_status(trash_path, code);
  if (fs::exists(trash_status)) {
    if (!stored_path_inside_trash(trash_root, trash_path.string())) {
      return fail(fmt::format("Refusing a path outside the trash: {}", trash_path.string()));
    }
    // The status was taken without following links, so a link to a regular file does not pass as
    // one.
    if (!fs::is_regular_file(trash_status)) {
      return fail(fmt::format("Not a file in the trash: {}", trash_path.string()));
    }
  } else if (!trash_path.is_absolute() || has_dot_part(trash_path)) {
    return fail(fmt::format("Refusing a path outside the trash: {}", trash_path.string()));
  }
  if (!inside_some_folder(sync_folders, former_path)) {
    return fail(fmt::format("Refusing to restore outside every sync folder: {}", former_path.string()));
  }
  // The move itself never replaces either; this only spares the user the
  // folders it would make first.
  if (fs::exists(fs::symlink_status(former_path, code))) {
    return fail(fmt::format("A file already exists at {}; nothing was restored", former_path.string()));
  }
  return {};
}

}  // namespace tolvaren::safety
