/*
 * Runs the trash against real files in a temporary folder, with the free-space probe passed in so
 * that a test can dictate its answer. Deleted files land in a folder named by the local date;
 * older versions go to a separate tree per pair, stamped in UTC and pruned to a limit. Listing
 * reads the date folders back, and restoring moves a file to a path the caller names. Refused
 * operations are checked for leaving the files where they were.
 */
#include "safety/trash.h"

#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <regex>

#include "platform/free_space.h"
#include "test_support/rclone_server.h"
#include "test_support/temp_dir.h"

namespace tolvaren::safety {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Shifts the present time and formats it as UTC, which gives the local date of a zone that many
// hours east without relying on the TZ setting under test. At 20:00 UTC on 1 May, 14 hours lead to
// 10:00 on 2 May.
std::string date_after_utc_hours(int hours) {
  const std::time_t t =
      std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + std::chrono::hours(hours));
  std::tm parts{};
  gmtime_r(&t, &parts);
  char buffer[16];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d", &parts);
  return buffer;
}

class TrashTest : public ::testing::Test {
 protected:
  TempDir dir_;
  // Built from dir_, which therefore has to be declared first. The folder is not created here, so
  // tests start without a trash root.
  fs::path root_ = dir_ / "trash";
  platform::FreeSpaceProbe free_space_ = platform::free_space_for_path;
};

TEST_F(TrashTest, SameNameTwiceGetsAUniqueSuffixInTheLocalDateFolder) {
  // Fourteen hours east of UTC the local date is never the UTC date minus one,
  // and differs from it for ten hours a day: the folder follows the local one.
  testing::ScopedEnv tz("TZ", "XYZ-14");
  // POSIX counts offsets towards the west, so -14 lies east of UTC. The C library has to reread TZ
  // here, because localtime_r is not required to do so.
  tzset();
  write_file(dir_ / "a" / "report.pdf", "one");
  write_file(dir_ / "b" / "report.pdf", "two");
  write_file(dir_ / "a" / "README", "r1");
  write_file(dir_ / "b" / "README", "r2");

  auto first = move_to_trash(root_, free_space_, dir_ / "a" / "report.pdf");
  auto second = move_to_trash(root_, free_space_, dir_ / "b" / "report.pdf");
  auto plain1 = move_to_trash(root_, free_space_, dir_ / "a" / "README");
  auto plain2 = move_to_trash(root_, free_space_, dir_ / "b" / "README");
  ASSERT_TRUE(first && second && plain1 && plain2);
  const std::string date = date_after_utc_hours(14);
  EXPECT_EQ(*first, root_ / date / "report.pdf");
  EXPECT_EQ(second->parent_path(), root_ / date);
  // The suffix of eight hex digits goes before the extension, so the file type survives; a name
  // without one gets it at the end.
  EXPECT_TRUE(std::regex_match(second->filename().string(), std::regex("report-[0-9a-f]{8}\\.pdf")));
  EXPECT_EQ(*plain1, root_ / date / "README");
  EXPECT_TRUE(std::regex_match(plain2->filename().string(), std::regex("README-[0-9a-f]{8}")));
  EXPECT_EQ(read_file(*first), "one");
  EXPECT_EQ(read_file(*second), "two");
  EXPECT_FALSE(fs::exists(dir_ / "a" / "report.pdf"));
}

TEST_F(TrashTest, NeedsTheFileSizePlusTheMarginFree) {
  write_file(dir_ / "f.bin", std::string(1000, 'x'));
  fs::path asked;
  // One byte short of what is needed. The margin is 524288000 bytes, so 1000 more make the
  // 524289000 in the message.
  std::uint64_t free_bytes = 1000 + kSpaceMargin - 1;
  // Both variables are captured by reference: raising free_bytes later changes the answer, and
  // `asked` holds the path of the latest query.
  free_space_ = [&](const fs::path& p) -> std::optional<std::uint64_t> {
    asked = p;
    return free_bytes;
  };
  auto refused = move_to_trash(root_, free_space_, dir_ / "f.bin");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), TrashError::Kind::InsufficientSpace);
  EXPECT_EQ(refused.error().message(),
            "Insufficient storage space for trash (needed: 524289000, available: 524288999)");
  // The trash root does not exist yet: its parent's volume is asked, and the
  // file stays where it was.
  EXPECT_EQ(asked, dir_.path());
  EXPECT_TRUE(fs::exists(dir_ / "f.bin"));

  // Now exactly the needed amount is free, which is enough.
  free_bytes += 1;
  auto moved = move_to_trash(root_, free_space_, dir_ / "f.bin");
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_TRUE(fs::exists(*moved));

  write_file(dir_ / "g.bin", "g");
  ASSERT_TRUE(move_to_trash(root_, free_space_, dir_ / "g.bin"));
  EXPECT_EQ(asked, root_);  // now that it exists
}

TEST_F(TrashTest, UnknownFreeSpaceDoesNotBlock) {
  // An empty answer means that the space could not be determined, and the move goes ahead.
  free_space_ = [](const fs::path&) { return std::optional<std::uint64_t>(); };
  write_file(dir_ / "f", "x");
  EXPECT_TRUE(move_to_trash(root_, free_space_, dir_ / "f"));
}

