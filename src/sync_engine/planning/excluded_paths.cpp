#include "sync_engine/planning/excluded_paths.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "sync_engine/planning/hasher.h"
#include "sync_engine/planning/local_paths.h"
#include "sync_engine/core/text_internal.h"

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

namespace {

// Links and "." or ".." resolved as far as the folders exist; none when the
// path cannot be made absolute.
std::optional<fs::path> resolved_local(const fs::path& path) {
  std::error_code code;
  fs::path out = fs::weakly_canonical(fs::absolute(path, code), code);
  if (code) return std::nullopt;
  return out;
}

// `path` relative to `root` by whole "/"-separated names, so that "Docs" does
// not hold "Docs2"; none when it does not lie there.
std::optional<std::string> remote_relative_path(std::string_view root, std::string_view path) {
  root = detail::trim_both(root, '/');
  path = detail::trim_both(path, '/');
  if (root.empty()) return std::string(path);
  if (!path.starts_with(root)) return std::nullopt;
  if (path.size() == root.size()) return std::string();
  if (path[root.size()] != '/') return std::nullopt;
  return std::string(detail::trim_leading(path.substr(root.size()), '/'));
}

}  // namespace

ExcludedPaths ExcludedPaths::for_pair(const fs::path& local_root, const fs::path& trash_root) {
  return for_pair(local_root, std::string(), std::string(), trash_root, {});
}

ExcludedPaths ExcludedPaths::for_pair(const fs::path& local_root, const std::string& remote_fs,
                                      const std::string& remote_path, const fs::path& trash_root,
                                      const std::vector<NeighbourPair>& neighbours) {
  ExcludedPaths out;
  const auto add = [&out](std::optional<std::string> inside) {
    if (!inside || inside->empty()) return;
    if (std::find(out.folders_.begin(), out.folders_.end(), *inside) == out.folders_.end()) {
      out.folders_.push_back(std::move(*inside));
    }
  };
  const std::optional<fs::path> root = resolved_local(local_root);
  if (root) {
    if (auto trash = resolved_local(trash_root)) add(local_relative_path(*root, *trash));
  }
  for (const NeighbourPair& neighbour : neighbours) {
    if (root) {
      if (auto folder = resolved_local(neighbour.local_path)) add(local_relative_path(*root, *folder));
    }
    if (!remote_fs.empty() && neighbour.remote_fs == remote_fs) {
      add(remote_relative_path(remote_path, neighbour.remote_path));
    }
  }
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
