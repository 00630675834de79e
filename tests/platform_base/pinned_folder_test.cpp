// New files below a pinned folder: never an existing one, never through a
// planted link, and a folder made the user's alone.
#include "platform_base/pinned_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "test_support/temp_dir.h"

namespace tolvaren::platform {
namespace {

namespace fs = std::filesystem;

TEST(CreateNewFileBeneath, RefusesAnExistingFileAndAPlantedLink) {
  testing::TempDir dir;
  testing::TempDir elsewhere("tolvaren-elsewhere");
  testing::write_file(dir / "taken", "keep me");
  // The target does not exist, so a plain create through this link would make a new file in the
  // other folder.
  fs::create_symlink(elsewhere / "target", dir / "link");
  auto folder = PinnedFolder::open(dir.path());
  ASSERT_TRUE(folder);

  // The file and the dangling link must fail alike: the name is in use, whatever it leads to.
  for (const char* name : {"taken", "link"}) {
    SCOPED_TRACE(name);
    auto created = create_new_file_beneath(*folder->beneath(name));
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error(), std::errc::file_exists);
  }
  EXPECT_EQ(testing::read_file(dir / "taken"), "keep me");
  EXPECT_FALSE(fs::exists(elsewhere / "target"));

  auto fresh = create_new_file_beneath(*folder->beneath("fresh"));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fs::status(dir / "fresh").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST(IsSameFile, FollowsTheFileThroughARenameAndNotAReplacement) {
  testing::TempDir dir;
  auto folder = PinnedFolder::open(dir.path());
  ASSERT_TRUE(folder);
  auto fd = create_new_file_beneath(*folder->beneath("part"));
  ASSERT_TRUE(fd);
  // rename_beneath returns an error that is false on success, hence ASSERT_FALSE.
  ASSERT_FALSE(rename_beneath(*folder->beneath("part"), *folder->beneath("final"), true));
  // The open descriptor still refers to the file that was created, so identity holds although its
  // name changed.
  EXPECT_TRUE(is_same_file(*folder->beneath("final"), *fd));

  testing::write_file(dir / "other", "x");
  // Passing true allows an existing "final" to be replaced. The name now holds another file, while
  // the descriptor keeps referring to the first one.
  ASSERT_FALSE(rename_beneath(*folder->beneath("other"), *folder->beneath("final"), true));
  EXPECT_FALSE(is_same_file(*folder->beneath("final"), *fd));
  EXPECT_FALSE(is_same_file(*folder->beneath("missing"), *fd));
}

TEST(MakePrivate, NarrowsAFolderOthersCouldEnter) {
  testing::TempDir dir;
  // Sets the starting mode explicitly, so the result can only come from make_private.
  fs::permissions(dir.path(), fs::perms(0755));
  auto folder = PinnedFolder::open(dir.path());
  ASSERT_TRUE(folder);
  // False means success here too, as the result is an error.
  EXPECT_FALSE(folder->make_private());
  EXPECT_EQ(fs::status(dir.path()).permissions() & fs::perms::all, fs::perms::owner_all);
}

}  // namespace
}  // namespace tolvaren::platform
