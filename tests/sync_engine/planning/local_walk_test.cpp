/*
 * Runs the local folder walk on real temporary trees and compares entries, counters, logged
 * warnings and digests with values worked out by hand. A fixture builds one small tree holding the
 * awkward kinds of entry, and its tests start the walk at different scan roots within it. The
 * hashing tests then carry a walk result on into the digest step, which edits the same object in
 * place. A separate large tree pins the exact output order, and the last tests check path and
 * UTF-8 helpers by table.
 */
#include "sync_engine/planning/local_walk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "sync_engine/planning/hasher.h"
#include "sync_engine/planning/local_paths.h"
#include "test_support/log_capture.h"
#include "test_support/temp_dir.h"

namespace tolvaren::sync_engine {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// The time is built on the system clock, whose epoch is the Unix one, and then converted, because
// last_write_time takes a file_clock time and that clock may count from another epoch. Passing the
// nanoseconds apart from the seconds lets a test choose the exact fraction that the formatted
// mod_time must show.
void set_mtime(const fs::path& path, std::int64_t seconds, long nanos) {
  const std::chrono::sys_time<std::chrono::nanoseconds> when{std::chrono::seconds(seconds) +
                                                             std::chrono::nanoseconds(nanos)};
  fs::last_write_time(path, std::chrono::file_clock::from_sys(when));
}

constexpr std::int64_t k20240501T102030 = 1714558830;  // 2024-05-01T10:20:30Z

// Sorting makes the comparison independent of the order in which the walk gave the entries, so
// callers check the set of paths here and check order on walk.entries directly.
std::vector<std::string> paths_of(const WalkResult& walk) {
  std::vector<std::string> out;
  for (const auto& e : walk.entries) out.push_back(e.relative_path);
  std::sort(out.begin(), out.end());
  return out;
}

// root/
//   a.txt, top.tmp, weird\name.txt, bad<0xff>.txt, fifo
//   cache/inner.txt, cache/deeper/x.txt      ("cache" ignored: one folder)
//   docs/b.txt, docs/x.tmp, docs/sub/c.bin, docs/sub/cache/y.txt
//   link-file -> a.txt, link-dir -> docs, link.tmp -> a.txt, dangling -> nowhere
class LocalWalkTest : public ::testing::Test {
 protected:
  // The tree is rebuilt for every test, so a test may delete or add files without affecting
  // another. Modification times are set last, since writing a file afterwards would move its time
  // again.
  void SetUp() override {
    write_file(root / "a.txt", "hello");
    write_file(root / "top.tmp", "t");
    // On POSIX a backslash is an ordinary character of a name, so this is one file directly in
    // root and the walk must not turn it into a folder and a file.
    write_file(root / "weird\\name.txt", "w");
    write_file(root / "bad\xff.txt", "b");
    // A pipe is neither a regular file nor a folder: it must be missing from listings, and it
    // serves as an invalid scan root in a later test.
    ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
    write_file(root / "cache/inner.txt", "i");
    write_file(root / "cache/deeper/x.txt", "x");
    write_file(root / "docs/b.txt", "bee");
    write_file(root / "docs/x.tmp", "x");
    write_file(root / "docs/sub/c.bin", std::string(1000, 'c'));
    write_file(root / "docs/sub/cache/y.txt", "y");
    fs::create_symlink(root / "a.txt", root / "link-file");
    fs::create_directory_symlink(root / "docs", root / "link-dir");
    // The name matches *.tmp but the entry is a link, so it shows that links are dropped before
    // the ignore counters are touched.
    fs::create_symlink(root / "a.txt", root / "link.tmp");
    fs::create_symlink(root / "nowhere", root / "dangling");
    // The three fractions (none, half a second, and one that needs more than microseconds)
    // exercise the different lengths of the formatted time.
    set_mtime(root / "a.txt", k20240501T102030, 0);
    set_mtime(root / "docs/b.txt", k20240501T102030, 500'000'000);
    set_mtime(root / "docs/sub/c.bin", k20240501T102030, 123'456'700);
  }

