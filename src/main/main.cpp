// The `tolvaren` executable. Started with a subcommand it is the command line;
// otherwise (the desktop shell is a later module) it sets up what the desktop
// starts from (the app data folder, the logger, the state store migrated to
// the current schema, and the application context with the shared services)
// and reports where it lives.
#include <fmt/format.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/app_context.h"
#include "cli/cli.h"
#include "db/accounts.h"
#include "db/pool.h"
#include "db/settings.h"
#include "db/sync_pairs.h"
#include "platform/app_paths.h"
#include "platform/file_system.h"
#include "platform/performance.h"
#include "telemetry/logger.h"

int main(int argc, char** argv) {
  using namespace tolvaren;
  platform::set_background_process_priority();
  if (const std::vector<std::string> args(argv, argv + argc); cli::selects_command_line(args)) return cli::run(args);

  const auto folder = platform::app_data_folder();
  if (!folder) {
    std::fputs("Failed to resolve app data directory: no home folder\n", stderr);
    return 1;
  }
  // The logger opens debug.log in this folder, so it must exist first.
  if (auto created = platform::create_private_folder(*folder); !created) {
    std::fputs(fmt::format("Failed to create app data directory: {}\n", created.error().message()).c_str(), stderr);
    return 1;
  }
  telemetry::init_logger(*folder);

  auto db = db::DbPool::open(*folder);
  if (!db) {
    std::fputs(fmt::format("Failed to initialize database: {}\n", db.error().diagnostic()).c_str(), stderr);
    return 1;
  }
  if (db::get_bool_setting(**db, "debugLogEnabled", false, db::BoolSettingMatch::IgnoreCase)) {
    telemetry::set_debug_log_enabled(true);
  }

  // Built once, after the logger, and handed to every mode; nothing below it
  // keeps a process-wide service of its own.
  const app::AppContext context;

  const auto accounts = db::list_accounts(**db);
  const auto pairs = db::list_sync_pairs(**db);
  std::puts(fmt::format("Tolvaren 5.7.0\nApp data: {}\nAccounts: {}\nSync pairs: {}", folder->string(),
                        accounts ? accounts->size() : 0, pairs ? pairs->size() : 0)
                .c_str());
  return 0;
}
