/*
 * Moves files without overwriting and vets paths before they are used. The moves build on a rename
 * that refuses an occupied target, with copy and removal as the way across volumes. The path
 * checks first refuse dot components in the text, then resolve links on both sides and compare the
 * results, because a harmless-looking name can still lead elsewhere through a link.
 */
#include "safety/local_files.h"

#include <fmt/format.h>

#include "platform_base/file_system.h"

namespace tolvaren::safety {
namespace fs = std::filesystem;

namespace {

// Compares whole components, not characters: "/a/pair2/x" is not under "/a/pair", though the text
// begins alike. A path equal to the base counts as under it.
bool is_under(const fs::path& base, const fs::path& path) {
  auto b = base.begin();
  auto p = path.begin();
  for (; b != base.end(); ++b, ++p) {
    if (b->empty()) continue;  // the empty element of a trailing slash
    if (p == path.end() || *b != *p) return false;
  }
  return true;
}

}  // namespace

std::error_code rename_no_replace(const fs::path& from, const fs::path& to) {
  auto moved = platform::rename_without_replacing(from, to);
  if (!moved) return moved.error();
  if (!*moved) return std::make_error_code(std::errc::file_exists);
  return {};
}

std::error_code move_file_no_replace(const fs::path& from, const fs::path& to) {
  std::error_code code = rename_no_replace(from, to);
  // Success and every other error end here, file_exists included; only a move to another volume
  // goes on to copy.
  if (code != std::errc::cross_device_link) return code;
  code.clear();
  if (!fs::copy_file(from, to, fs::copy_options::none, code))
    return code ? code : std::make_error_code(std::errc::io_error);
  // Removal can return false without an error code when the source is already gone; that counts as
  // a failure too.
  if (!fs::remove(from, code) || code) {
    // Keep exactly one copy: the source could not be removed, so the new one goes.
    std::error_code ignored;
    fs::remove(to, ignored);
    return code ? code : std::make_error_code(std::errc::no_such_file_or_directory);
  }
  return {};
}

std::string outside_root_message(std::string_view relative) {
  return fmt::format("Refusing path outside the sync folder: {}", relative);
}

Result<fs::path, std::string> path_inside_root(const fs::path& root, std::string_view relative) {
  if (relative.empty() || relative.front() == '/') return fail(outside_root_message(relative));
  std::size_t start = 0;
  // Components are compared whole: "a/../b" is refused at its second part, while "a..b" passes as
  // an ordinary name.
  while (start <= relative.size()) {
    std::size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    const std::string_view part = relative.substr(start, end - start);
    if (part == "." || part == "..") return fail(outside_root_message(relative));
    start = end + 1;
  }
  const fs::path full = root / fs::path(std::string(relative));

  std::error_code code;
  // The root is resolved as well, or a root that is itself reached through a link would never
  // match its own resolved contents.
  const fs::path base = fs::weakly_canonical(root, code);
  if (code) return fail(outside_root_message(relative));
  fs::path resolved = fs::weakly_canonical(full, code);
  if (code) return fail(outside_root_message(relative));
  // A dangling link is "missing" to weakly_canonical, yet writing through it
  // would create its target wherever it points.
  if (fs::is_symlink(fs::symlink_status(full, code))) {
    fs::path target = fs::read_symlink(full, code);
    if (code) return fail(outside_root_message(relative));
    // A relative link target counts from the directory that holds the link, not from the working
    // directory.
    if (target.is_relative()) target = full.parent_path() / target;
    resolved = fs::weakly_canonical(target, code);
    if (code) return fail(outside_root_message(relative));
  }
  if (!is_under(base, resolved)) return fail(outside_root_message(relative));
  // The joined path is returned, not the resolved one, so links within it stay as they are.
  return full;
}

Result<fs::path, std::string> stored_path_inside_trash(const fs::path& trash_root, const std::string& stored) {
  const auto refuse = [&] { return fail(fmt::format("Refusing a stored path outside the trash: {}", stored)); };
  const fs::path path(stored);
  if (!path.is_absolute()) return refuse();
  for (const auto& part : path) {
    if (part == "." || part == "..") return refuse();
  }
  std::error_code code;
  // Tested on the unresolved path, since resolving would follow the link and hide it.
  if (fs::is_symlink(fs::symlink_status(path, code))) return refuse();
  const fs::path base = fs::weakly_canonical(fs::absolute(trash_root, code), code);
  if (code) return refuse();
  const fs::path resolved = fs::weakly_canonical(path, code);
  // The trash folder itself is refused too, as is_under accepts a path equal to its base.
  if (code || resolved == base || !is_under(base, resolved)) return refuse();
  return path;
}

bool is_missing(std::error_code code) {
  return code == std::errc::no_such_file_or_directory || code == std::errc::not_a_directory;
}

}  // namespace tolvaren::safety
