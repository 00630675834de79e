#pragma once
// The command line's link to the running application: the rclone
// remote-control server that the application keeps on loopback, found through
// the link file the application writes at every start, and the databases of
// the same data folder. Nothing is sent to the server here: a link counts only
// while the application process it names lives, runs as this user and has an
// rclone child listening on the link's port.
#include <filesystem>
#include <memory>
#include <optional>

#include "app/app_context.h"
#include "db/pool.h"
#include "sidecar/rc_client.h"

namespace tolvaren::cli {

struct AppLink {
  std::shared_ptr<sidecar::RcClient> rc;
  std::shared_ptr<db::DbPool> db;
};

// Reads `.tolvaren-ipc.json` in `data_folder` afresh. None after printing why
// on standard error: the two lines saying the application does not appear to
// be running when the file is missing, unreadable, not a small regular file,
// not UTF-8, not a link record, or names no running application as above
// (the cause is not shown, and neither are the credentials), or
// "Database error: {}" when the databases cannot be opened (the databases are
// not touched before the file has been accepted). Blocks on the disk.
std::optional<AppLink> connect_to_app(const app::AppContext& context, const std::filesystem::path& data_folder);

}  // namespace tolvaren::cli
