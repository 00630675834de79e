/*
 * Runs the file helpers on real files in temporary folders and checks modes, times, listings,
 * writes and renames. A test usually builds a state with std::filesystem or a system call, runs a
 * helper on it, and then looks at the disk by another route. Most failures are compared as error
 * codes or the system's own text, but claim_private_folder and make_entries_private return a
 * finished message. One test needs root and another needs an ordinary user, so a single run always
 * skips one of them. The rename across file systems is skipped too where no second one is found.
 */
#include "platform_base/file_system.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "test_support/temp_dir.h"

namespace tolvaren::platform {
namespace {

namespace fs = std::filesystem;
using tolvaren::testing::read_file;
using tolvaren::testing::TempDir;
using tolvaren::testing::write_file;

// Uses symlink_status so that a link is reported itself and not its target. The mask drops the
// set-id and sticky bits, leaving the nine access bits to compare.
fs::perms permissions_of(const fs::path& path) { return fs::symlink_status(path).permissions() & fs::perms::all; }

// A directory iterator gives entries in no fixed order, so the names are sorted before tests
// compare them with a list.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(PrivateFolder, CreatesMissingParentsOwnerOnlyAndReportsFailures) {
  tolvaren::testing::TempDir dir;
  const auto folder = dir / "a" / "b";
  ASSERT_TRUE(create_private_folder(folder).has_value());
  // The parent made along the way has to be as narrow as the folder that was asked for.
  for (const auto& f : {dir / "a", folder}) {
    EXPECT_EQ(std::filesystem::status(f).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
  }
  EXPECT_TRUE(create_private_folder(folder).has_value()) << "an existing folder is fine";
  tolvaren::testing::write_file(dir / "file", "x");
  // Two different failures share this text: here a file stands in the middle of the path, in the
  // next check it stands at the very end.
  EXPECT_EQ(create_private_folder(dir / "file" / "sub").error().message(), "Not a directory");
  EXPECT_EQ(create_private_folder(dir / "file").error().message(), "Not a directory") << "a file is not the folder";
}

TEST(ClaimPrivateFolder, MakesTheUsersOwnFolderPrivateAndRefusesAnotherUsersOrALink) {
  TempDir dir;
  const auto made = dir / "data" / "app";
  ASSERT_TRUE(claim_private_folder(made)) << "a missing folder is created";
  EXPECT_EQ(permissions_of(made), fs::perms::owner_all);
  const auto open = dir / "open";
  fs::create_directory(open);
  // Set explicitly because the mode from create_directory depends on the umask. A folder that is
  // the user's own but open to all is narrowed, not refused.
  fs::permissions(open, fs::perms::all);
  ASSERT_TRUE(claim_private_folder(open));
  EXPECT_EQ(permissions_of(open), fs::perms::owner_all);

  // The link leads to a folder this user owns, and is still refused: the name itself must be the
  // folder. A plain file below fails with the creation error instead of the ownership message.
  fs::create_directory_symlink(open, dir / "link");
  EXPECT_EQ(claim_private_folder(dir / "link").error(), (dir / "link").string() + " is not a folder of this user");
  write_file(dir / "file", "x");
  EXPECT_EQ(claim_private_folder(dir / "file").error(),
            "Failed to create " + (dir / "file").string() + ": Not a directory");
}

TEST(ClaimPrivateFolder, AFolderOfAnotherUserIsRefusedAndLeftAsItIs) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a folder to another user";
  TempDir dir;
  const auto theirs = dir / "theirs";
  fs::create_directory(theirs);
  fs::permissions(theirs, fs::perms::all);
  // Only the difference from the running user's id matters here. Changing an owner takes root,
  // hence the skip above.
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  EXPECT_EQ(claim_private_folder(theirs).error(), theirs.string() + " is not a folder of this user");
  // Still open to all, so the refusal has to come before any change of mode.
  EXPECT_EQ(permissions_of(theirs), fs::perms::all);
}

TEST(MakeEntriesPrivate, TakesGroupAndOtherAccessOffFilesAndFoldersButNotThroughLinks) {
  TempDir dir;
  TempDir outside;
  const auto folder = dir / "app";
  fs::create_directory(folder);
  // Lies outside the folder being treated and is readable by others, so a change made through the
  // link would show in its mode.
  const auto target = outside / "target";
  write_file(target, "x");
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  // The rule behind the table is that the owner's bits stay and all others go. For example 0644
  // and 0620 both become 0600, 0600 stays as it is, and 0701 becomes 0700. The last one shows that
  // the mode is narrowed, not set to a fixed 0600.
  const struct {
    const char* name;
    fs::perms before;
    fs::perms after;
  } cases[] = {
      {"sync-state.db", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read,
       fs::perms::owner_read | fs::perms::owner_write},
      {"sync-state.db-wal", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_write,
       fs::perms::owner_read | fs::perms::owner_write},
      {"logs.db", fs::perms::owner_read | fs::perms::owner_write, fs::perms::owner_read | fs::perms::owner_write},
      {"run.sh", fs::perms::owner_all | fs::perms::others_exec, fs::perms::owner_all},
  };
  for (const auto& c : cases) {
    write_file(folder / c.name, "x");
    fs::permissions(folder / c.name, c.before);
  }
  // Only direct entries are changed. The folder goes from 0777 to 0700, while the file inside
  // keeps 0777 and is out of reach for others because they cannot pass the folder.
  fs::create_directory(folder / "trash");
  fs::permissions(folder / "trash", fs::perms::all);
  write_file(folder / "trash" / "inner", "x");
  fs::permissions(folder / "trash" / "inner", fs::perms::all);
  // Changing a mode by path normally acts on a link's target, so links have to be left out on
  // purpose.
  fs::create_symlink(target, folder / "link");

  ASSERT_TRUE(make_entries_private(folder));
  for (const auto& c : cases) EXPECT_EQ(permissions_of(folder / c.name), c.after) << c.name;
  EXPECT_EQ(permissions_of(folder / "trash"), fs::perms::owner_all);
  EXPECT_EQ(permissions_of(folder / "trash" / "inner"), fs::perms::all) << "shut off by its folder, not changed";
  EXPECT_EQ(permissions_of(target), fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read)
      << "a link's target elsewhere is not ours to change";
  EXPECT_EQ(make_entries_private(dir / "missing").error(),
            "Failed to make " + (dir / "missing").string() + " private: No such file or directory");
}

TEST(ReadSmallRegularFile, ReadsUpToItsLimitAndRefusesWhatIsNoSmallRegularFileWithoutWaiting) {
  TempDir dir;
  write_file(dir / "small", "0123456789");
  // The limit is inclusive: ten bytes fit a limit of 10, and a limit of 9 is an error, not a
  // shortened result.
  EXPECT_EQ(read_small_regular_file(dir / "small", 10).value(), "0123456789");
  EXPECT_EQ(read_small_regular_file(dir / "small", 9).error(), std::make_error_code(std::errc::file_too_large));
  // An ordinary open of a FIFO for reading waits until a writer comes. None ever does here, so a
  // helper that waited would hang this test.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  const struct {
    const char* name;
    fs::path path;
    std::errc error;
  } refused[] = {
      {"a FIFO without a writer", dir / "fifo", std::errc::invalid_argument},
      {"a device without an end", "/dev/zero", std::errc::invalid_argument},
      {"a folder", dir.path(), std::errc::invalid_argument},
      {"nothing", dir / "missing", std::errc::no_such_file_or_directory},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(read_small_regular_file(c.path, 1024).error(), std::make_error_code(c.error)) << c.name;
  }
  // A file that reports no size still ends at the limit.
  EXPECT_EQ(read_small_regular_file("/proc/self/maps", 16).error(), std::make_error_code(std::errc::file_too_large));
}

