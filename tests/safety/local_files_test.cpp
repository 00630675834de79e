/*
 * Tests the check that keeps relative paths inside a root folder, the moves that refuse to
 * overwrite, and the sorting of error codes into "missing" and everything else. Real files and
 * symbolic links in a temporary folder are used, as the answers depend on what is on disk.
 */
#include "safety/local_files.h"

#include <gtest/gtest.h>

#include "test_support/temp_dir.h"

namespace tolvaren::safety {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(PathInsideRoot, RefusesEscapesAndAcceptsOrdinaryPaths) {
  TempDir dir;
  const fs::path root = dir / "pair";
  fs::create_directories(root / "sub");
  write_file(dir / "outside" / "secret.txt", "secret");
  fs::create_directory_symlink(dir / "outside", root / "link-out");
  fs::create_directory_symlink(root / "sub", root / "link-in");
  fs::create_symlink(dir / "outside" / "secret.txt", root / "file-link-out");
  // The target does not exist yet, but writing through the link would create it outside the root.
  fs::create_symlink(dir / "outside" / "not-yet.txt", root / "dangling-out");

  struct Case {
    const char* relative;
    bool allowed;
  };
  // Dots matter only as a whole path component, so "..a.txt" passes while "./a.txt" is refused
  // although it stays inside. Folders that do not exist yet are accepted, and a link is judged by
  // where it leads.
  const Case cases[] = {
      {"a.txt", true},
      {"sub/a.txt", true},
      {"new/deeper/a.txt", true},
      {"link-in/a.txt", true},
      {"..a.txt", true},
      {"a..b/c", true},
      {"", false},
      {"/etc/passwd", false},
      {"../outside/secret.txt", false},
      {"sub/../../outside/secret.txt", false},
      {"sub/..", false},
      {"./a.txt", false},
      {"link-out/secret.txt", false},
      {"link-out/new.txt", false},
      {"file-link-out", false},
      {"dangling-out", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relative);
    auto path = path_inside_root(root, c.relative);
    EXPECT_EQ(path.has_value(), c.allowed);
    if (path) {
      // The result keeps the path as given: link-in/a.txt is not rewritten to sub/a.txt.
      EXPECT_EQ(*path, root / c.relative);
    } else {
      EXPECT_EQ(path.error(), std::string("Refusing path outside the sync folder: ") + c.relative);
    }
  }
}

TEST(RenameNoReplace, NeverReplacesAnExistingFile) {
  TempDir dir;
  write_file(dir / "a", "a");
  write_file(dir / "b", "b");
  EXPECT_EQ(rename_no_replace(dir / "a", dir / "b"), std::errc::file_exists);
  EXPECT_EQ(read_file(dir / "a"), "a");
  EXPECT_EQ(read_file(dir / "b"), "b");
  // An empty error code means success, so false is the good result here.
  EXPECT_FALSE(rename_no_replace(dir / "a", dir / "c"));
  EXPECT_FALSE(fs::exists(dir / "a"));
  EXPECT_EQ(read_file(dir / "c"), "a");
  EXPECT_EQ(move_file_no_replace(dir / "c", dir / "b"), std::errc::file_exists);
  EXPECT_EQ(read_file(dir / "c"), "a");
}

TEST(IsMissing, OnlyAbsenceCounts) {
  EXPECT_TRUE(is_missing(std::make_error_code(std::errc::no_such_file_or_directory)));
  // Reported when a parent in the path is a plain file, so nothing can exist below it.
  EXPECT_TRUE(is_missing(std::make_error_code(std::errc::not_a_directory)));
  EXPECT_FALSE(is_missing(std::make_error_code(std::errc::permission_denied)));
  EXPECT_FALSE(is_missing(std::error_code()));
}

}  // namespace
}  // namespace tolvaren::safety
