#pragma once
// Small text helpers shared inside the sync engine. ASCII only: letter case and
// white space rules of paths, settings and hash names are ASCII rules here.
#include <string>
#include <string_view>
#include "common/text.h"
#include "common/utf8.h"

namespace tolvaren::sync_engine::detail {

using tolvaren::is_ascii_space;

inline std::string_view trim_space(std::string_view text) { return trim_ascii_space(text); }

inline bool is_blank(std::string_view text) { return trim_space(text).empty(); }

inline std::string_view trim_leading(std::string_view text, char c) {
  while (!text.empty() && text.front() == c) text.remove_prefix(1);
  return text;
}

inline std::string_view trim_trailing(std::string_view text, char c) {
  while (!text.empty() && text.back() == c) text.remove_suffix(1);
  return text;
}

inline std::string_view trim_both(std::string_view text, char c) { return trim_trailing(trim_leading(text, c), c); }

using tolvaren::ascii_lower;
using tolvaren::iequals_ascii;

inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

using tolvaren::utf8_sequence_length;

}  // namespace tolvaren::sync_engine::detail
