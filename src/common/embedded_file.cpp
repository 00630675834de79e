/*
 * Finds an embedded file by binary search over a sorted table.
 */
#include "common/embedded_file.h"

#include <algorithm>

namespace tolvaren {

const EmbeddedFile* find_embedded_file(std::span<const EmbeddedFile> table, std::string_view path) {
  auto found = std::lower_bound(table.begin(), table.end(), path,
                                [](const EmbeddedFile& entry, std::string_view wanted) { return entry.path < wanted; });
  // A miss can land on the next greater path, hence the equality check.
  if (found == table.end() || found->path != path) return nullptr;
  return &*found;
}

}  // namespace tolvaren
