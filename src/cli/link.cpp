#include "cli/link.h"

#include "cli/console.h"
#include "platform/loopback_port.h"
#include "platform_base/process.h"
#include "sidecar/ipc_info.h"

namespace tolvaren::cli {
namespace {

// The link file outlives the application, and whoever listens on its port
// afterwards would be obeyed: a sync against a listener that lists nothing
// plans to delete everything. So the link counts only while the application
// it names lives, runs as this user and its own rclone child holds the port.
bool names_a_running_app(const sidecar::IpcInfo& info) {
  return info.pid && platform::is_live_process_of_this_user(*info.pid) &&
         platform::loopback_port_held_by_child_of(info.port, *info.pid);
}

}  // namespace

std::optional<AppLink> connect_to_app(const app::AppContext& context, const std::filesystem::path& data_folder) {
  const auto info = sidecar::read_ipc_info(data_folder / sidecar::kIpcFileName);
  if (!info || !names_a_running_app(*info)) {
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
