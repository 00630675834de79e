/*
 * Checks how settings, which are stored as text, are written, listed and turned into numbers and
 * booleans. The two parsers are tested on bare strings first; the later tests go through a fresh
 * TestDb and show how a missing key, an unreadable value and a stored value differ.
 */
#include "db/settings.h"

#include <gtest/gtest.h>

#include "test_support/db_fixture.h"

namespace tolvaren::db {
namespace {

// The whole text must be one optional sign followed by ASCII digits. Out-of-range input gives no
// value instead of being clamped. 9223372036854775808 is refused, yet the same digits with a minus
// are INT64_MIN, so the sign has to count in the range check.
TEST(NumericSetting, AcceptsOnlySignedDecimalWithinSixtyFourBits) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> value;
  } cases[] = {
      {"42", 42},
      {"+7", 7},
      {"-5", -5},
      {"0", 0},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {" 42", std::nullopt},
      {"42 ", std::nullopt},
      {"4.0", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"12abc", std::nullopt},
      {"+-1", std::nullopt},
      {"１２", std::nullopt},  // full-width digits are not ASCII digits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_numeric_setting(c.text), c.value);
  }
}

// Each form accepts what the one before it does and more: exact text, then any letter case, then
// ASCII white space around it. Everything else is false, including "1" and "yes".
TEST(BoolSetting, EachMatchAcceptsItsOwnFormOfTrue) {
  constexpr auto kExact = BoolSettingMatch::Exact;
  constexpr auto kCase = BoolSettingMatch::IgnoreCase;
  constexpr auto kTrimmed = BoolSettingMatch::TrimmedIgnoreCase;
  struct Case {
    const char* text;
    bool exact, ignore_case, trimmed;
  } cases[] = {
      {"true", true, true, true},
      {"TRUE", false, true, true},
      {"True", false, true, true},
      {" true", false, false, true},
      {"true\n", false, false, true},
      {"\t TrUe \r\n", false, false, true},
      {"false", false, false, false},
      {"1", false, false, false},
      {"yes", false, false, false},
      {"", false, false, false},
      {"truee", false, false, false},
      {"tru", false, false, false},
      {"t r u e", false, false, false},
      {"\xc2\xa0true", false, false, false},  // no-break space is not ASCII white space
  };
  for (const auto& c : cases) {
    // PrintToString quotes and escapes the text, so cases that differ in white space can be told
    // apart in a failure.
    SCOPED_TRACE(::testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(parse_bool_setting(c.text, kExact), c.exact);
    EXPECT_EQ(parse_bool_setting(c.text, kCase), c.ignore_case);
    EXPECT_EQ(parse_bool_setting(c.text, kTrimmed), c.trimmed);
  }
}

TEST(BoolSetting, MissingKeyGivesTheCallersDefault) {
  tolvaren::testing::TestDb t;
  EXPECT_TRUE(get_bool_setting(t.db(), "someSwitch", true, BoolSettingMatch::Exact));
  EXPECT_FALSE(get_bool_setting(t.db(), "someSwitch", false, BoolSettingMatch::Exact));
  ASSERT_TRUE(set_setting(t.db(), "someSwitch", " TRUE "));
  // The spaces in " TRUE " defeat this match, and the result is false although the default is
  // true: the default stands in for a missing key, not for a value that fails to match.
  EXPECT_FALSE(get_bool_setting(t.db(), "someSwitch", true, BoolSettingMatch::IgnoreCase)) << "stored, so no default";
  EXPECT_TRUE(get_bool_setting(t.db(), "someSwitch", false, BoolSettingMatch::TrimmedIgnoreCase));
}

TEST(Settings, StoredReadReplacedAndReset) {
  tolvaren::testing::TestDb t;
  EXPECT_EQ(get_setting(t.db(), "neverWritten").value(), std::nullopt);
  ASSERT_TRUE(set_setting(t.db(), "transferCount", "4"));
  ASSERT_TRUE(set_setting(t.db(), "transferCount", "-12"));
  ASSERT_TRUE(set_setting(t.db(), "theme", "dark"));
  EXPECT_EQ(get_setting(t.db(), "transferCount").value(), "-12");
  EXPECT_EQ(get_numeric_setting(t.db(), "transferCount").value(), -12);
  // A stored text that is no number gives the same empty result as a missing key, and neither is
  // an error.
  EXPECT_EQ(get_numeric_setting(t.db(), "theme").value(), std::nullopt);
  EXPECT_EQ(get_numeric_setting(t.db(), "missing").value(), std::nullopt);
  EXPECT_EQ(get_all_settings(t.db()).value(), (SettingsMap{{"theme", "dark"}, {"transferCount", "-12"}}));
  ASSERT_TRUE(reset_settings(t.db()));
  EXPECT_TRUE(get_all_settings(t.db()).value().empty());
}

TEST(Settings, KeysAndValuesAreBoundNotSpliced) {
  tolvaren::testing::TestDb t;
  // Spliced into the SQL, the quote would end the literal and the rest would drop the table.
  const std::string key = "k'); DROP TABLE settings; --";
  ASSERT_TRUE(set_setting(t.db(), key, "v'\""));
  EXPECT_EQ(get_setting(t.db(), key).value(), "v'\"");
}

}  // namespace
}  // namespace tolvaren::db
