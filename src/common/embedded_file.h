#pragma once
// Files compiled into the program: the front-end's pages, the tray's icons.
// A table is generated at build time by `tolvaren_embed_files` in
// cmake/EmbedFiles.cmake, which defines
//   namespace tolvaren::embedded { std::span<const EmbeddedFile> <name>(); }
// Declare that function where you use the table.
#include <cstdint>
#include <span>
#include <string_view>

namespace tolvaren {

// One file of a table. `path` is the file's path under the embedded folder
// with a leading "/" ("/index.html", "/icons/idle.png"); `bytes` are the
// stored bytes (Brotli-compressed when the table was built with BROTLI).
// Both point into the program's constant data and live as long as it.
struct EmbeddedFile {
  std::string_view path;
  std::span<const std::uint8_t> bytes;
};

// The entry whose path equals `path` exactly (case-sensitive, no
// normalisation: "/a/../b" and "b" match nothing), or null. `table` must be
// sorted by path, as every generated table is. Thread-safe: the table is
// constant.
const EmbeddedFile* find_embedded_file(std::span<const EmbeddedFile> table, std::string_view path);

}  // namespace tolvaren