TEST(FileTimes, ConvertBothWaysToTheNanosecond) {
  struct Case {
    std::timespec time;
    std::chrono::nanoseconds since_epoch;
  };
  // The nanosecond part counts forward from the second even before 1970, so it is never negative.
  // Half a second before the epoch is -1 s plus 500,000,000 ns, and -1,000,000,001 ns is -2 s plus
  // 999,999,999 ns. The way back must therefore round seconds down; rounding toward zero would
  // give 0 s and a negative remainder.
  const Case cases[] = {
      {{0, 0}, std::chrono::nanoseconds(0)},
      {{1'700'000'000, 123'456'789}, std::chrono::seconds(1'700'000'000) + std::chrono::nanoseconds(123'456'789)},
      {{-1, 500'000'000}, std::chrono::milliseconds(-500)},  // half a second before 1970
      {{-2, 999'999'999}, std::chrono::nanoseconds(-1'000'000'001)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.since_epoch.count());
    EXPECT_EQ(to_time_point(c.time).time_since_epoch(), c.since_epoch);
    const std::timespec back = to_timespec(to_time_point(c.time));
    EXPECT_EQ(back.tv_sec, c.time.tv_sec);
    EXPECT_EQ(back.tv_nsec, c.time.tv_nsec);
  }
}

TEST(FileStatus, DescribesWhatIsThereAndTellsMissingFromUnknown) {
  TempDir dir;
  write_file(dir / "file", "12345");
  // The file clock need not count from 1970, so the time is converted from system time. The odd 42
  // ns would be lost if the status kept only whole seconds or microseconds.
  const auto mtime = fs::file_time_type::clock::from_sys(std::chrono::sys_time<std::chrono::nanoseconds>(
      std::chrono::seconds(1'600'000'000) + std::chrono::nanoseconds(42)));
  fs::last_write_time(dir / "file", mtime);
  fs::permissions(dir / "file", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  fs::create_directory(dir / "folder");
  fs::create_symlink(dir / "file", dir / "link");

  // The result has two layers: the outer one says whether the look succeeded, the inner one
  // whether anything is there. Both must hold before the fields are read.
  auto file = file_status(dir / "file");
  ASSERT_TRUE(file && *file);
  EXPECT_EQ((*file)->kind, FileKind::Regular);
  EXPECT_EQ((*file)->size, 5u);
  EXPECT_EQ((*file)->permissions, 0640u);
  EXPECT_EQ((*file)->modified.time_since_epoch(), std::chrono::seconds(1'600'000'000) + std::chrono::nanoseconds(42));

  EXPECT_EQ(file_status(dir / "folder").value()->kind, FileKind::Directory);
  // Links are followed unless Links::Own is passed, which describes the link itself.
  EXPECT_EQ(file_status(dir / "link").value()->kind, FileKind::Regular) << "followed";
  EXPECT_EQ(file_status(dir / "link", Links::Own).value()->kind, FileKind::Symlink);

  // The second path goes through a regular file. The system reports that differently from a
  // missing name, but nothing can exist there, so both count as absent.
  for (const auto& absent : {dir / "missing", dir / "file" / "below"}) {
    SCOPED_TRACE(absent);
    auto status = file_status(absent);
    ASSERT_TRUE(status) << "missing is an answer, not a failure: " << status.error().message();
    EXPECT_FALSE(status->has_value());
  }

  // A link loop may hide a file: that is not an answer of "missing".
  fs::create_symlink(dir / "loop-b", dir / "loop-a");
  // The two links point at each other, so following either never ends. Looking at the link itself,
  // as the last check does, still works.
  fs::create_symlink(dir / "loop-a", dir / "loop-b");
  auto loop = file_status(dir / "loop-a");
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().message(), "Too many levels of symbolic links");
  EXPECT_EQ(file_status(dir / "loop-a", Links::Own).value()->kind, FileKind::Symlink);
}

TEST(ListFolder, NamesEachEntryWithItsOwnKind) {
  TempDir dir;
  write_file(dir / "f", "x");
  fs::create_directory(dir / "d");
  fs::create_symlink(dir / "d", dir / "l");
  auto entries = list_folder(dir.path());
  ASSERT_TRUE(entries) << entries.error().message();
  std::sort(entries->begin(), entries->end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  // Three entries and no more: the listing leaves out the folder's own "." and "..".
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[0].name, "d");
  EXPECT_EQ((*entries)[0].kind, FileKind::Directory);
  EXPECT_EQ((*entries)[1].name, "f");
  EXPECT_EQ((*entries)[1].kind, FileKind::Regular);
  EXPECT_EQ((*entries)[2].name, "l");
  EXPECT_EQ((*entries)[2].kind, FileKind::Symlink) << "links are not followed";

  EXPECT_EQ(list_folder(dir / "missing").error().message(), "No such file or directory");
  EXPECT_EQ(list_folder(dir / "f").error().message(), "Not a directory");
}

// Everything the walk needs from one open folder: its entries, what each is,
// and subfolders opened relative to it without following a link.
TEST(OpenFolder, ReadsTheFolderItOpenedAndFollowsNoLinkDownward) {
  TempDir dir;
  fs::create_directories(dir / "top" / "sub");
  write_file(dir / "top" / "f", "abc");
  write_file(dir / "top" / "sub" / "inner", "x");
  fs::create_directory(dir / "elsewhere");
  // This name would turn up in the listing if the folder were read again by its path after the
  // swap below.
  write_file(dir / "elsewhere" / "secret", "x");
  fs::create_directory_symlink(dir / "elsewhere", dir / "top" / "link");

  auto top = OpenFolder::open(dir / "top");
  ASSERT_TRUE(top) << top.error().message();
  // The name swapped for another folder after opening changes nothing.
  fs::rename(dir / "top", dir / "moved");
  fs::create_directory_symlink(dir / "elsewhere", dir / "top");

  std::vector<std::string> names;
  // next_entry has three outcomes: an error, an empty value at the end of the listing, or an
  // entry. The error is checked first, as the inner value exists only on success.
  for (;;) {
    auto entry = top->next_entry();
    ASSERT_TRUE(entry) << entry.error().message();
    if (!*entry) break;
    names.push_back((*entry)->name);
    auto own = top->entry_status((*entry)->name, Links::Own);
    ASSERT_TRUE(own) << own.error().message();
    // The listing may leave the kind empty, so it is compared only where given. Code that needs
    // the kind in every case has to ask entry_status.
    if ((*entry)->kind) {
      EXPECT_EQ(*(*entry)->kind, own->kind) << (*entry)->name << ": the listing and a look at the entry agree";
    }
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"f", "link", "sub"}));

  EXPECT_TRUE(top->check_searchable());
  auto file = top->entry_status("f", Links::Follow);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->kind, FileKind::Regular);
  EXPECT_EQ(file->size, 3u);
  // The same name gives two answers: the link itself, or the folder it leads to.
  EXPECT_EQ(top->entry_status("link", Links::Own)->kind, FileKind::Symlink);
  EXPECT_EQ(top->entry_status("link", Links::Follow)->kind, FileKind::Directory);
  EXPECT_EQ(top->entry_status("gone", Links::Own).error(), std::errc::no_such_file_or_directory);

  // The path "top" now leads to a folder without "sub", so this succeeds only if the name is
  // resolved from the open folder.
  auto sub = top->open_subfolder("sub");
  ASSERT_TRUE(sub) << sub.error().message();
  auto inner = sub->next_entry();
  ASSERT_TRUE(inner && *inner);
  EXPECT_EQ((*inner)->name, "inner");
  // A link to a folder and a plain file give the same error, so a caller cannot tell them apart by
  // the code alone.
  EXPECT_EQ(top->open_subfolder("link").error(), std::errc::not_a_directory) << "a link is not followed";
  EXPECT_EQ(top->open_subfolder("f").error(), std::errc::not_a_directory);
  EXPECT_EQ(OpenFolder::open(dir / "missing").error(), std::errc::no_such_file_or_directory);
}

// A folder kept for its entries after it was listed still answers for them
// and opens its subfolders, even once its name points elsewhere; only the
// listing is over.
TEST(OpenFolder, AfterTheListingEndsItsEntriesCanStillBeLookedAt) {
  TempDir dir;
  fs::create_directories(dir / "top" / "sub");
  write_file(dir / "top" / "f", "abc");
  write_file(dir / "top" / "sub" / "inner", "x");
  auto top = OpenFolder::open(dir / "top");
  ASSERT_TRUE(top) << top.error().message();
  // Only one entry is read, so the listing is ended before it has run out.
  auto first = top->next_entry();
  ASSERT_TRUE(first && *first);

  ASSERT_TRUE(top->end_listing());
  EXPECT_TRUE(top->end_listing()) << "ending it twice changes nothing";
  fs::rename(dir / "top", dir / "moved");
  // The new folder under the old name is empty. Finding "f" and "sub" below shows that the lookups
  // do not go by path.
  fs::create_directory(dir / "top");
  // Reading on after end_listing is an error and not an empty value, so it cannot be mistaken for
  // a folder that has been read to its end.
  EXPECT_EQ(top->next_entry().error(), std::errc::bad_file_descriptor);
  EXPECT_TRUE(top->check_searchable());
  auto file = top->entry_status("f", Links::Follow);
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(file->size, 3u);
  auto sub = top->open_subfolder("sub");
  ASSERT_TRUE(sub) << sub.error().message();
  EXPECT_EQ(sub->entry_status("inner", Links::Own)->size, 1u);
}

TEST(OpenFolder, AFolderThatCannotBeSearchedSaysSo) {
  if (::geteuid() == 0) GTEST_SKIP() << "root searches any folder";
  TempDir dir;
  fs::create_directory(dir / "listed");
  write_file(dir / "listed" / "f", "x");
  // Read permission alone lets a folder be opened and its names listed. Looking at an entry needs
  // search permission as well, so opening succeeds and the check fails.
  fs::permissions(dir / "listed", fs::perms::owner_read);
  auto folder = OpenFolder::open(dir / "listed");
  ASSERT_TRUE(folder) << folder.error().message();
  EXPECT_EQ(folder->check_searchable().error(), std::errc::permission_denied);
  // Deleting "f" needs write and search permission on its folder, so they are given back before
  // the temporary folder goes.
  fs::permissions(dir / "listed", fs::perms::owner_all);
}

TEST(FileChecks, TellWhatIsThereAndWhatMayRun) {
  TempDir dir;
  write_file(dir / "plain", "x");
  write_file(dir / "tool", "#!/bin/sh\n");
  fs::permissions(dir / "tool", fs::perms::owner_all);
  fs::create_directory(dir / "folder");
  // A folder's execute bits mean it may be searched. They must not make it count as a program.
  fs::permissions(dir / "folder", fs::perms::owner_all);
  fs::create_symlink(dir / "tool", dir / "tool-link");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  struct Case {
    const char* name;
    bool present;
    bool runs;
  };
  // Both checks follow links: the link to the tool counts as present and runnable, while the
  // dangling one counts as absent although the link itself exists.
  for (const Case& c : {Case{"plain", true, false}, Case{"tool", true, true}, Case{"folder", true, false},
                        Case{"tool-link", true, true}, Case{"dangling", false, false}, Case{"missing", false, false}}) {
    EXPECT_EQ(can_look_at(dir / c.name), c.present) << c.name;
    EXPECT_EQ(is_executable_file(dir / c.name), c.runs) << c.name;
  }
}

TEST(WriteAll, WritesEveryByteOrTheSystemsError) {
  TempDir dir;
  auto file = open_for_append(dir / "out", false);
  ASSERT_TRUE(file);
  // One mebibyte, 1,048,576 bytes. The system may take fewer bytes than offered in one write, so
  // the file is compared in full.
  const std::string big(1 << 20, 'z');
  ASSERT_TRUE(write_all(file->get(), "head "));
  ASSERT_TRUE(write_all(file->get(), big));
  EXPECT_EQ(read_file(dir / "out"), "head " + big);
  auto reading = open_for_reading(dir / "out", ReadOrder::FrontToBack);
  ASSERT_TRUE(reading);
  // The descriptor is open for reading only, a simple way to make the write fail for certain.
  EXPECT_EQ(write_all(reading->get(), "x").error(), std::errc::bad_file_descriptor);
}

TEST(ReadWholeFile, ReturnsRawBytesOrTheSystemsError) {
  TempDir dir;
  // The length is given because the text holds a zero byte; without it the string would end after
  // "a". The zero, the 0xff byte and the line break must all come back unchanged.
  const std::string bytes("a\0b\xff\n", 5);
  write_file(dir / "f", bytes);
  EXPECT_EQ(read_whole_file(dir / "f"), bytes);
  EXPECT_EQ(read_whole_file(dir / "missing").error().message(), "No such file or directory");
  // A folder can be opened for reading, but reading bytes from it fails, so the error of the read
  // must be reported too.
  EXPECT_EQ(read_whole_file(dir.path()).error().message(), "Is a directory");
}

TEST(OpenForAppend, CreatesOwnerOnlyAppendsAndEmptiesOnRequest) {
  TempDir dir;
  const auto path = dir / "log";
  // The file is opened afresh for each piece. The first round creates it, and the second must add
  // to the end without emptying it.
  for (const char* text : {"one ", "two"}) {
    auto fd = open_for_append(path, false);
    ASSERT_TRUE(fd) << fd.error().message();
    ASSERT_EQ(::write(fd->get(), text, std::char_traits<char>::length(text)),
              static_cast<ssize_t>(std::char_traits<char>::length(text)));
  }
  EXPECT_EQ(read_file(path), "one two");
  EXPECT_EQ(permissions_of(path), fs::perms::owner_read | fs::perms::owner_write);
  // With true as the second argument, opening alone empties the file; nothing is written here.
  ASSERT_TRUE(open_for_append(path, true));
  EXPECT_EQ(read_file(path), "");
}

TEST(RenameWithoutReplacing, MovesOnlyOntoAFreeName) {
  TempDir dir;
  write_file(dir / "a", "A");
  write_file(dir / "b", "B");

  // The result is a bool or an error. False means the new name was taken and nothing moved, true
  // means it moved, and other failures arrive as an error. Callers must therefore tell false from
  // an error.
  EXPECT_EQ(rename_without_replacing(dir / "a", dir / "b"), false);
  EXPECT_EQ(read_file(dir / "a"), "A") << "the source stays";
  EXPECT_EQ(read_file(dir / "b"), "B") << "the other file is not replaced";

  EXPECT_EQ(rename_without_replacing(dir / "a", dir / "c"), true);
  EXPECT_FALSE(fs::exists(dir / "a"));
  EXPECT_EQ(read_file(dir / "c"), "A");

  fs::create_directory(dir / "d");
  EXPECT_EQ(rename_without_replacing(dir / "d", dir / "e"), true) << "folders move too";
  EXPECT_TRUE(fs::is_directory(dir / "e"));

  EXPECT_EQ(rename_without_replacing(dir / "missing", dir / "f").error().message(), "No such file or directory");
}

TEST(RenameWithoutReplacing, AcrossFileSystemsFailsWithItsOwnCode) {
  TempDir here;
  write_file(here / "a", "A");
  const fs::path shared_memory = "/dev/shm";
  struct stat here_device {
  }, there_device{};
  // Device numbers tell whether the two folders lie on different file systems. If they are equal,
  // or either folder cannot be looked at, the failure cannot be produced here.
  if (::stat(here.path().c_str(), &here_device) != 0 || ::stat(shared_memory.c_str(), &there_device) != 0 ||
      here_device.st_dev == there_device.st_dev) {
    GTEST_SKIP() << "no second file system here";
  }
  std::error_code ec;
  // The process id keeps test runs going on at the same time from using one name.
  const fs::path there = shared_memory / ("tolvaren-rename-" + std::to_string(::getpid()));
  auto moved = rename_without_replacing(here / "a", there);
  // Removed before the assertion, which would leave the test and so leave the file behind had the
  // move worked. With ec passed, a failure does not throw.
  fs::remove(there, ec);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), std::errc::cross_device_link) << "a caller falls back to copying on this code";
  // The source must be untouched, or there would be nothing left to copy from.
  EXPECT_EQ(read_file(here / "a"), "A");
}

TEST(WritePrivateFileAtomically, ReplacesTheFileOwnerOnlyAndLeavesNoTemporaryFile) {
  TempDir dir;
  const auto path = dir / "secret";
  // Longer than the new text, so writing over it without cutting it would leave a visible tail.
  write_file(path, "old content that is longer");
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);

  ASSERT_TRUE(write_private_file_atomically(path, "new"));
  EXPECT_EQ(read_file(path), "new");
  EXPECT_EQ(permissions_of(path), fs::perms::owner_read | fs::perms::owner_write) << "the old mode is not kept";
  // A leftover temporary file beside the target would appear in this list.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"secret"});
}

TEST(WritePrivateFileAtomically, FailsWithoutTouchingWhatIsThere) {
  TempDir dir;
  // A file cannot take the place of a folder. That makes the write fail at its target, so this
  // also checks the clean-up of the temporary file.
  fs::create_directory(dir / "taken");
  write_file(dir / "taken" / "inside", "kept");
  auto onto_folder = write_private_file_atomically(dir / "taken", "x");
  ASSERT_FALSE(onto_folder);
  EXPECT_EQ(onto_folder.error().message(), "Is a directory");
  EXPECT_EQ(read_file(dir / "taken" / "inside"), "kept");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"taken"}) << "no temporary file left behind";

  // A missing parent folder is an error; the helper does not create it.
  EXPECT_EQ(write_private_file_atomically(dir / "missing" / "f", "x").error().message(), "No such file or directory");
}

