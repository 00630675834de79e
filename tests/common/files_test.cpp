#include "common/files.h"

#include <gtest/gtest.h>

#include "test_support/temp_dir.h"

namespace tolvaren {
namespace {

TEST(PrivateFolder, CreatesMissingParentsOwnerOnlyAndReportsFailures) {
  tolvaren::testing::TempDir dir;
  const auto folder = dir / "a" / "b";
  ASSERT_TRUE(create_private_folder(folder).has_value());
  for (const auto& f : {dir / "a", folder}) {
    EXPECT_EQ(std::filesystem::status(f).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
  }
  EXPECT_TRUE(create_private_folder(folder).has_value()) << "an existing folder is fine";
  tolvaren::testing::write_file(dir / "file", "x");
  EXPECT_EQ(create_private_folder(dir / "file" / "sub").error(), "Not a directory");
  EXPECT_EQ(create_private_folder(dir / "file").error(), "Not a directory") << "a file is not the folder";
}

}  // namespace
}  // namespace tolvaren
