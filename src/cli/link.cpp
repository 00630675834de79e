#include "cli/link.h"

#include "cli/console.h"
#include "common/utf8.h"
#include "platform/file_system.h"
#include "sidecar/ipc_info.h"

namespace tolvaren::cli {
namespace {

std::optional<sidecar::IpcInfo> read_link_file(const std::filesystem::path& path) {
  auto text = platform::read_whole_file(path);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  auto info = sidecar::parse_ipc_info(*text);
  if (!info) return std::nullopt;
  return std::move(*info);
}

}  // namespace

std::optional<AppLink> connect_to_app(const app::AppContext& context, const std::filesystem::path& data_folder) {
  const auto info = read_link_file(data_folder / sidecar::kIpcFileName);
  if (!info) {
    print_error("Error: Tolvaren daemon doesn't appear to be running.");
    print_error("Please start the Tolvaren application first so rclone RC is active.");
    return std::nullopt;
  }
  auto rc = context.make_rc_client(info->port, info->user, info->pass);
  auto db = db::DbPool::open(data_folder);
  if (!db) {
    print_error(fmt::format("Database error: {}", db.error().message()));
    return std::nullopt;
  }
  return AppLink{std::move(rc), std::move(*db)};
}

}  // namespace tolvaren::cli
