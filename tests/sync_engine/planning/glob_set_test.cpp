#include "sync_engine/planning/glob_set.h"

#include <gtest/gtest.h>

namespace tolvaren::sync_engine {
namespace {

TEST(Glob, MatchingRulesTable) {
  struct Case {
    const char* glob;
    const char* text;
    bool matches;
  } cases[] = {
      // "*" and "?" also match the separator.
      {"*.log", "app.log", true},
      {"*.log", "logs/app.log", true},
      {"*.log", "app.logs", false},
      {"a?c", "a/c", true},
      {"a?c", "ac", false},
      {"?", "/", true},
      // "**" as whole segments.
      {"**", "any/thing/at/all", true},
      {"**/x", "x", true},
      {"**/x", "a/b/x", true},
      {"**/x", "ax", false},
      {"x/**", "x/y/z", true},
      {"x/**", "x", false},
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"a/**/b", "ab", false},
      {"**/x/**", "x/y", true},
      {"**/x/**", "a/x/y", true},
      {"**/x/**", "a/x", false},
      {"a**b", "a/x/b", true},  // not a whole segment: acts as "*"
      // Classes.
      {"*.py[cod]", "x.pyc", true},
      {"*.py[cod]", "x.pyx", false},
      {"[a-c]", "b", true},
      {"[a-c]", "d", false},
      {"[!a]", "b", true},
      {"[!a]", "a", false},
      {"[^a]", "/", true},
      {"[]]", "]", true},
      {"[a-]", "-", true},
      {"[é]x", "éx", true},
      // Braces.
      {"{a,b}.txt", "b.txt", true},
      {"{a,b}.txt", "c.txt", false},
      {"x{,y}", "x", true},
      {"x{,y}", "xy", true},
      {"{a,{b,c}}", "c", true},
      {"{*.md,docs/**}", "docs/x/y", true},
      {"a}", "a}", true},  // a stray "}" or "," is an ordinary character
      {"a,b", "a,b", true},
      // No escapes; case-sensitive; whole text.
      {"a\\b", "a\\b", true},
      {"a\\*", "a\\zz", true},
      {"a\\*", "a*", false},
      {"ABC", "abc", false},
      {"abc", "xabc", false},
      {"?.txt", "é.txt", true},  // one character, not one byte
      {"a?b",
       "a\xff"
       "b",
       true},  // a stray byte is one character too
      {"a??b",
       "a\xc3\xa9"
       "b",
       false},
      {"", "", true},
      {"", "a", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.glob) + " ~ " + c.text);
    const auto glob = Glob::compile(c.glob);
    ASSERT_TRUE(glob.has_value());
    EXPECT_EQ(glob->matches(c.text), c.matches);
    std::vector<Glob> one{*glob};
    EXPECT_EQ(GlobSet(std::move(one)).matches(c.text), c.matches);
  }
}

TEST(Glob, MalformedGlobsDoNotCompile) {
  for (const char* bad : {"[abc", "*.py[", "{a,b", "x{a", "[z-a]", "{a,[b}"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Glob::compile(bad).has_value());
  }
}

TEST(Glob, DeepBraceNestingIsRefusedNotACrash) {
  const auto nest = [](int depth) { return std::string(depth, '{') + "a" + std::string(depth, '}'); };
  ASSERT_TRUE(Glob::compile(nest(32)));
  EXPECT_TRUE(Glob::compile(nest(32))->matches("a"));
  EXPECT_TRUE(Glob::compile(
      "{a}{b}{c}{d}{e}{f}{g}{h}{i}{j}{k}{l}{m}{n}{o}{p}{q}{r}{s}{t}{u}{v}{w}{x}{y}{z}{0}{1}{2}{3}{4}{5}{6}"));
  EXPECT_FALSE(Glob::compile(nest(33)));
  EXPECT_FALSE(Glob::compile(nest(100000)));
}

TEST(GlobSet, MatchesWhenAnyMemberMatches) {
  std::vector<Glob> globs;
  for (const char* g : {"*.tmp", "build/**", "**/cache"}) globs.push_back(*Glob::compile(g));
  const GlobSet set(std::move(globs));
  EXPECT_EQ(set.size(), 3u);
  EXPECT_TRUE(set.matches("a/b.tmp"));
  EXPECT_TRUE(set.matches("build/x"));
  EXPECT_TRUE(set.matches("deep/cache"));
  EXPECT_FALSE(set.matches("src/main.cpp"));
  EXPECT_FALSE(GlobSet({}).matches("anything"));
}

// The set rules members out by the literals a text lacks before running
// them; that must never rule out a member that matches: literals at either
// end of the text, of one byte, of bytes beyond ASCII, texts of one byte.
TEST(GlobSet, AgreesWithItsMembersOneByOne) {
  const char* const patterns[] = {"*.tmp", "~*", "x", "*\xC3\xA9*", "a/**/b", "{foo,bar}.txt", "*.[ch]", "**/cache/**"};
  const char* const texts[] = {"a.tmp",     ".tmp",    "~",       "~x",     "x",        "\xC3\xA9", "caf\xC3\xA9ine",
                               "a/b",       "foo.txt", "bar.txt", "q.h",    "t",        "",         "cache/x",
                               "x/cache/y", "tmp.",    "xx",      "a.tmpx", "oofoo.txt"};
  std::vector<Glob> all;
  for (const char* pattern : patterns) all.push_back(*Glob::compile(pattern));
  const GlobSet whole(all);
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    bool any = false;
    for (const Glob& glob : all) {
      SCOPED_TRACE(glob.pattern());
      EXPECT_EQ(GlobSet({glob}).matches(text), glob.matches(text));
      any = any || glob.matches(text);
    }
    EXPECT_EQ(whole.matches(text), any);
  }
}

TEST(GlobSet, ManyStarsStayLinear) {
  // A backtracking matcher would take exponential time here.
  const auto glob = Glob::compile("*a*a*a*a*a*a*a*a*a*a*b");
  ASSERT_TRUE(glob);
  EXPECT_FALSE(glob->matches(std::string(5000, 'a')));
}

}  // namespace
}  // namespace tolvaren::sync_engine
