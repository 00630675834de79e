#pragma once
// Well-formed UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF)
// for text that comes from outside programs.
#include <cstddef>
#include <string>
#include <string_view>

namespace tolvaren {

// The length of the well-formed sequence that starts at `text[i]`, or 0.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i);

bool is_valid_utf8(std::string_view text);

// The text with every ill-formed sequence replaced by U+FFFD, one replacement
// per byte that cannot start a well-formed sequence.
std::string lossy_utf8(std::string_view text);

// The text without the Unicode white space (the White_Space property: ASCII
// blanks, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000) at its start and end.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace tolvaren