  // Members are initialised in declaration order and root is computed from dir, so dir has to stay
  // first.
  TempDir dir;
  fs::path root = dir / "root";
  // The rule "cache" has no slash and so applies at each depth: it catches both root/cache and
  // docs/sub/cache.
  IgnoreMatcher matcher = IgnoreRuleCache().matcher(true, "cache\n*.tmp");
};

TEST_F(LocalWalkTest, ListsFilesSkipsLinksCountsIgnoredFoldersOnce) {
  testing::LogCapture log;
  const auto walk = scan_local_tree(root, root, matcher);
  ASSERT_TRUE(walk.has_value()) << walk.error().message();
  EXPECT_EQ(walk->scan_root, ScanRoot::Directory);
  EXPECT_EQ(paths_of(*walk), (std::vector<std::string>{"a.txt", "docs/b.txt", "docs/sub/c.bin", "weird\\name.txt"}));
  EXPECT_EQ(walk->ignored_files, 2u);    // top.tmp, docs/x.tmp; not the link link.tmp
  EXPECT_EQ(walk->ignored_folders, 2u);  // cache, docs/sub/cache; nothing inside them
  for (const auto& entry : walk->entries) {
    SCOPED_TRACE(entry.relative_path);
    if (entry.relative_path == "a.txt") {
      EXPECT_EQ(entry.size, 5u);
      EXPECT_EQ(entry.mod_time, "2024-05-01T10:20:30+00:00");
    } else if (entry.relative_path == "docs/b.txt") {
      // The fraction is written in groups of three digits: half a second gives .500 and not .5, a
      // whole second gives no fraction, and 123456700 ns keeps its trailing zeros.
      EXPECT_EQ(entry.mod_time, "2024-05-01T10:20:30.500+00:00");
    } else if (entry.relative_path == "docs/sub/c.bin") {
      EXPECT_EQ(entry.size, 1000u);
      EXPECT_EQ(entry.mod_time, "2024-05-01T10:20:30.123456700+00:00");
    }
  }
  // Depth first: everything of docs/ comes in one run.
  std::vector<std::string> order;
  for (const auto& e : walk->entries) order.push_back(e.relative_path);
  // With docs/x.tmp and docs/sub/cache ignored, two files of docs/ remain, so being in one run
  // means being neighbours. The absolute distance accepts either of them first.
  const auto first_docs = std::find(order.begin(), order.end(), "docs/b.txt");
  const auto sub = std::find(order.begin(), order.end(), "docs/sub/c.bin");
  ASSERT_NE(first_docs, order.end());
  EXPECT_EQ(std::abs(std::distance(first_docs, sub)), 1);
  // The name that is not UTF-8 is skipped, and said so.
  EXPECT_EQ(log.count("Skipped local entry whose name is not valid UTF-8: " + (root / "bad\xEF\xBF\xBD.txt").string()),
            1u);
}

// A default matcher has no rules, so the files that the fixture's rules hide come back: 4 listed
// before, plus top.tmp, docs/x.tmp, the two under cache and docs/sub/cache/y.txt make 9.
TEST_F(LocalWalkTest, WithoutRulesEverythingRegularIsListed) {
  const auto walk = scan_local_tree(root, root, IgnoreMatcher());
  ASSERT_TRUE(walk.has_value());
  EXPECT_EQ(walk->entries.size(), 9u);  // all but the links, the pipe and the bad name
  EXPECT_EQ(walk->ignored_files + walk->ignored_folders, 0u);
}

// A missing root is a successful result marked Missing rather than an error. The marker is what
// lets a caller tell it from a folder that is really empty, which matters when deciding on
// deletions.
TEST_F(LocalWalkTest, MissingScanRootIsAnEmptySideWithoutError) {
  testing::LogCapture log;
  const auto walk = scan_local_tree(root, root / "gone", matcher);
  ASSERT_TRUE(walk.has_value());
  EXPECT_EQ(walk->scan_root, ScanRoot::Missing);
  EXPECT_TRUE(walk->entries.empty());
  EXPECT_EQ(walk->ignored_files + walk->ignored_folders, 0u);
  EXPECT_TRUE(log.messages(kDifferTarget).empty());
}

// The link points to docs, which holds files, so an empty result proves that the root itself is
// not followed.
TEST_F(LocalWalkTest, LinkedScanRootIsAnEmptySideWithAWarning) {
  testing::LogCapture log;
  const auto walk = scan_local_tree(root, root / "link-dir", matcher);
  ASSERT_TRUE(walk.has_value());
  EXPECT_EQ(walk->scan_root, ScanRoot::Link);
  EXPECT_TRUE(walk->entries.empty());
  EXPECT_TRUE(log.contains("Ignored symlink target: " + (root / "link-dir").string()));
}

TEST_F(LocalWalkTest, SingleFileScanRoot) {
  const auto listed = scan_local_tree(root, root / "docs/b.txt", matcher);
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->scan_root, ScanRoot::File);
  ASSERT_EQ(listed->entries.size(), 1u);
  EXPECT_EQ(listed->entries[0].relative_path, "docs/b.txt");  // relative to the local root
  EXPECT_EQ(listed->entries[0].size, 3u);

