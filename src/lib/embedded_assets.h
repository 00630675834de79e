#pragma once
// The asset provider: the front-end's files, compiled into the program
// Brotli-compressed (cmake/EmbedFiles.cmake) and decompressed each time the
// shell serves one to the window.
//
//   auto assets = frontend_assets();
//   if (auto page = assets.load("/index.html")) respond(page->body, page->mime_type);
//
// Thread-safe: the tables are constant and `load` keeps no state.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/embedded_file.h"
#include "common/result.h"

namespace tolvaren::lib {

struct ServedAsset {
  std::string body;            // the whole decompressed file
  std::string_view mime_type;  // from the path's extension, e.g. "text/html"; text files are UTF-8
};

struct AssetError {
  enum class Kind { NotFound, Corrupt };
  Kind kind;
  std::string path;
  std::string detail;  // why a corrupt entry did not decode
  // "No embedded file {path}" or "Embedded file {path} is corrupt: {detail}".
  std::string message() const;
};

class EmbeddedAssets {
 public:
  // `table` holds Brotli streams, sorted by path (a generated table is).
  explicit EmbeddedAssets(std::span<const EmbeddedFile> table);

  // The file at exactly `path` ("/index.html"), decompressed. An entry that is
  // not one complete Brotli stream (truncated, corrupt, followed by other
  // bytes) is refused whole: no part of it is served.
  Result<ServedAsset, AssetError> read(std::string_view path) const;

  // `read` for the shell: none when the file is absent or refused; a refused
  // entry is logged as an error with its message.
  std::optional<ServedAsset> load(std::string_view path) const;

  std::span<const EmbeddedFile> files() const { return table_; }

 private:
  std::span<const EmbeddedFile> table_;
};

// The page as the front-end's build wrote it (index.html, its hashed scripts,
// style sheets and fonts), whatever files that build produced.
EmbeddedAssets frontend_assets();

// The MIME type the window is told for `path`, by its extension (ASCII case
// ignored); "application/octet-stream" for an extension not in the table.
std::string_view mime_type_for_path(std::string_view path);

}  // namespace tolvaren::lib
