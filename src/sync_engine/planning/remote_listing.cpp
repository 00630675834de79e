#include "sync_engine/planning/remote_listing.h"

#include "sync_engine/core/text_internal.h"
#include "telemetry/logger.h"

namespace tolvaren::sync_engine {
namespace {

bool starts_with_folder(std::string_view path, std::string_view folder) {
  return path.size() > folder.size() && path.substr(0, folder.size()) == folder && path[folder.size()] == '/';
}

// `base` without trailing slashes, "/", and `child`; `child` alone for an empty base.
std::string listing_path(std::string_view base, std::string_view child) {
  if (base.empty()) return std::string(child);
  std::string out(detail::trim_trailing(base, '/'));
  out += '/';
  out += child;
  return out;
}

// What every listing of the diff asks for. The diff never reads an item's
// mime type, and leaving it out spares rclone a lookup per file.
sidecar::ListRequest diff_listing(bool recurse, const RemoteListingOptions& listing) {
  return sidecar::ListRequest{.recurse = recurse, .hash_type = listing.hash_type, .mime_types = false};
}

// A name left out as unsyncable is counted once, at the outermost such name:
// what lies below it is left out with it.
void skip_unsyncable(std::string_view path, SkippedPaths& skipped) {
  const auto slash = path.rfind('/');
  if (slash != std::string_view::npos && is_unsyncable_name(path.substr(0, slash))) return;
  skipped.add(path);
}

// The tree below `path` one folder at a time, for when the recursive listing
// fails: a folder below `path` that fails on its own is noted and passed
// over. Items keep the paths rclone gives them, as the recursive listing does.
Result<std::vector<sidecar::ListItem>, DiffError> list_folder_by_folder(
    const sidecar::RcClient& rc, std::string_view fs, const std::string& path, std::string_view remote_path,
    std::string_view stripped_check_path, const RemoteListingOptions& listing, const IgnoreMatcher& matcher,
    std::vector<UnreadableEntry>& unlistable) {
  std::vector<sidecar::ListItem> items;
  std::vector<std::string> folders{path};
  const sidecar::ListRequest one_folder = diff_listing(false, listing);
  while (!folders.empty()) {
    const std::string folder = std::move(folders.back());
    folders.pop_back();
    const std::size_t before = items.size();
    auto listed = rc.list_each(
        fs, folder, one_folder, [&](sidecar::ListItem&& item) { items.push_back(std::move(item)); }, listing.options);
    if (!listed) {
      items.resize(before);
      if (folder == path) return fail(DiffError::rclone(listed.error().message()));
      const std::string relative = remote_item_relative_path(folder, remote_path, stripped_check_path);
      telemetry::warn(kDifferTarget, "Left out remote folder that cannot be listed: {}: {}", relative,
                      listed.error().message());
      unlistable.push_back({relative, listed.error().message()});
      continue;
    }
    for (std::size_t i = before; i < items.size(); ++i) {
      if (!items[i].is_dir) continue;
      const std::string relative = remote_item_relative_path(items[i].path, remote_path, stripped_check_path);
      if (!is_ignored(matcher, relative) && !is_unsyncable_name(relative)) folders.push_back(items[i].path);
    }
  }
  return items;
}

// Takes one listed item into the side: its path made relative (unless it is
// already), the ignored ones counted and the unsyncable ones noted instead.
class SideBuilder {
 public:
  SideBuilder(RemoteSide& side, const RemoteItemSink& sink, std::string_view remote_path,
              std::string_view stripped_check_path, const IgnoreMatcher& matcher)
      : side_(side),
        sink_(sink),
        remote_path_(remote_path),
        stripped_check_path_(stripped_check_path),
        matcher_(matcher) {}

  // Forgets what a failed listing handed over.
  void restart() {
    side_ = RemoteSide{};
    sink_.restart();
  }

  void take(sidecar::ListItem&& item, bool relative_already) {
    if (!relative_already) item.path = remote_item_relative_path(item.path, remote_path_, stripped_check_path_);
    if (is_ignored(matcher_, item.path)) {
      saturating_add(item.is_dir ? side_.ignored_folders : side_.ignored_files, 1);
      return;
    }
    if (is_unsyncable_name(item.path)) {
      skip_unsyncable(item.path, side_.unsyncable);
      return;
    }
    sink_.take(std::move(item));
  }