TEST_F(TrashTest, MissingFileIsAnIoError) {
  auto r = move_to_trash(root_, free_space_, dir_ / "nope");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), TrashError::Kind::Io);
  // Searching backwards from position 0 can match only at the start, so this checks the prefix and
  // leaves the system's own text open.
  EXPECT_EQ(r.error().message().rfind("IO error: ", 0), 0u);
}

TEST_F(TrashTest, VersionsAreNamedByUtcTimeAndPrunedToTheLimit) {
  const fs::path folder = root_ / kVersionsFolder / "pair-1" / "docs";
  fs::create_directories(folder);
  // With the new version there are four for a limit of three, so only the oldest, of 1 January,
  // has to go.
  write_file(folder / "report.pdf.20200101000000", "v1");
  write_file(folder / "report.pdf.20200102000000", "v2");
  write_file(folder / "report.pdf.20200103000000", "v3");
  // Another file's versions and look-alikes are not this file's versions.
  write_file(folder / "report.pdf.bak.20190101000000", "other");
  write_file(folder / "report.pdf.notes", "other");
  write_file(dir_ / "local" / "docs" / "report.pdf", "v4");

  auto version =
      version_file(root_, free_space_, dir_ / "local" / "docs" / "report.pdf", "pair-1", "docs/report.pdf", 3);
  ASSERT_TRUE(version) << version.error().message();
  EXPECT_EQ(version->parent_path(), folder);
  // Year down to second in fixed width, so sorting by name is sorting by time.
  EXPECT_TRUE(std::regex_match(version->filename().string(), std::regex("report\\.pdf\\.[0-9]{14}")));
  EXPECT_EQ(read_file(*version), "v4");
  EXPECT_FALSE(fs::exists(folder / "report.pdf.20200101000000"));
  EXPECT_TRUE(fs::exists(folder / "report.pdf.20200102000000"));
  EXPECT_TRUE(fs::exists(folder / "report.pdf.20200103000000"));
  EXPECT_TRUE(fs::exists(folder / "report.pdf.bak.20190101000000"));
  EXPECT_TRUE(fs::exists(folder / "report.pdf.notes"));
}

TEST_F(TrashTest, TwoVersionsInOneSecondAreBothKeptAndALimitOfZeroKeepsAll) {
  // The three rounds normally fall into the same second and would get the same stamped name, so a
  // clash must not overwrite the earlier version.
  for (int i = 0; i < 3; ++i) {
    write_file(dir_ / "a.txt", "v" + std::to_string(i));
    ASSERT_TRUE(version_file(root_, free_space_, dir_ / "a.txt", "p", "a.txt", 0));
  }
  std::vector<std::string> contents;
  for (const auto& entry : fs::directory_iterator(root_ / kVersionsFolder / "p")) {
    contents.push_back(read_file(entry.path()));
  }
  // Directory order is unspecified, hence the sorting before the comparison.
  std::sort(contents.begin(), contents.end());
  EXPECT_EQ(contents, (std::vector<std::string>{"v0", "v1", "v2"}));
}

TEST_F(TrashTest, ListingShowsFilesOfDateFoldersOnly) {
  // A trash root that does not exist yet lists as empty, not as an error.
  EXPECT_TRUE(list_trash(root_)->empty());
  write_file(root_ / "2024-05-01" / "a.txt", "abc");
  // Neither this nested file nor the loose one below may be listed: only files directly inside a
  // date folder count.
  write_file(root_ / "2024-05-01" / "deeper" / "b.txt", "b");
  write_file(root_ / "loose.txt", "loose");
  auto items = list_trash(root_);
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 1u);
  // The original path comes out empty, the date is the folder's name and the size is the three
  // bytes of "abc".
  EXPECT_EQ((*items)[0], (TrashItem{"", (root_ / "2024-05-01" / "a.txt").string(), "2024-05-01", 3}));
  EXPECT_EQ((*items)[0].to_json().dump(), R"({"original_path":"","trash_path":")" +
                                              (root_ / "2024-05-01" / "a.txt").string() +
                                              R"(","trashed_at":"2024-05-01","size":3})");
}

TEST_F(TrashTest, RestoreNeverReplacesTheCurrentFile) {
  auto missing = restore_from_trash(root_ / "gone.txt", dir_ / "x.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Trash path not found: " + (root_ / "gone.txt").string());

  write_file(root_ / "2024-05-01" / "a.txt", "old");
  write_file(dir_ / "place" / "a.txt", "current");
  // The refusal has to leave both files untouched, which also lets the same trash file be restored
  // further down.
  auto occupied = restore_from_trash(root_ / "2024-05-01" / "a.txt", dir_ / "place" / "a.txt");
  ASSERT_FALSE(occupied);
  EXPECT_EQ(occupied.error().kind(), TrashError::Kind::Io);
  EXPECT_EQ(read_file(dir_ / "place" / "a.txt"), "current");
  EXPECT_EQ(read_file(root_ / "2024-05-01" / "a.txt"), "old");

  // The folders of the target do not exist and are created on the way.
  ASSERT_TRUE(restore_from_trash(root_ / "2024-05-01" / "a.txt", dir_ / "new" / "deep" / "a.txt"));
  EXPECT_EQ(read_file(dir_ / "new" / "deep" / "a.txt"), "old");
}

}  // namespace
}  // namespace tolvaren::safety