TEST(WriteNewPrivateFile, WritesAnOwnerOnlyFileAndNeverReplacesOne) {
  TempDir dir;
  ASSERT_TRUE(write_new_private_file(dir / "list", "a\nb\n"));
  EXPECT_EQ(read_file(dir / "list"), "a\nb\n");
  EXPECT_EQ(permissions_of(dir / "list"), fs::perms::owner_read | fs::perms::owner_write);

  write_file(dir / "taken", "kept");
  EXPECT_EQ(write_new_private_file(dir / "taken", "x").error().message(), "File exists");
  EXPECT_EQ(read_file(dir / "taken"), "kept");
  // The link leads to an existing file, so following it could overwrite "taken". The name counts
  // as used because the link itself is there.
  fs::create_symlink(dir / "taken", dir / "link");
  EXPECT_FALSE(write_new_private_file(dir / "link", "x"));
  EXPECT_EQ(read_file(dir / "taken"), "kept") << "a link is not followed";
  EXPECT_EQ(write_new_private_file(dir / "missing" / "f", "x").error().message(), "No such file or directory");
  // The full list also shows that the failed calls left nothing behind.
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"link", "list", "taken"}));
}

TEST(CreatePrivateFile, CreatesAnEmptyOwnerOnlyFileAndKeepsAnExistingOne) {
  TempDir dir;
  ASSERT_TRUE(create_private_file(dir / "new"));
  EXPECT_EQ(read_file(dir / "new"), "");
  EXPECT_EQ(permissions_of(dir / "new"), fs::perms::owner_read | fs::perms::owner_write);

  // An existing file counts as success here, unlike with write_new_private_file, and its content
  // has to survive.
  write_file(dir / "old", "content");
  ASSERT_TRUE(create_private_file(dir / "old"));
  EXPECT_EQ(read_file(dir / "old"), "content");

  EXPECT_EQ(create_private_file(dir / "missing" / "f").error().message(), "No such file or directory");
}

}  // namespace
}  // namespace tolvaren::platform