  // Ignore rules also apply to a file named directly as scan root: it is counted as ignored and
  // not listed, and the call still succeeds.
  const auto ignored = scan_local_tree(root, root / "docs/x.tmp", matcher);
  ASSERT_TRUE(ignored.has_value());
  EXPECT_TRUE(ignored->entries.empty());
  EXPECT_EQ(ignored->ignored_files, 1u);
}

// The first argument sets what paths are relative to and the second where the walk starts, hence
// "docs/b.txt" and not "b.txt". The counters cover the scanned part alone: docs/x.tmp and
// docs/sub/cache.
TEST_F(LocalWalkTest, SubfolderScanRootKeepsPathsRelativeToTheLocalRoot) {
  const auto walk = scan_local_tree(root, root / "docs", matcher);
  ASSERT_TRUE(walk.has_value());
  EXPECT_EQ(paths_of(*walk), (std::vector<std::string>{"docs/b.txt", "docs/sub/c.bin"}));
  EXPECT_EQ(walk->ignored_files, 1u);
  EXPECT_EQ(walk->ignored_folders, 1u);
}

// The pipe exists, so it must not pass as Missing, which would read as an empty side. It has to be
// reported as an error.
TEST_F(LocalWalkTest, ScanRootThatIsNoFolderFailsWithIo) {
  const auto walk = scan_local_tree(root, root / "fifo", matcher);
  ASSERT_FALSE(walk.has_value());
  EXPECT_EQ(walk.error().kind(), DiffError::Kind::Io);
  EXPECT_EQ(walk.error().message(), "IO error: Not a directory");
}

// The last argument switches hashing on. Digests are keyed by the entry's relative path, and equal
// sizes together with one hit per entry show that the two collections match one to one.
TEST_F(LocalWalkTest, WalkAndHashGivesEntriesCountersAndDigests) {
  const auto side = walk_and_hash_task(root, root, matcher, true);
  ASSERT_TRUE(side.has_value()) << side.error().message();
  EXPECT_EQ(side->walk.entries.size(), 4u);
  EXPECT_EQ(side->walk.ignored_folders, 2u);
  ASSERT_EQ(side->hashes.size(), 4u);
  EXPECT_EQ(side->hashes.at("a.txt"), blake3_hex("hello"));
  EXPECT_EQ(side->hashes.at("weird\\name.txt"), blake3_hex("w"));
  EXPECT_EQ(side->hashes.at("docs/sub/c.bin"), blake3_hex(std::string(1000, 'c')));
  for (const auto& entry : side->walk.entries) EXPECT_EQ(side->hashes.count(entry.relative_path), 1u);

  const auto unhashed = walk_and_hash_task(root, root, matcher, false);
  ASSERT_TRUE(unhashed.has_value());
  EXPECT_EQ(unhashed->walk.entries.size(), 4u);
  EXPECT_TRUE(unhashed->hashes.empty());
}

// Deleting between the walk and the hashing reproduces a file that vanishes while a sync is being
// planned. The hashing step must then remove the entry from the walk result too, so that no entry
// is left without a digest: 4 listed, 3 remain in both.
TEST_F(LocalWalkTest, AFileGoneBeforeItsHashIsSimplyNotThere) {
  auto walk = scan_local_tree(root, root, matcher);
  ASSERT_TRUE(walk.has_value());
  fs::remove(root / "docs/b.txt");
  LocalSide side{std::move(*walk), {}};
  const auto hashed = hash_listed_files(root, side);
  ASSERT_TRUE(hashed.has_value()) << hashed.error().message();
  EXPECT_EQ(side.hashes.count("docs/b.txt"), 0u);
  EXPECT_EQ(side.hashes.size(), 3u);
  EXPECT_TRUE(std::none_of(side.walk.entries.begin(), side.walk.entries.end(),
                           [](const auto& e) { return e.relative_path == "docs/b.txt"; }));
  EXPECT_EQ(side.walk.entries.size(), 3u);
  EXPECT_TRUE(side.walk.unreadable.empty()) << "a vanished file is no failure to report";
}