 private:
  RemoteSide& side_;
  const RemoteItemSink& sink_;
  std::string_view remote_path_;
  std::string_view stripped_check_path_;
  const IgnoreMatcher& matcher_;
};

// The pair's whole folder through `rclone lsjson`, each item taken as it is
// printed; false when this road gave no listing to trust, after which the
// caller lists the usual way (with what this road took forgotten).
bool list_streamed(const sidecar::RcClient& rc, std::string_view fs, std::string_view remote_path,
                   const RemoteListingOptions& listing, SideBuilder& builder) {
  // A leading "/" reaches the usual road's listing differently from a path
  // given to the command, so only that road lists such a folder.
  const std::string_view folder = detail::trim_trailing(remote_path, '/');
  if (folder.starts_with('/')) return false;
  std::size_t count = 0;
  std::optional<sidecar::ListItem> first;  // an item only while it is the only one
  auto listed = rc.lsjson_each(
      fs, folder, diff_listing(true, listing),
      [&](sidecar::ListItem&& item) {
        if (++count == 1) {
          first = item;
        } else {
          first.reset();
        }
        // Paths come relative to the pair's folder already: made relative
        // again, "Sync/Sync/a.txt" would lose its first "Sync".
        builder.take(std::move(item), true);
      },
      listing.options);
  if (!listed) {
    telemetry::info(kDifferTarget, "Streamed listing of {}{} gave no listing ({}); listing it through the server", fs,
                    folder, listed.error().message());
    return false;
  }
  // rclone lists a file named as a folder as that one file: the command
  // cannot tell the pair's folder holding one namesake file from the folder
  // being a file, which the usual road refuses.
  const auto slash = folder.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? folder : folder.substr(slash + 1);
  if (first && !first->is_dir && !name.empty() && first->path == name) return false;
  return true;
}

}  // namespace

bool is_missing_folder_error(std::string_view text) {
  const std::string lower = detail::ascii_lower(text);
  // rclone's local file system answers a listing of a file with "not a
  // directory" (status 500), where other backends say "directory not found":
  // both mean the check path is no folder to list.
  return lower.find("directory not found") != std::string::npos || lower.find("404") != std::string::npos ||
         lower.find("found file when looking for folder") != std::string::npos ||
         lower.find("not a directory") != std::string::npos;
}

std::string remote_item_relative_path(std::string_view item_path, std::string_view remote_path,
                                      std::string_view stripped_check_path) {
  std::string_view p = detail::trim_leading(item_path, '/');
  const std::string_view r = detail::trim_both(remote_path, '/');
  if (!r.empty()) {
    if (p == r) {
      p = {};
    } else if (starts_with_folder(p, r)) {
      p = detail::trim_leading(p.substr(r.size()), '/');
    }
  }
  const std::string_view c = detail::trim_both(stripped_check_path, '/');
  if (!p.empty() && !c.empty() && p != c && !starts_with_folder(p, c)) {
    return std::string(c) + "/" + std::string(p);
  }
  return std::string(p);
}

std::vector<sidecar::ListItem> filter_items_to_check_path(std::vector<sidecar::ListItem> items,
                                                          std::string_view check_path, std::string_view sync_root) {
  const std::string_view root = detail::trim_both(sync_root, '/');
  const std::string_view wanted = detail::trim_trailing(check_path, '/');
  telemetry::debug(kDifferTarget, "Filtering items. check_path='{}', sync_root='{}'", check_path, root);
  std::vector<sidecar::ListItem> kept;
  for (sidecar::ListItem& item : items) {
    const std::string_view p = detail::trim_leading(item.path, '/');
    telemetry::debug(kDifferTarget, "Checking item: '{}'", p);
    std::string_view relative;
    if (root.empty()) {
      relative = p;
    } else if (p == root) {
      relative = {};
    } else if (starts_with_folder(p, root)) {
      relative = p.substr(root.size() + 1);
    } else if (p == check_path) {
      relative = p;
    } else if (p.size() > check_path.size() && p.ends_with(check_path) && p[p.size() - check_path.size() - 1] == '/') {
      relative = check_path;
    } else {
      relative = p;
    }
    telemetry::debug(kDifferTarget, "  -> relative_path: '{}', looking for: '{}'", relative, check_path);
    if (relative == check_path || starts_with_folder(relative, wanted)) {
      item.path = std::string(relative);
      kept.push_back(std::move(item));
    }
  }
  return kept;
}

Result<std::vector<sidecar::ListItem>, DiffError> list_remote_folder_items(std::string_view stripped_check_path,
                                                                           std::string_view remote_path,
                                                                           const sidecar::RcClient& rc,
                                                                           std::string_view fs,
                                                                           const RemoteListingOptions& listing) {
  const std::string_view c = detail::trim_both(stripped_check_path, '/');
  const auto slash = c.rfind('/');
  std::string path(remote_path);
  if (slash != std::string_view::npos && slash > 0) path = listing_path(remote_path, c.substr(0, slash));
  std::vector<sidecar::ListItem> items;
  auto listed = rc.list_each(
      fs, path, diff_listing(true, listing), [&](sidecar::ListItem&& item) { items.push_back(std::move(item)); },
      listing.options);
  if (!listed) {
    const std::string text = listed.error().message();
    if (is_missing_folder_error(text)) return std::vector<sidecar::ListItem>{};
    return fail(DiffError::rclone(text));
  }
  return filter_items_to_check_path(std::move(items), stripped_check_path, remote_path);
}

Result<RemoteSide, DiffError> list_remote_side(const sidecar::RcClient& rc, std::string_view fs,
                                               std::string_view remote_path, std::string_view stripped_check_path,
                                               const RemoteListingOptions& listing, const IgnoreMatcher& matcher) {
  std::vector<sidecar::ListItem> items;
  auto side = list_remote_side(
      rc, fs, remote_path, stripped_check_path, listing, matcher,
      RemoteItemSink{[&](sidecar::ListItem&& item) { items.push_back(std::move(item)); }, [&] { items.clear(); }});
  if (side) side->items = std::move(items);
  return side;
}

Result<RemoteSide, DiffError> list_remote_side(const sidecar::RcClient& rc, std::string_view fs,
                                               std::string_view remote_path, std::string_view stripped_check_path,
                                               const RemoteListingOptions& listing, const IgnoreMatcher& matcher,
                                               const RemoteItemSink& sink) {
  const bool scoped = !stripped_check_path.empty();
  const std::string path = scoped ? listing_path(remote_path, stripped_check_path) : std::string(remote_path);

  // The usual road: the recursive listing, each item taken as it arrives, so
  // that the listing is never held whole.
  RemoteSide side;
  SideBuilder builder(side, sink, remote_path, stripped_check_path, matcher);
  if (listing.streamed && !scoped) {
    if (list_streamed(rc, fs, remote_path, listing, builder)) return side;
    builder.restart();
  }
  bool any_item = false;
  auto listed = rc.list_each(
      fs, path, diff_listing(true, listing),
      [&](sidecar::ListItem&& item) {
        any_item = true;
        builder.take(std::move(item), false);
      },
      listing.options);
  if (listed && (any_item || !scoped)) return side;
  builder.restart();  // what a failed listing handed over is no listing

  if (!listed && is_missing_folder_error(listed.error().message()) && !scoped) {
    return fail(DiffError::rclone(listed.error().message()));
  }
  if (!listed && !is_missing_folder_error(listed.error().message())) {
    auto walked =
        list_folder_by_folder(rc, fs, path, remote_path, stripped_check_path, listing, matcher, side.unlistable);
    if (!walked) return fail(std::move(walked.error()));
    for (sidecar::ListItem& item : *walked) builder.take(std::move(item), false);
    return side;
  }
  // The fallback's items come back relative already; running them through the
  // relative-path rule again would strip a sub-folder named like the pair's
  // folder ("Work/Work/a.txt").
  auto fallback = list_remote_folder_items(stripped_check_path, remote_path, rc, fs, listing);
  if (!fallback) return fail(std::move(fallback.error()));
  for (sidecar::ListItem& item : *fallback) builder.take(std::move(item), true);
  return side;
}

}  // namespace tolvaren::sync_engine
