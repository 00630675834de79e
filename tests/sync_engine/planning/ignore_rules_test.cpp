/*
 * Tests the path from stored settings to the answer whether a path is ignored. Settings yield an
 * on/off flag and a pattern text; the text is split into lines, each line is expanded into globs,
 * and IgnoreRuleCache hands out a matcher over the resulting GlobSet. Tables check the single
 * steps, and other tests run the whole chain, with a database or with several threads. A matcher
 * without a set ignores nothing, which is how disabled rules and texts without patterns behave.
 */
#include "sync_engine/planning/ignore_rules.h"

#include <gtest/gtest.h>

#include <thread>

#include "db/settings.h"
#include "test_support/db_fixture.h"

namespace tolvaren::sync_engine {
namespace {

using Lines = std::vector<std::string>;

TEST(IgnoreRules, ExamplesTable) {
  IgnoreRuleCache cache;
  const std::string defaults = default_ignore_patterns();
  struct Case {
    const std::string* patterns;  // null: the rules are off
    std::string path;
    bool ignored;
  };
  const std::string user = "build\n/docs/*.md/\n[abc\n*.log\n# comment, temp\n";
  const std::string comment_only = "# nothing here";
  const Case cases[] = {
      // The default list.
      {&defaults, "node_modules/x/y.js", true},
      {&defaults, "src/node_modules/x.js", true},
      {&defaults, "dir/.DS_Store", true},
      {&defaults, "logs/app.log", true},
      {&defaults, "a\\b\\c\\Thumbs.db", true},
      {&defaults, "x.pyc", true},
      {&defaults, ".git/HEAD", true},
      {&defaults, "pkg/.git/objects/ab", true},
      {&defaults, ".env", true},
      {&defaults, "config/.env.local", true},
      {&defaults, "foo.egg-info/PKG-INFO", true},
      {&defaults, "src/main.rs", false},
      {&defaults, "Build/out.txt", false},  // case-sensitive
      {&defaults, "notes.txt", false},
      {&defaults, "node_modules", false},  // "x/**" is what lies below x, not x itself
      {&defaults, "", false},
      {&defaults, "/", false},
      {&defaults, "   ", false},
      // A user list: the name at any depth and everything inside it.
      {&user, "build", true},
      {&user, "a/build", true},
      {&user, "a/build/x.o", true},
      {&user, "Build", false},
      {&user, "docs/a.md", true},
      {&user, "x/docs/a.md", true},
      {&user, "docs/sub/a.md", true},  // "*" crosses "/"
      {&user, "readme.md", false},
      {&user, "deep/down/app.log", true},  // the unclosed "[" is dropped; the rest still works
      {&user, "temp", true},               // a comment is a piece: what follows the comma counts
      {&user, "a", false},
      {&comment_only, "anything.log", false},  // the user text wins even without patterns
      {nullptr, "node_modules/x/y.js", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE((c.patterns == &defaults ? "defaults" : c.patterns ? *c.patterns : "off") + " ~ " + c.path);
    // The cache is shared by all rows, so matchers for different texts must not affect one
    // another.
    const IgnoreMatcher matcher = cache.matcher(c.patterns != nullptr, c.patterns ? *c.patterns : "");
    EXPECT_EQ(is_ignored(matcher, c.path), c.ignored);
  }
}

TEST(IgnoreRules, DefaultListHas96PatternsInOrder) {
  IgnoreRuleCache cache;
  const Lines lines = ignore_pattern_lines(default_ignore_patterns());
  ASSERT_EQ(lines.size(), 96u);
  EXPECT_EQ(lines.front(), ".DS_Store");
  // Indexes count from zero, so this is the fourth pattern. Adding, removing or moving a default
  // pattern means updating the count and these positions.
  EXPECT_EQ(lines[3], "$RECYCLE.BIN/**");
  EXPECT_EQ(lines[36], "*.py[cod]");
  EXPECT_EQ(lines.back(), ".history/**");
  EXPECT_EQ(default_ignore_patterns().find('\r'), std::string::npos);
  // Every default glob compiles: the set holds all expansions.
  std::size_t globs = 0;
  for (const std::string& line : lines) {
    for (const std::string& glob : expand_ignore_pattern(line)) {
      SCOPED_TRACE(glob);
      EXPECT_TRUE(Glob::compile(glob).has_value());
      ++globs;
    }
  }
  const IgnoreMatcher matcher = cache.matcher(true, default_ignore_patterns());
  ASSERT_TRUE(matcher.has_set());
  // Equal counts mean that no expansion was dropped while the set was built, as a malformed glob
  // would be.
  EXPECT_EQ(matcher.set()->size(), globs);
}

// The text is split at line breaks and commas first. Each piece is then trimmed, its backslashes
// become slashes and its outer slashes go; pieces that are empty or begin with "#" are left out.
// Splitting first is why "# old,build" still yields "build".
TEST(IgnoreRules, PatternLinesTable) {
  struct Case {
    const char* text;
    Lines lines;
  } cases[] = {
      {"a,b\r\nc", {"a", "b", "c"}},
      {"# old,build", {"build"}},
      {"  \n , ,\n# c\n\n", {}},
      {"\\dir\\sub\\", {"dir/sub"}},
      {"/build/, //x//", {"build", "x"}},
      {" a b ", {"a b"}},
      {"a\rb", {"a\rb"}},  // a lone carriage return is no line break
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ignore_pattern_lines(c.text), c.lines);
  }
}

TEST(IgnoreRules, ExpansionTable) {
  struct Case {
    const char* pattern;
    Lines globs;
  } cases[] = {
      {"node_modules/**", {"node_modules/**", "**/node_modules/**"}},
      {"*.log", {"*.log", "**/*.log", "*.log/**", "**/*.log/**"}},
      {"**/x", {"**/x", "**/x/**", "**/**/x/**"}},
      {"**", {"**", "**/**", "**/**/**"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(expand_ignore_pattern(c.pattern), c.globs);
  }
}

TEST(IgnoreRules, NormalizeTable) {
  // Whitespace has to go before the slashes, because the blanks here hide the outer slashes from
  // the ends of the text.
  EXPECT_EQ(normalize_ignore_path("  /a\\b/c/ "), "a/b/c");
  EXPECT_EQ(normalize_ignore_path("///"), "");
  EXPECT_EQ(normalize_ignore_path(" \t"), "");
}

// A missing switch means on. A stored one counts as on only if it reads "true" after trimming, in
// any letter case, so "1", "yes" and an empty value turn the rules off. A blank pattern text falls
// back to the defaults, but a text holding just a comment does not.
TEST(IgnoreRules, SettingsTable) {
  IgnoreRuleCache cache;
  using Opt = std::optional<std::string>;
  struct Case {
    Opt enabled;
    Opt patterns;
    bool on;
    bool defaults;
  } cases[] = {
      {std::nullopt, std::nullopt, true, true},
      {"FALSE", std::nullopt, false, true},
      {"  false ", std::nullopt, false, true},
      {" TRUE  ", std::nullopt, true, true},
      {"True", std::nullopt, true, true},
      {"1", std::nullopt, false, true},
      {"", std::nullopt, false, true},
      {"yes", std::nullopt, false, true},
      {std::nullopt, "   \n ", true, true},
      {std::nullopt, "", true, true},
      {std::nullopt, "# a comment", true, false},
      {std::nullopt, "*.bak", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.enabled.value_or("<missing>") + " / " + c.patterns.value_or("<missing>"));
    const IgnoreSettings s = ignore_settings_from(c.enabled, c.patterns);
    EXPECT_EQ(s.enabled, c.on);
    // The patterns are dereferenced only in rows that do not expect the defaults, and those rows
    // all set them.
    EXPECT_EQ(s.pattern_text, c.defaults ? default_ignore_patterns() : *c.patterns);
  }
  // The user's comment-only text replaces the defaults and ignores nothing.
  const IgnoreSettings comment = ignore_settings_from(std::nullopt, "# a comment");
  EXPECT_FALSE(cache.matcher(comment.enabled, comment.pattern_text).has_set());
}

TEST(IgnoreRules, LoadsTheStoredSettings) {
  IgnoreRuleCache cache;
  testing::TestDb store;
  EXPECT_TRUE(is_ignored(load_ignore_rules(cache, store.db()), "node_modules/x/y.js"));  // nothing stored: defaults

  ASSERT_TRUE(db::set_setting(store.db(), "syncIgnorePatterns", "*.bak, scratch"));
  // The same cache served the defaults a moment ago, so a changed setting must take effect without
  // clearing it.
  const IgnoreMatcher user = load_ignore_rules(cache, store.db());
  EXPECT_TRUE(is_ignored(user, "a/b.bak"));
  EXPECT_TRUE(is_ignored(user, "scratch/x"));
  EXPECT_FALSE(is_ignored(user, "node_modules/x/y.js"));  // replaced, not merged
  // Settings carry the text as stored; splitting and trimming happen later, when the matcher is
  // built.
  EXPECT_EQ(read_ignore_settings(store.db()).pattern_text, "*.bak, scratch");

  ASSERT_TRUE(db::set_setting(store.db(), "syncIgnoreEnabled", " FALSE "));
  EXPECT_FALSE(load_ignore_rules(cache, store.db()).has_set());
  // The stored patterns were not touched while the rules were off, so switching back on gives a
  // set again.
  ASSERT_TRUE(db::set_setting(store.db(), "syncIgnoreEnabled", "True"));
  EXPECT_TRUE(load_ignore_rules(cache, store.db()).has_set());
}

TEST(IgnoreRules, NoSetWhenOffOrWithoutPatterns) {
  IgnoreRuleCache cache;
  EXPECT_FALSE(cache.matcher(false, default_ignore_patterns()).has_set());
  EXPECT_FALSE(cache.matcher(true, "").has_set());
  // The comma splits this into a blank piece and "# x", and neither leaves a pattern.
  EXPECT_FALSE(cache.matcher(true, " , # x\n").has_set());
  EXPECT_FALSE(is_ignored(IgnoreMatcher(), "a.log"));
}

TEST(IgnoreRules, EqualTextsShareOneSet) {
  IgnoreRuleCache cache;
  const IgnoreMatcher a = cache.matcher(true, "alpha-cache\nbeta-cache");
  // After parsing, this text gives the same two lines as the one above, so sharing depends on the
  // patterns and not on the raw text.
  const IgnoreMatcher b = cache.matcher(true, "# same rules\r\n /alpha-cache/ , beta-cache\\\n");
  const IgnoreMatcher c = cache.matcher(true, "alpha-cache");
  ASSERT_TRUE(a.has_set());
  // Comparing addresses is meaningful because a, b and c are all still alive; two live sets cannot
  // have the same address.
  EXPECT_EQ(a.set().get(), b.set().get());
  EXPECT_NE(a.set().get(), c.set().get());
  EXPECT_EQ(cache.matcher(true, default_ignore_patterns()).set().get(),
            cache.matcher(true, default_ignore_patterns()).set().get());

  // Also when many threads build the same new text at once.
  std::vector<const GlobSet*> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // Each thread writes its own element of a vector that is already full size, so no lock is
    // needed. The index is captured by value because the loop goes on changing it. Only the
    // address is kept and it is never dereferenced.
    threads.emplace_back([&cache, &seen, i] { seen[i] = cache.matcher(true, "gamma-*.part").set().get(); });
  }
  // All threads must be joined before seen is read.
  for (auto& t : threads) t.join();
  for (const GlobSet* s : seen) EXPECT_EQ(s, seen.front());
}

}  // namespace
}  // namespace tolvaren::sync_engine
