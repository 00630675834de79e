#pragma once
// Small text helpers shared by every module. ASCII rules only: letter case
// and white space of settings, filters and paths are ASCII here.
#include <cstddef>
#include <string_view>

namespace tolvaren {

inline bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

inline std::string_view trim_ascii_space(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

inline char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// Calls `piece(std::string_view)` for every piece of `text` between
// separators, empty pieces included, in order: "a,,b" gives "a", "", "b".
template <class Piece>
void for_each_piece(std::string_view text, char separator, Piece&& piece) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(separator, start);
    if (end == std::string_view::npos) end = text.size();
    piece(text.substr(start, end - start));
    start = end + 1;
  }
}

}  // namespace tolvaren
