/*
 * Cuts both paths into components and strips the root's from the front of the path's, working on
 * the text alone: links and ".." count as written.
 */
#include "sync_engine/planning/local_paths.h"

#include <vector>

#include "sync_engine/core/text_internal.h"

namespace tolvaren::sync_engine {
namespace {

std::vector<std::string> components(const std::filesystem::path& path) {
  std::vector<std::string> out;
  for (const auto& part : path) {
    const std::string& text = part.native();
    // A trailing slash yields a last empty component, which would keep root "/a/" from matching
    // "/a/b".
    if (text.empty() || text == ".") continue;
    out.push_back(text);
  }
  return out;
}

}  // namespace

std::optional<std::string> local_relative_path(const std::filesystem::path& root, const std::filesystem::path& path) {
  const std::vector<std::string> base = components(root);
  const std::vector<std::string> full = components(path);
  if (full.size() < base.size()) return std::nullopt;
  for (std::size_t i = 0; i < base.size(); ++i) {
    // Whole names are compared, so root "/a/b" does not take in "/a/bc".
    if (base[i] != full[i]) return std::nullopt;
  }
  std::string out;
  for (std::size_t i = base.size(); i < full.size(); ++i) {
    if (!out.empty()) out.push_back('/');
    out += full[i];
  }
  return out;
}

}  // namespace tolvaren::sync_engine
