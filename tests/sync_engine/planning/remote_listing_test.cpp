/*
 * Pins down three helpers that interpret what a remote listing returns: which error texts mean a
 * missing folder, how an item path becomes relative to the sync root, and which items survive a
 * scoped check. The filter is expected to rewrite paths as well as select items, since its results
 * carry the relative form.
 */
#include "sync_engine/planning/remote_listing.h"

#include <gtest/gtest.h>

namespace tolvaren::sync_engine {
namespace {

TEST(RemoteListing, MissingFolderErrors) {
  // Text decides, not status: an HTTP 500 counts when it says "Directory Not Found" in any case,
  // but not with "permission denied".
  const std::pair<const char*, bool> cases[] = {
      {"API error: HTTP 404 Not Found: error in ListJSON: directory not found", true},
      {"API error: HTTP 500: Directory Not Found", true},
      {"anything with 404 inside", true},
      {"found file when looking for folder", true},
      {"readdirent /x/a.txt: not a directory", true},
      {"API error: HTTP 500: permission denied", false},
      {"", false},
  };
  for (const auto& [text, missing] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(is_missing_folder_error(text), missing);
  }
}

TEST(RemoteListing, RelativePaths) {
  struct Case {
    const char* item;
    const char* remote_path;
    const char* check;
    const char* expected;
  } cases[] = {
      {"Backup/docs/a.txt", "Backup", "", "docs/a.txt"},
      {"/Backup/docs/a.txt", "/Backup/", "", "docs/a.txt"},
      {"Backup", "Backup", "", ""},
      {"a.txt", "docs", "docs", "docs/a.txt"},
      {"docs/a.txt", "", "docs", "docs/a.txt"},
      {"Backup/docs/a.txt", "Backup", "docs/", "docs/a.txt"},
      {"Backup2/a.txt", "Backup", "", "Backup2/a.txt"},
      {"top.txt", "", "", "top.txt"},
  };
  // The root is stripped by whole segment, so "Backup2/a.txt" stays intact under "Backup". The
  // check path is added to "a.txt" but not a second time to "docs/a.txt".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item);
    EXPECT_EQ(remote_item_relative_path(c.item, c.remote_path, c.check), c.expected);
  }
}

TEST(RemoteListing, FilterKeepsTheCheckPathAndBelow) {
  auto item = [](const char* path) {
    sidecar::ListItem i;
    i.path = path;
    return i;
  };
  std::vector<sidecar::ListItem> items = {item("Backup/docs/a.txt"), item("Backup/docs/a.txt.bak"),
                                          item("Backup/docs/a.txt/inner"), item("Backup/other.txt"), item("Backup")};
  const auto kept = filter_items_to_check_path(items, "docs/a.txt", "/Backup/");
  // "docs/a.txt.bak" shares the text prefix but not the segment, so it drops out.
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].path, "docs/a.txt");
  EXPECT_EQ(kept[1].path, "docs/a.txt/inner");
  EXPECT_EQ(filter_items_to_check_path({item("a.txt"), item("b.txt")}, "a.txt", "").size(), 1u);
}

}  // namespace
}  // namespace tolvaren::sync_engine
