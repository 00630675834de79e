/*
 * Checks three UTF-8 helpers on raw byte strings: one that replaces ill-formed bytes, one that
 * reports validity, and one that trims white space. The first two run over the same table, so a
 * text that needs a replacement must also be reported as invalid.
 */
#include "common/utf8.h"

#include <gtest/gtest.h>

namespace tolvaren {
namespace {

TEST(Utf8, IllFormedSequencesAreReplacedByteByByte) {
  struct Case {
    std::string in;
    std::string lossy;
    bool valid;
  };
  // U+FFFD in UTF-8. It stands in once per bad byte, not once per sequence, so the cut two-byte
  // tail E2 82 becomes two of them.
  const std::string r = "\xef\xbf\xbd";
  const Case cases[] = {
      {"plain", "plain", true},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true},
      {"a\xffz", "a" + r + "z", false},
      {"\xc0\xaf", r + r, false},                  // overlong
      {"\xed\xa0\x80", r + r + r, false},          // surrogate
      {"\xf4\x90\x80\x80", r + r + r + r, false},  // past U+10FFFF
      {"cut \xe2\x82", "cut " + r + r, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(lossy_utf8(c.in), c.lossy);
    EXPECT_EQ(is_valid_utf8(c.in), c.valid);
  }
}

TEST(Utf8, TrimsUnicodeWhiteSpaceAtBothEndsOnly) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"\u00A0https://x\u3000", "https://x"},
      {"\u2028\u2000\u200A a b \u202F\u205F\u0085\u1680", "a b"},
      {"a\u00A0b", "a\u00A0b"},
      {"\u200Bzero-width\u200B", "\u200Bzero-width\u200B"},  // not white space
      {"\xC2", "\xC2"},                                      // a cut sequence stays
  };
  for (const auto& [text, trimmed] : cases) EXPECT_EQ(trim_unicode_space(text), trimmed);
}

}  // namespace
}  // namespace tolvaren
