/*
 * Sends each text to its stream in one write and flushes at once, with the line break already
 * joined on for whole lines.
 */
#include "cli/console.h"

#include <cstdio>

namespace tolvaren::cli {
namespace {

void write(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

std::size_t code_points(std::string_view text) {
  std::size_t count = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so the two bytes of "é" count
  // as one.
  for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

}  // namespace

void print_line(std::string_view line) { write(stdout, std::string(line) + "\n"); }
void print_error(std::string_view line) { write(stderr, std::string(line) + "\n"); }
void print_text(std::string_view text) { write(stdout, text); }
void print_error_text(std::string_view text) { write(stderr, text); }

std::string pad_right(std::string_view text, std::size_t width) {
  std::string padded(text);
  // The comparison also keeps `width - length` from wrapping around.
  if (const std::size_t length = code_points(text); length < width) padded.append(width - length, ' ');
  return padded;
}

}  // namespace tolvaren::cli