TEST_F(LocalWalkTest, EmptyFileHashesToTheEmptyDigest) {
  // Scanning starts at docs, yet the digest is still looked up as "docs/empty", relative to the
  // local root.
  write_file(root / "docs/empty", "");
  const auto side = walk_and_hash_task(root, root / "docs", matcher, true);
  ASSERT_TRUE(side.has_value());
  const auto it = std::find_if(side->walk.entries.begin(), side->walk.entries.end(),
                               [](const auto& e) { return e.relative_path == "docs/empty"; });
  ASSERT_NE(it, side->walk.entries.end());
  EXPECT_EQ(it->size, 0u);
  EXPECT_EQ(side->hashes.at("docs/empty"), blake3_hex(""));
}

// Depth first in name order: a folder's entries come where its name sorts
// among its siblings, so paths compare component by component.
bool in_walk_order(const std::string& a, const std::string& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    // The slash ranks below every other byte, which plain comparison would not do: '-' is 45 and
    // '/' is 47, so "a-b" would come before "a/x". Here '/' is 0 and '-' is 46, so the contents of
    // "a" come first. The cast keeps bytes from 0x80 up from turning negative.
    const auto rank = [](char c) { return c == '/' ? 0 : static_cast<unsigned char>(c) + 1; };
    return rank(x) < rank(y);
  });
}

// A tree of thousands of entries in more folders than one round of the walk
// names is looked at on the pool, round after round; what comes out must be
// what one thread walking alone gives: every file once, in walk order, with
// its own size, and the counts and first skipped names as met in walk order.
TEST(LocalWalkRounds, ALargeTreeComesOutAsOneThreadWalkingAloneGivesIt) {
  TempDir dir;
  const fs::path root = dir / "root";
  std::vector<std::string> listed;
  std::uint64_t tmp_files = 0;
  for (int f = 0; f < 80; ++f) {
    // Starting at 10 keeps folder numbers at two digits, f10 to f89, so name order equals number
    // order and the size check below can cut them out by position.
    const std::string folder = "f" + std::to_string(10 + f);
    for (int i = 0; i < 30; ++i) {
      // This picks i = 3, 10, 17 and 24, so each of the 80 folders has 4 ignored files, 320 in
      // total, and 26 listed ones.
      const bool tmp = i % 7 == 3;
      const std::string rel = folder + "/n" + std::to_string(10 + i) + (tmp ? ".tmp" : ".txt");
      write_file(root / rel, std::string(static_cast<std::size_t>(f + i), 'x'));
      if (tmp) {
        ++tmp_files;
      } else {
        listed.push_back(rel);
      }
    }
    // True for f = 4, 14, up to 74, which is 8 folders. Each gets one ignored cache folder, hence
    // the 8 expected below, and a link that must not be listed.
    if (f % 10 == 4) {
      for (int i = 0; i < 5; ++i) {
        const std::string rel = folder + "/sub/deep" + std::to_string(i);
        write_file(root / rel, std::string(static_cast<std::size_t>(i), 'y'));
        listed.push_back(rel);
      }
      write_file(root / folder / "cache/hidden.txt", "h");
      fs::create_symlink(root / folder / "n10.txt", root / folder / "link");
    }
  }
  // Two folders far apart each get a name that is not UTF-8 and one with a tab. Neither is added
  // to the listed paths; they show whose name is kept as the first one skipped.
  for (const char* folder : {"f25", "f75"}) {
    write_file(root / folder / "bad\xff", "b");
    write_file(root / folder / "tab\tname.txt", "t");
  }
  std::sort(listed.begin(), listed.end(), in_walk_order);
  const IgnoreMatcher matcher = IgnoreRuleCache().matcher(true, "cache\n*.tmp");

  testing::LogCapture log;
  const auto walk = scan_local_tree(root, root, matcher);
  ASSERT_TRUE(walk.has_value()) << walk.error().message();
  std::vector<std::string> order;
  for (const auto& entry : walk->entries) {
    order.push_back(entry.relative_path);
    const std::string name = fs::path(entry.relative_path).filename().string();
    // The size is worked back from the path, so an entry paired with another file's size is
    // noticed. For f25/n14.txt it is 25 - 10 + 14 - 10 = 19 bytes, and for sub/deep3 it is 3.
    const std::uint64_t expected_size = name.starts_with("deep")
                                            ? std::stoull(name.substr(4))
                                            : std::stoull(entry.relative_path.substr(1, 2)) - 10 +
                                                  std::stoull(name.substr(1, 2)) - 10;
    EXPECT_EQ(entry.size, expected_size) << entry.relative_path;
  }
  EXPECT_EQ(order, listed);
  EXPECT_EQ(walk->ignored_files, tmp_files);
  EXPECT_EQ(walk->ignored_folders, 8u);
  EXPECT_EQ(walk->not_utf8.count, 2u);
  EXPECT_EQ(walk->not_utf8.first, "f25/bad\xEF\xBF\xBD");
  EXPECT_EQ(walk->unsyncable.count, 2u);
  EXPECT_EQ(walk->unsyncable.first, "f25/tab\tname.txt");
  const auto messages = log.messages(kDifferTarget);
  // Gives the position of a message in the log, so comparing two positions compares the order in
  // which they were written. Warnings have to follow walk order even when folders are looked at in
  // parallel.
  const auto warned = [&](const std::string& text) {
    return std::find(messages.begin(), messages.end(), text) - messages.begin();
  };
  EXPECT_LT(warned("Skipped local entry whose name rclone cannot sync intact: f25/tab\tname.txt"),
            warned("Skipped local entry whose name rclone cannot sync intact: f75/tab\tname.txt"));

  // Handed over one by one, the same entries come in the same order.
  std::vector<std::string> handed;
  // With a callback the entries are handed over and not collected, so the result's own list stays
  // empty while the callback can move strings out of each entry.
  const auto sunk = scan_local_tree(root, root, matcher, [&](LocalFileEntry&& entry) {
    handed.push_back(std::move(entry.relative_path));
  });
  ASSERT_TRUE(sunk.has_value());
  EXPECT_TRUE(sunk->entries.empty());
  EXPECT_EQ(handed, listed);
}

