#include "sync_engine/core/path_map.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sync_engine/core/diff_maps.h"

namespace tolvaren::sync_engine {
namespace {

TEST(PathMap, FindsReplacesAndDropsAcrossGrowth) {
  PathMap<int> map;
  EXPECT_EQ(map.find("a"), nullptr);
  for (int i = 0; i < 5000; ++i) map.insert_or_assign("d/" + std::to_string(i), i);
  map.insert_or_assign("d/7", -7);  // replaced, not added
  ASSERT_EQ(map.size(), 5000u);
  for (int i = 0; i < 5000; ++i) {
    const int* found = map.find("d/" + std::to_string(i));
    ASSERT_NE(found, nullptr) << i;
    EXPECT_EQ(*found, i == 7 ? -7 : i);
  }
  EXPECT_FALSE(map.contains("d/5000"));
  EXPECT_FALSE(map.contains("d/"));

  map.erase_if([](std::string_view, int value) { return value % 2 != 0; });
  EXPECT_EQ(map.size(), 2500u);
  EXPECT_TRUE(map.contains("d/4998"));
  EXPECT_FALSE(map.contains("d/4999"));
  int previous = -1;
  for (const auto& [path, value] : map) {  // the rest keep their order
    EXPECT_GT(value, previous) << path;
    previous = value;
  }
}

TEST(PathMap, KeysAndKeptTextsOutliveAMove) {
  PathMap<std::string_view> map;
  const std::string long_text(100'000, 'x');  // a block of its own
  map.insert_or_assign("a", map.arena().keep(long_text));
  map.insert_or_assign("", map.arena().keep("empty path"));
  {
    PathMap<std::string_view> moved = std::move(map);
    ASSERT_NE(moved.find("a"), nullptr);
    EXPECT_EQ(*moved.find("a"), long_text);
    ASSERT_NE(moved.find(""), nullptr);
    EXPECT_EQ(*moved.find(""), "empty path");
  }
  // The moved-from map starts afresh, never writing into the blocks it gave
  // away (freed by now).
  map.insert_or_assign("b", map.arena().keep("after the move"));
  ASSERT_NE(map.find("b"), nullptr);
  EXPECT_EQ(*map.find("b"), "after the move");
}

// The cursor's hint only speeds lookups up: in any order, a path missing,
// looked up twice or after the map's last entry, it finds what the map finds.
TEST(PathCursor, FindsWhatTheMapFindsInAnyOrder) {
  PathMap<int> map;
  for (int i = 0; i < 10; ++i) map.insert_or_assign("p" + std::to_string(i), i);
  const struct {
    const char* name;
    std::vector<std::string> lookups;
  } cases[] = {
      {"in the map's order", {"p0", "p1", "p2", "p3", "p4", "p5", "p6", "p7", "p8", "p9"}},
      {"backwards", {"p9", "p8", "p7", "p6", "p5", "p4", "p3", "p2", "p1", "p0"}},
      {"runs with gaps", {"p3", "p4", "p5", "p0", "p1", "p8", "p9", "p2"}},
      {"missing paths between", {"p0", "x", "p1", "p10", "p2", "", "p"}},
      {"the same path twice", {"p4", "p4", "p5", "p5"}},
      {"past the last entry", {"p9", "p9", "p0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PathCursor<int> cursor(map);
    for (const std::string& path : c.lookups) {
      EXPECT_EQ(cursor.find(path), map.find(path)) << path;
      EXPECT_EQ(find_path(cursor, path), map.find(path)) << path;
    }
  }
}

// A stored digest is read back only from its canonical text: anything else is
// no digest at all, so that a damaged row compares unequal to every file.
TEST(DigestText, ReadsBackOnlyTheCanonicalText) {
  Blake3Digest digest;
  for (std::size_t i = 0; i < digest.bytes.size(); ++i) digest.bytes[i] = static_cast<std::uint8_t>(i * 37 + 5);
  const std::string canonical = to_hex(digest);
  ASSERT_EQ(canonical.size(), 64u);
  EXPECT_EQ(digest_from_hex(canonical), digest);
  EXPECT_EQ(digest_from_hex(std::string(64, 'f'))->bytes[31], 0xff);
  const auto with = [&](std::size_t at, char c) {
    std::string text = canonical;
    text[at] = c;
    return text;
  };
  const struct {
    const char* name;
    std::string text;
  } rejected[] = {
      {"upper case", with(3, 'A')},
      {"a letter past f", with(10, 'g')},
      {"the last digit not one", with(63, 'z')},
      {"a byte past ASCII", with(0, '\xff')},
      {"a NUL inside", with(20, '\0')},
      {"one digit short", canonical.substr(1)},
      {"one digit more", canonical + "0"},
      {"empty", ""},
  };
  for (const auto& c : rejected) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(digest_from_hex(c.text).has_value());
  }
}

}  // namespace
}  // namespace tolvaren::sync_engine
