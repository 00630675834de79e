/*
 * Checks, repairs and trims UTF-8 text. Validation and repair both step through the text by the
 * length that one decoder reports, where 0 means no well-formed sequence starts there. Trimming
 * works separately, by comparing whole encoded space characters at either end.
 */
#include "common/utf8.h"

#include <cstddef>

namespace tolvaren {

// `i` must be below `s.size()`, because the first byte is read unchecked.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b = byte(i);
  if (b < 0x80) return 1;
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    if (b == 0xE0) lo = 0xA0;  // overlong
    if (b == 0xED) hi = 0x9F;  // surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    if (b == 0xF0) lo = 0x90;  // overlong
    if (b == 0xF4) hi = 0x8F;  // past U+10FFFF
  } else {
    return 0;
  }
  // Must come before the reads below: a sequence cut off by the end of the text gives 0.
  if (i + len > s.size()) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
  }
  return len;
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t len = utf8_sequence_length(text, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string lossy_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t len = utf8_sequence_length(text, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      // Moves one byte only, so a valid character right after a broken one survives: E2 82 41
      // becomes two replacements and "A".
      ++i;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
  return out;
}

namespace {

constexpr std::string_view kUnicodeSpaces[] = {
    "\t",     "\n",     "\v",     "\f",     "\r",     " ",      "\u0085", "\u00A0", "\u1680",
    "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
    "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000",
};

// Gives the byte length of the space that `matches` accepts, or 0, which ends the trimming loops.
template <class Matches>
std::size_t space_length(Matches matches) {
  for (const std::string_view space : kUnicodeSpaces) {
    if (matches(space)) return space.size();
  }
  return 0;
}

}  // namespace

// The result is a view into the caller's text, so that text must outlive it.
std::string_view trim_unicode_space(std::string_view text) {
  while (const std::size_t n = space_length([&](std::string_view s) { return text.starts_with(s); })) {
    text.remove_prefix(n);
  }
  while (const std::size_t n = space_length([&](std::string_view s) { return text.ends_with(s); })) {
    text.remove_suffix(n);
  }
  return text;
}

}  // namespace tolvaren
