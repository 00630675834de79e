/*
 * Judges the folders and option texts of a sync pair and answers with nothing or with one text
 * that says what is wrong. The checks for a new pair and for an update chain the single checks
 * with `and_then`, so the first refusal ends the chain and later fields stay unjudged. Option
 * texts are compared with the words of their `ChoiceTable` plus the short lists kept here. No
 * state is kept between calls, and the verdict on a local folder holds for the file system as it
 * was at that moment.
 */
#include "commands/sync_pair_checks.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <system_error>
#include <vector>

namespace tolvaren::commands {
namespace {

namespace fs = std::filesystem;

// The texts our own front-ends store that the engine reads through a table's
// fallback: the page's one-way mode and the command line's change detection.
// Each means what the fallback means.
constexpr std::array<std::string_view, 1> kOtherSyncModes{"one_way"};
constexpr std::array<std::string_view, 1> kOtherChangeDetections{"mtime"};
// Empty, so the table's own words are the full set here; the list exists to let `check_choice`
// take all three options alike.
constexpr std::array<std::string_view, 0> kOtherConflictResolutions{};

// `Enum` appears in no parameter, so callers must name it, while `N` is deduced. The comparison is
// exact: "One_Way" does not match "one_way".
template <class Enum, std::size_t N>
bool is_known(std::string_view text, const std::array<std::string_view, N>& others) {
  const auto& table = db::ChoiceTable<Enum>::texts;
  return std::any_of(table.begin(), table.end(), [&](const auto& entry) { return entry.text == text; }) ||
         std::find(others.begin(), others.end(), text) != others.end();
}

// Draws on the same two sources as `is_known`, so a refusal lists exactly the words that would
// have been accepted.
template <class Enum, std::size_t N>
std::string known_words(const std::array<std::string_view, N>& others) {
  std::vector<std::string_view> words;
  for (const auto& entry : db::ChoiceTable<Enum>::texts) words.push_back(entry.text);
  words.insert(words.end(), others.begin(), others.end());
  return fmt::format("{}", fmt::join(words, ", "));
}

template <class Enum, std::size_t N>
Result<void, std::string> check_choice(std::string_view what, std::string_view text,
                                       const std::array<std::string_view, N>& others) {
  if (is_known<Enum>(text, others)) return {};
  return fail(fmt::format("Unknown {} '{}': use one of {}", what, text, known_words<Enum>(others)));
}

// `path` is `folder` or lies inside it; both real paths.
bool is_within(const fs::path& path, const fs::path& folder) {
  // Compares whole path components, not characters: for the folder /data/app, /data/app/x uses up
  // the folder's components and counts as inside, while /data/apple stops at "apple" against "app"
  // and does not. Equal paths count as inside too.
  const auto [folder_end, path_at] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return folder_end == folder.end();
}

// The real path of a folder that may not exist yet: the missing rest is
// taken as written.
fs::path real_path_of(const fs::path& folder) {
  std::error_code ec;
  fs::path real = fs::weakly_canonical(folder, ec);
  // On an error the path is only tidied as text with its links unresolved, so the caller still has
  // something to compare with.
  return ec ? folder.lexically_normal() : real;
}

// Judges an update's field when it carries one that differs from the stored text.
template <class Check>
Result<void, std::string> check_if_changed(const std::optional<std::string>& value, const std::string* stored,
                                           Check check) {
  // An unchanged value passes unjudged, so a pair whose folder has since vanished can still take a
  // new mode when the update repeats the old path. With no stored text, a carried value is judged.
  if (!value || (stored && *value == *stored)) return {};
  return check(*value);
}

}  // namespace

Result<void, std::string> check_local_folder(std::string_view local_path, const ReservedFolders& reserved) {
  // System calls end a path at the first NUL, so the folder opened would differ from the text that
  // is stored.
  if (local_path.find('\0') != std::string_view::npos) {
    return fail(std::string("Local folder must not contain a NUL character"));
  }
  const fs::path path(local_path);
  if (!path.is_absolute()) return fail(fmt::format("Local folder must be an absolute path: '{}'", local_path));
  fs::path normal = path.lexically_normal();
  // `lexically_normal` keeps a trailing slash: "/a/b/" has no filename, and its parent path is
  // "/a/b". For "/" the parent is "/" again, so the root passes this step and is refused further
  // down.
  if (normal.has_parent_path() && !normal.has_filename()) normal = normal.parent_path();  // drops a trailing "/"
  if (normal.native() != local_path) {
    return fail(
        fmt::format("Local folder must be written in normal form, '{}' instead of '{}'", normal.native(), local_path));
  }
  std::error_code ec;
  // `canonical` fails for a missing path and resolves links, so a link that leads to the root, the
  // data folder or the trash is judged by its target.
  const fs::path real = fs::canonical(path, ec);
  if (ec || !fs::is_directory(real, ec)) {
    return fail(fmt::format("Local folder does not exist or is not a folder: '{}'", local_path));
  }
  if (real == real.root_path()) return fail(std::string("Local folder must not be the root folder '/'"));
  if (is_within(real, real_path_of(reserved.app_data))) {
    return fail(fmt::format("Local folder must not be the application's data folder or inside it: '{}'", local_path));
  }
  if (is_within(real, real_path_of(reserved.trash))) {
    return fail(fmt::format("Local folder must not be the trash folder or inside it: '{}'", local_path));
  }
  return {};
}

Result<void, std::string> check_remote_path(std::string_view remote_path) {
  // Never echoed: a connection string may carry a password.
  const auto colon = remote_path.find(':');
  if (colon == std::string_view::npos || colon == 0) {
    return fail(std::string("Remote path must start with the remote's name and a colon, as in 'remote:folder'"));
  }
  const std::string_view folder = remote_path.substr(colon + 1);
  // "remote:" ends here, before the loop would take its empty folder for an empty segment.
  if (folder.empty()) return {};
  std::size_t start = 0;
  while (true) {
    // `min` turns "not found" into the end of the text. "docs/a" gives "docs" (0 to 4), then "a"
    // (5 to 6), and stops. "docs/" gives "docs", then an empty segment at 5, which is refused.
    const std::size_t end = std::min(folder.find('/', start), folder.size());
    const std::string_view segment = folder.substr(start, end - start);
    if (segment.empty()) {
      return fail(std::string("Remote path must not have a leading, trailing or doubled '/' in its folder"));
    }
    if (segment == "." || segment == "..") {
      return fail(fmt::format("Remote path must not contain a '{}' segment", segment));
    }
    if (end == folder.size()) return {};
    start = end + 1;
  }
}

Result<void, std::string> check_sync_mode(std::string_view text) {
  return check_choice<db::SyncMode>("sync mode", text, kOtherSyncModes);
}

Result<void, std::string> check_change_detection(std::string_view text) {
  return check_choice<db::ChangeDetection>("change detection", text, kOtherChangeDetections);
}

Result<void, std::string> check_conflict_resolution(std::string_view text) {
  return check_choice<db::ConflictResolution>("conflict resolution", text, kOtherConflictResolutions);
}

Result<void, std::string> check_new_pair(const db::SyncPair& pair, const ReservedFolders& reserved) {
  return check_local_folder(pair.local_path, reserved)
      .and_then([&] { return check_remote_path(pair.remote_path); })
      .and_then([&] { return check_sync_mode(pair.sync_mode.text()); })
      .and_then([&] { return check_change_detection(pair.change_detection.text()); })
      .and_then([&] { return check_conflict_resolution(pair.conflict_resolution.text()); });
}

Result<void, std::string> check_pair_update(const db::SyncPairUpdate& update, const ReservedFolders& reserved,
                                            const db::SyncPair* stored) {
  // Both helpers return pointers into `stored`, or null without one, which makes
  // `check_if_changed` judge each field the update carries.
  const auto before = [&](const std::string db::SyncPair::*field) { return stored ? &(stored->*field) : nullptr; };
  const auto choice = [&](const auto db::SyncPair::*field) { return stored ? &(stored->*field).text() : nullptr; };
  const auto local = [&](const std::string& path) { return check_local_folder(path, reserved); };
  return check_if_changed(update.local_path, before(&db::SyncPair::local_path), local)
      .and_then(
          [&] { return check_if_changed(update.remote_path, before(&db::SyncPair::remote_path), check_remote_path); })
      .and_then([&] { return check_if_changed(update.sync_mode, choice(&db::SyncPair::sync_mode), check_sync_mode); })
      .and_then([&] {
        return check_if_changed(update.change_detection, choice(&db::SyncPair::change_detection),
                                check_change_detection);
      })
      .and_then([&] {
        return check_if_changed(update.conflict_resolution, choice(&db::SyncPair::conflict_resolution),
                                check_conflict_resolution);
      });
}

}  // namespace tolvaren::commands
