#pragma once
// Time texts of the system. Everything the core writes is UTC RFC 3339 with the
// offset "+00:00" and a fraction only when it is not zero (3, 6 or 9 digits),
// so that the texts sort as text in time order.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tolvaren {

using Clock = std::chrono::system_clock;
using TimePoint = std::chrono::sys_time<std::chrono::nanoseconds>;

TimePoint now();

// "2026-03-01T08:15:30.042+00:00"; the fraction is omitted when zero and
// otherwise has 3, 6 or 9 digits, the fewest that show the time exactly.
std::string format_rfc3339(TimePoint t);
std::string now_rfc3339();

// The log record form: exactly three fraction digits and "Z".
std::string format_log_time(TimePoint t);

// Reads an RFC 3339 date-time ("T", "t" or a space between date and time; "Z",
// "z" or a numeric offset; any number of fraction digits, kept to the
// nanosecond). Returns none for anything else, including out-of-range fields.
std::optional<TimePoint> parse_rfc3339(std::string_view text);

// Whole seconds since the Unix epoch, rounded towards negative infinity.
std::int64_t unix_seconds(TimePoint t);

}  // namespace tolvaren
