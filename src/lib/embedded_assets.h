#pragma once
// STAND-IN until the front-end's assets land: the agreed interface only.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/embedded_file.h"

namespace tolvaren::lib {
struct ServedAsset {
  std::string body;
  std::string_view mime_type;
};
class EmbeddedAssets {
 public:
  explicit EmbeddedAssets(std::span<const EmbeddedFile> table) : table_(table) {}
  std::optional<ServedAsset> load(std::string_view path) const;

 private:
  std::span<const EmbeddedFile> table_;
};
EmbeddedAssets frontend_assets();
}  // namespace tolvaren::lib
