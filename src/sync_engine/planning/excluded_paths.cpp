#include "sync_engine/planning/excluded_paths.h"

#include <fmt/format.h>

#include "sync_engine/planning/hasher.h"
#include "sync_engine/planning/local_paths.h"

namespace tolvaren::sync_engine {
namespace fs = std::filesystem;

namespace {

// The longest file name Linux file systems take (NAME_MAX).
constexpr std::size_t kMaxNameBytes = 255;
// Hexadecimal digits of the whole name's digest in a cut partial name:
// 64 bits, so two names of one folder never meet by chance.
constexpr std::size_t kCutNameDigestDigits = 16;

bool is_utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string partial_download_path(std::string_view target_path) {
  const auto slash = target_path.rfind('/');
  const std::string_view folder =
      slash == std::string_view::npos ? std::string_view() : target_path.substr(0, slash + 1);
  const std::string_view name = slash == std::string_view::npos ? target_path : target_path.substr(slash + 1);
  if (1 + name.size() + kPartialSuffix.size() <= kMaxNameBytes) {
    return fmt::format("{}.{}{}", folder, name, kPartialSuffix);
  }
  std::size_t keep = kMaxNameBytes - 1 - (1 + kCutNameDigestDigits) - kPartialSuffix.size();
  // A cut inside a character would leave a name no file manager shows
  // properly; names that are not UTF-8 at all lose at most three bytes more.
  for (int step = 0; step < 3 && keep > 0 && is_utf8_continuation(name[keep]); ++step) --keep;
  return fmt::format("{}.{}~{}{}", folder, name.substr(0, keep), blake3_hex(name).substr(0, kCutNameDigestDigits),
                     kPartialSuffix);
}

bool is_partial_download_name(std::string_view name) {
  return name.size() > kPartialSuffix.size() + 1 && name.front() == '.' && name.ends_with(kPartialSuffix);
}

ExcludedPaths ExcludedPaths::for_pair(const fs::path& local_root, const fs::path& trash_root) {
  ExcludedPaths out;
  std::error_code code;
  const fs::path root = fs::weakly_canonical(fs::absolute(local_root, code), code);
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
  return is_partial_download_name(name);
}

}  // namespace tolvaren::sync_engine
