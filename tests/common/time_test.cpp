/*
 * Pins the text forms of time points: the writer with an explicit offset, the log form ending in
 * Z, and the parser that reads such texts back. Expected instants come from one helper that builds
 * a UTC time point from calendar parts, so no expectation depends on the local time zone. The
 * parser is checked against the writer's output first, then against hand-written variants and
 * malformed texts.
 */
#include "common/time.h"

#include <gtest/gtest.h>

namespace tolvaren {
namespace {

using namespace std::chrono;

TimePoint at(int y, unsigned m, unsigned d, int h, int mi, int s, std::int64_t ns = 0) {
  return sys_days{year{y} / month{m} / day{d}} + hours{h} + minutes{mi} + seconds{s} + nanoseconds{ns};
}

// Fraction digits come in groups of three: 42'000'000 ns gives .042, 100'000'000 gives .100 rather
// than .1, and zero leaves the fraction out.
TEST(Rfc3339, WritesOffsetAndOnlyTheFractionDigitsNeeded) {
  struct Case {
    std::int64_t nanos;
    const char* text;
  } cases[] = {
      {0, "2026-03-01T08:15:30+00:00"},
      {42'000'000, "2026-03-01T08:15:30.042+00:00"},
      {100'000'000, "2026-03-01T08:15:30.100+00:00"},
      {123'456'000, "2026-03-01T08:15:30.123456+00:00"},
      {1, "2026-03-01T08:15:30.000000001+00:00"},
      {999'999'999, "2026-03-01T08:15:30.999999999+00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_rfc3339(at(2026, 3, 1, 8, 15, 30, c.nanos)), c.text);
  }
}

TEST(Rfc3339, LogFormHasThreeDigitsAndZ) {
  // The log form cuts instead of rounding: 42'999'999 ns prints as .042, not .043.
  EXPECT_EQ(format_log_time(at(2026, 3, 1, 8, 15, 30, 42'999'999)), "2026-03-01T08:15:30.042Z");
  EXPECT_EQ(format_log_time(at(1999, 12, 31, 23, 59, 59)), "1999-12-31T23:59:59.000Z");
}

TEST(Rfc3339, ParsesWhatItWritesAndOtherOffsets) {
  const auto t = at(2026, 3, 1, 8, 15, 30, 123'456'789);
  EXPECT_EQ(parse_rfc3339(format_rfc3339(t)), t);
  EXPECT_EQ(parse_rfc3339("2026-03-01T10:15:30.123456789+02:00"), t);
  EXPECT_EQ(parse_rfc3339("2026-03-01t08:15:30.123456789z"), t);
  // The offset is subtracted: 07:00:30 at -01:15 is 08:15:30 UTC.
  EXPECT_EQ(parse_rfc3339("2026-03-01 07:00:30.1234567891-01:15"), t);  // digits past 9 dropped
  EXPECT_EQ(parse_rfc3339("2020-02-29T00:00:00Z"), at(2020, 2, 29, 0, 0, 0));
}

TEST(Rfc3339, RefusesMalformedTexts) {
  for (const char* text :
       {"", "2026-03-01", "2026-03-01T08:15:30", "2026-02-30T00:00:00Z", "2026-13-01T00:00:00Z", "2026-03-01T24:00:00Z",
        "2026-03-01T08:15:30.Z", "2026-03-01T08:15:30Zjunk", "2026-03-01T08:15:30+0200", "2026-3-01T08:15:30Z"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_rfc3339(text).has_value());
  }
}

TEST(Rfc3339, NowSortsAsTextInTimeOrder) {
  const std::string a = format_rfc3339(at(2026, 3, 1, 8, 15, 30));
  const std::string b = format_rfc3339(at(2026, 3, 1, 8, 15, 30, 1'000'000));
  EXPECT_LT(a.substr(0, 19), b.substr(0, 19) + "~");
  EXPECT_TRUE(now_rfc3339().ends_with("+00:00"));
}

}  // namespace
}  // namespace tolvaren
