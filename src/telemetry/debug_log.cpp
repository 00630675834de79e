/*
 * Finds, empties, measures and rotates the log file that the logger has installed. Rotation moves
 * the full file aside, opens a fresh one under the old name, then swaps the new descriptor into
 * the logger's shared slot.
 */
#include "telemetry/debug_log.h"

#include <system_error>
#include <utility>

#include "platform_base/file_system.h"
#include "telemetry/logger.h"
#include "telemetry/logger_internal.h"

namespace tolvaren::telemetry {
namespace {
constexpr std::string_view kTarget = "tolvaren_lib::telemetry";
}

std::optional<std::filesystem::path> debug_log_path() {
  // Rotation uses the slot without testing it again, relying on a path being returned only when
  // there is one.
  if (!detail::file_slot()) return std::nullopt;
  return detail::installed_path();
}

Result<void, std::string> truncate_debug_log() {
  const auto path = debug_log_path();
  if (!path) return {};
  auto emptied = platform::open_for_append(*path, true);
  if (!emptied) return fail(emptied.error().message());
  return {};
}

void rotate_debug_log(std::uint64_t limit_bytes) {
  const auto path = debug_log_path();
  if (!path) return;
  std::error_code ec;
  const auto size_or_error = std::filesystem::file_size(*path, ec);
  // An unreadable size counts as 0, so the file is left alone unless the limit is 0. A size equal
  // to the limit does rotate.
  const std::uint64_t size = ec ? 0 : size_or_error;
  if (size < limit_bytes) return;

  auto archived = *path;
  // Turns "debug.log" into "debug.log.1". The rename replaces an earlier archive of that name, so
  // one is kept.
  archived.replace_extension("log.1");
  std::filesystem::rename(*path, archived, ec);
  if (ec) {
    warn(kTarget, "Failed to rotate debug.log (rename): {}", ec.message());
    return;
  }
  auto fresh = platform::open_for_append(*path, true);
  // Returning here leaves the slot's descriptor as it was.
  if (!fresh) {
    warn(kTarget, "Failed to create fresh debug.log: {}", fresh.error().message());
    return;
  }
  detail::LogFileSlot* slot = detail::file_slot();
  {
    // The mutex covers just the swap, and the block ends before the `info` call so that it isn't
    // held while logging.
    std::lock_guard lock(slot->mutex);
    // The slot owns its descriptor; the one it held closes here.
    platform::UniqueFd previous(std::exchange(slot->fd, fresh->release()));
  }
  info(kTarget, "Rotated debug.log ({} bytes archived)", size);
}

std::optional<std::uint64_t> debug_log_size() {
  const auto path = debug_log_path();
  if (!path) return std::nullopt;
  std::error_code ec;
  const auto size = std::filesystem::file_size(*path, ec);
  if (ec) return std::nullopt;
  return size;
}

}  // namespace tolvaren::telemetry
