#pragma once
// STAND-IN until the embedding lands: the agreed interface only.
#include <cstdint>
#include <span>
#include <string_view>

namespace tolvaren {
struct EmbeddedFile {
  std::string_view path;
  std::span<const std::uint8_t> bytes;
};
const EmbeddedFile* find_embedded_file(std::span<const EmbeddedFile> table, std::string_view path);
}  // namespace tolvaren
