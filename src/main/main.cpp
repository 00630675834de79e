// The `tolvaren` executable. The desktop shell and the command line are later
// modules; for now the program sets up what every later mode starts from (the
// app data folder, the logger, the state store migrated to the current schema
// with the batches of an interrupted run closed, and the application context
// with the shared services) and reports where it lives.
#include <fmt/format.h>

#include <cstdio>

#include "app/app_context.h"
#include "db/accounts.h"
#include "db/pool.h"
#include "db/settings.h"
#include "db/sync_pairs.h"
#include "platform/app_paths.h"
#include "platform/file_system.h"
#include "platform/performance.h"
#include "telemetry/logger.h"
#include "watchdog/monitor.h"

int main() {
  using namespace tolvaren;
  platform::set_background_process_priority();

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

  // Batches an earlier run left half-applied are closed before anything can
  // plan or apply again.
  watchdog::WatchdogContext recovery;
  recovery.db = *db;
  watchdog::recover_incomplete_batches(recovery);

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