TEST(LocalPaths, RelativePathTable) {
  struct Case {
    const char* root;
    const char* path;
    // An empty string means the path is the root itself, while no value means it lies outside. The
    // /data/rooted row shows that whole components are compared, not leading characters.
    std::optional<std::string> relative;
  } cases[] = {
      {"/data/root", "/data/root/a/b.txt", "a/b.txt"},
      {"/data/root/", "/data/root//a/./b.txt", "a/b.txt"},
      {"/data/root", "/data/root", ""},
      {"/data/root", "/data/rooted/a", std::nullopt},
      {"/data/root", "/data", std::nullopt},
      {"/", "/x\\y", "x\\y"},
      {"rel", "rel/a", "a"},
      {"/rel", "rel/a", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.root) + " | " + c.path);
    EXPECT_EQ(local_relative_path(c.root, c.path), c.relative);
  }
  EXPECT_EQ(local_entry_path("/data/root", "/elsewhere/x"), "/elsewhere/x");  // keeps its full form
}

TEST(LocalPaths, Utf8Table) {
  struct Case {
    std::string text;
    bool valid;
    // Each byte that cannot be decoded becomes one U+FFFD, so the two leftover bytes of "cut" give
    // two of them and the three surrogate bytes give three.
    std::string lossy;
  } cases[] = {
      {"plain.txt", true, "plain.txt"},
      {"caf\xc3\xa9", true, "caf\xc3\xa9"},
      {"\xf0\x9f\x98\x80", true, "\xf0\x9f\x98\x80"},
      {"bad\xff", false, "bad\xef\xbf\xbd"},
      {"\xc0\xaf", false, "\xef\xbf\xbd\xef\xbf\xbd"},                  // overlong "/"
      {"\xed\xa0\x80", false, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // a surrogate
      {"cut\xe2\x82", false, "cut\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(lossy_utf8(c.text));
    EXPECT_EQ(is_valid_utf8(c.text), c.valid);
    EXPECT_EQ(lossy_utf8(c.text), c.lossy);
  }
}

}  // namespace
}  // namespace tolvaren::sync_engine
