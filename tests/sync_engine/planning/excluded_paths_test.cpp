/*
 * Tests how a partial download's name is derived from its target path, and which relative paths a
 * sync pair leaves out. The first tests give partial_download_path names on both sides of the
 * 255-byte limit and pass the results back to ExcludedPaths, so naming and recognition have to
 * agree. The later ones build ExcludedPaths through for_pair with one neighbour at a time, then
 * check the folder list and the answers for paths inside and beside it.
 */
#include "sync_engine/planning/excluded_paths.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/utf8.h"

namespace tolvaren::sync_engine {
namespace {

// "漢" is three bytes in UTF-8.
std::string cjk_name(std::size_t characters, std::string_view tail = ".txt") {
  std::string name;
  for (std::size_t i = 0; i < characters; ++i) name += "漢";
  return name + std::string(tail);
}

// Returns a view into the caller's string, so that string has to outlive the result. A path
// without a slash is returned whole.
std::string_view file_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The hidden form adds 18 bytes, one for the leading dot and 17 for the suffix, so 237 is the
// longest name that still fits in 255. Only the last path segment changes.
TEST(PartialDownloadPath, ANameThatFitsKeepsTheFormEarlierRunsLeftBehind) {
  EXPECT_EQ(partial_download_path("a.txt"), ".a.txt.tolvaren-partial");
  EXPECT_EQ(partial_download_path("docs/2024/a.txt"), "docs/2024/.a.txt.tolvaren-partial");
  const std::string longest(237, 'n');
  EXPECT_EQ(partial_download_path("docs/" + longest), "docs/." + longest + ".tolvaren-partial");
  EXPECT_TRUE(ExcludedPaths().excluded("docs/.a.txt.tolvaren-partial"));
  EXPECT_FALSE(ExcludedPaths().excluded("docs/a.txt.tolvaren-partial")) << "not hidden: a user's own file";
}

TEST(PartialDownloadPath, ALongNameIsCutToFitAndStaysHiddenWholeAndExcluded) {
  const ExcludedPaths excluded;
  // Each name is longer than 237 bytes, so each has to be cut: cjk_name(82, "xy.txt") is 82 * 3 +
  // 6 = 252 bytes. The run of 0xff bytes is not valid UTF-8 and therefore skips the last check.
  for (const std::string& name : {std::string(238, 'n'), std::string(255, 'n'), cjk_name(82, "xy.txt"),
                                  cjk_name(83, "x.txt"), cjk_name(84, ""), std::string(250, '\xff')}) {
    SCOPED_TRACE(name.size());
    const std::string partial = partial_download_path("docs/" + name);
    ASSERT_TRUE(partial.starts_with("docs/."));
    const std::string_view partial_name = file_name(partial);
    EXPECT_LE(partial_name.size(), 255u);
    EXPECT_TRUE(partial_name.ends_with(kPartialSuffix));
    EXPECT_TRUE(is_partial_download_name(partial_name));
    EXPECT_TRUE(excluded.excluded(partial));
    EXPECT_FALSE(excluded.excluded("docs/" + name));
    // A cut between the bytes of one character would make the name unreadable.
    if (is_valid_utf8(name)) {
      EXPECT_TRUE(is_valid_utf8(partial_name)) << partial_name;
    }
  }
}

TEST(PartialDownloadPath, LongNamesThatBeginAlikeGetPartialNamesOfTheirOwn) {
  // 80 characters make 240 bytes, already more than the 237 that fit. The tails lie beyond that
  // point, so cutting alone would give all three files one partial name.
  const std::string common = cjk_name(80, "");
  std::set<std::string> partials;
  for (const std::string tail : {"-january.pdf", "-february.pdf", "-march.pdf"}) {
    partials.insert(partial_download_path(common + tail));
  }
  EXPECT_EQ(partials.size(), 3u);
  // And the same name always gets the same partial name, so a later run
  // finds what an interrupted one left.
  EXPECT_EQ(partial_download_path(common + "-x"), partial_download_path(common + "-x"));
}

// One neighbour pair: where it lies, and the folder of this pair (local
// "/home/u/Docs", remote "gdrive:Docs") that it must exclude, if any.
struct NeighbourCase {
  const char* name;
  const char* local;
  const char* remote_fs;
  const char* remote_path;
  std::optional<std::string> excluded;
};

TEST(ExcludedPaths, AFolderAnotherPairOwnsOnEitherSideIsExcludedByWholeNames) {
  const NeighbourCase cases[] = {
      {"nested on both sides", "/home/u/Docs/Work", "gdrive:", "Docs/Work", "Work"},
      {"nested locally only", "/home/u/Docs/Photos", "gdrive:", "Pictures", "Photos"},
      {"nested remotely only", "/home/u/Elsewhere", "gdrive:", "Docs/Shared/Team", "Shared/Team"},
      {"remote path with stray slashes", "/home/u/Other", "gdrive:", "/Docs//Team/", "Team"},
      {"a sibling that begins alike", "/home/u/Docs2", "gdrive:", "Docs2", std::nullopt},
      {"the same folders", "/home/u/Docs", "gdrive:", "Docs", std::nullopt},
      {"around this pair", "/home/u", "gdrive:", "", std::nullopt},
      {"another remote's folder of that name", "/home/u/Other", "work:", "Docs/Work", std::nullopt},
  };
  for (const NeighbourCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto excluded = ExcludedPaths::for_pair("/home/u/Docs", "gdrive:", "Docs", "/home/u/.tolvaren-trash",
                                                  {NeighbourPair{c.local, c.remote_fs, c.remote_path}});
    if (c.excluded) {
      // Comparing the whole list also shows that a folder nested on both sides is listed once, and
      // that the trash folder outside /home/u/Docs adds nothing.
      EXPECT_EQ(excluded.folders(), std::vector<std::string>{*c.excluded});
      EXPECT_TRUE(excluded.excluded(*c.excluded + "/a.txt"));
      // "Work2/a.txt" begins with "Work" as text but is another folder, so a bare prefix
      // comparison would fail here.
      EXPECT_FALSE(excluded.excluded(*c.excluded + "2/a.txt"));
    } else {
      // The streamed front() is evaluated only when the check fails, which means the list has an
      // element.
      EXPECT_TRUE(excluded.folders().empty()) << excluded.folders().front();
    }
  }
}

// An empty remote path stands for the remote's root, so the neighbour's full remote path becomes
// the excluded folder even though its local folder lies outside /home/u/Cloud.
TEST(ExcludedPaths, APairOnTheWholeRemoteOwnsEveryFolderOfItsNeighbours) {
  const auto excluded = ExcludedPaths::for_pair("/home/u/Cloud", "gdrive:", "", "/home/u/.tolvaren-trash",
                                                {NeighbourPair{"/home/u/Projects", "gdrive:", "Projects/2026"}});
  EXPECT_EQ(excluded.folders(), std::vector<std::string>{"Projects/2026"});
  EXPECT_FALSE(excluded.excluded("Projects/2025/a.txt"));
}

}  // namespace
}  // namespace tolvaren::sync_engine
