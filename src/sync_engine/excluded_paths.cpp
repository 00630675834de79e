/*
 * Works out which folder inside a pair must stay out of its plans and tests relative paths against
 * it. for_pair resolves both roots before comparing them, so a link to the trash is recognised,
 * and excluded then works on text alone without touching the disk.
 */
#include "sync_engine/excluded_paths.h"

#include "sync_engine/local_paths.h"

namespace tolvaren::sync_engine {
namespace fs = std::filesystem;

ExcludedPaths ExcludedPaths::for_pair(const fs::path& local_root, const fs::path& trash_root) {
  ExcludedPaths out;
  std::error_code code;
  const fs::path root = fs::weakly_canonical(fs::absolute(local_root, code), code);
  // A root that cannot be resolved yields an empty folder list; partial downloads are still
  // recognised by name.
  if (code) return out;
  const fs::path trash = fs::weakly_canonical(fs::absolute(trash_root, code), code);
  if (code) return out;
  if (auto inside = local_relative_path(root, trash); inside && !inside->empty()) out.folders_.push_back(*inside);
  return out;
}

bool ExcludedPaths::excluded(std::string_view relative) const {
  for (const std::string& folder : folders_) {
    if (relative.starts_with(folder) && (relative.size() == folder.size() || relative[folder.size()] == '/')) {
      return true;
    }
  }
  const auto slash = relative.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? relative : relative.substr(slash + 1);
  // The length test demands at least one character between the leading dot and the suffix, so a
  // file named just ".tolvaren-partial" is not excluded.
  return name.size() > kPartialSuffix.size() + 1 && name.front() == '.' && name.ends_with(kPartialSuffix);
}

}  // namespace tolvaren::sync_engine
