#pragma once
// What the command line prints: one line to standard output or standard
// error, written whole and flushed at once, so that lines of both streams keep
// their order in a terminal and a progress line never mixes with another.
#include <fmt/format.h>

#include <string>
#include <string_view>

namespace tolvaren::cli {

void print_line(std::string_view line);
void print_error(std::string_view line);
// Text as it stands, without a line break added (the confirmation question).
void print_text(std::string_view text);
void print_error_text(std::string_view text);

// `text` filled with spaces on the right to `width` characters (code points;
// fmt would count display columns); a longer text stays whole.
std::string pad_right(std::string_view text, std::size_t width);

}  // namespace tolvaren::cli
