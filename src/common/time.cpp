/*
 * Turns time points into the UTC texts used for records and log lines, and reads RFC 3339 texts
 * back. Both formatters split the time into a calendar date and a time of day, then add their own
 * fraction and zone suffix. The parser walks the text once with a shared position that its small
 * readers move forward, checks the ranges, and only then builds the time point. Nothing is kept
 * between calls.
 */
#include "common/time.h"

#include <fmt/format.h>

#include <cctype>

namespace tolvaren {
namespace {

using namespace std::chrono;

struct Split {
  year_month_day date;
  hh_mm_ss<nanoseconds> time;
};

// Flooring rather than truncating keeps the time of day from going negative before 1970: one
// nanosecond before the epoch becomes 1969-12-31 and 23:59:59.999999999.
Split split(TimePoint t) {
  const auto day = floor<days>(t);
  return {year_month_day{day}, hh_mm_ss<nanoseconds>{t - day}};
}

std::string format_date_time(const Split& s) {
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(s.date.year()),
                     static_cast<unsigned>(s.date.month()), static_cast<unsigned>(s.date.day()), s.time.hours().count(),
                     s.time.minutes().count(), s.time.seconds().count());
}

// Needs exactly `count` digits, so "7" fails for a two-digit field. `pos` and `out` change only on
// success.
bool read_digits(std::string_view text, std::size_t& pos, std::size_t count, int& out) {
  if (pos + count > text.size()) return false;
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  pos += count;
  out = value;
  return true;
}

bool expect(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

TimePoint now() { return time_point_cast<nanoseconds>(Clock::now()); }

std::string format_rfc3339(TimePoint t) {
  const Split s = split(t);
  std::string out = format_date_time(s);
  const auto nanos = s.time.subseconds().count();
  if (nanos != 0) {
    // The coarsest unit is tried first: 42'000'000 ns gives ".042", 1'500'000 ns gives ".001500".
    if (nanos % 1'000'000 == 0) {
      out += fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      out += fmt::format(".{:06}", nanos / 1'000);
    } else {
      out += fmt::format(".{:09}", nanos);
    }
  }
  out += "+00:00";
  return out;
}

std::string now_rfc3339() { return format_rfc3339(now()); }

std::string format_log_time(TimePoint t) {
  const Split s = split(t);
  // The division cuts off and does not round, so 999'999'999 ns prints as ".999" and never carries
  // into the seconds.
  return fmt::format("{}.{:03}Z", format_date_time(s), s.time.subseconds().count() / 1'000'000);
}

std::optional<TimePoint> parse_rfc3339(std::string_view text) {
  std::size_t pos = 0;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  if (!read_digits(text, pos, 4, y) || !expect(text, pos, '-') || !read_digits(text, pos, 2, mo) ||
      !expect(text, pos, '-') || !read_digits(text, pos, 2, d)) {
    return std::nullopt;
  }
  if (pos >= text.size() || (text[pos] != 'T' && text[pos] != 't' && text[pos] != ' ')) {
    return std::nullopt;
  }
  ++pos;
  if (!read_digits(text, pos, 2, h) || !expect(text, pos, ':') || !read_digits(text, pos, 2, mi) ||
      !expect(text, pos, ':') || !read_digits(text, pos, 2, sec)) {
    return std::nullopt;
  }
  std::int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t digits = 0;
    while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) {
      // Digits past the ninth are still consumed, or the end-of-text check below would reject
      // them.
      if (digits < 9) nanos = nanos * 10 + (text[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    // Scales a short fraction to nanoseconds: ".5" is 5 after one digit and 500'000'000 after
    // eight more steps.
    for (std::size_t i = digits; i < 9; ++i) nanos *= 10;
  }
  int offset_minutes = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    int oh = 0, om = 0;
    if (!read_digits(text, pos, 2, oh) || !expect(text, pos, ':') || !read_digits(text, pos, 2, om) || oh > 23 ||
        om > 59) {
      return std::nullopt;
    }
    // The sign covers the minutes too: "-05:30" is -330.
    offset_minutes = sign * (oh * 60 + om);
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;
  // A leap second (":60") is accepted as the last second of that minute.
  if (mo < 1 || mo > 12 || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  const year_month_day date{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // Catches days the month does not have, such as 30 February.
  if (!date.ok()) return std::nullopt;
  if (sec == 60) {
    sec = 59;
    nanos = 999'999'999;
  }
  TimePoint t = sys_days{date} + hours{h} + minutes{mi} + seconds{sec} + nanoseconds{nanos};
  // The text holds local time, so the offset is subtracted: 10:00+02:00 is 08:00 UTC.
  return t - minutes{offset_minutes};
}

// Half a second before the epoch gives -1, where truncation would give 0.
std::int64_t unix_seconds(TimePoint t) { return floor<seconds>(t).time_since_epoch().count(); }

}  // namespace tolvaren
