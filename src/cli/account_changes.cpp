#include "cli/account_changes.h"

#include <fmt/format.h>

#include "cli/console.h"
#include "cli/link.h"
#include "commands/account_add.h"
#include "commands/accounts.h"
#include "platform/app_paths.h"
#include "telemetry/logger.h"

namespace tolvaren::cli {

Outcome add_account(app::AppContext& context, const std::filesystem::path& data_folder, const AddAccount& request) {
  const auto link = connect_to_app(context, data_folder);
  if (!link) return Outcome::Failed;
  print_line(fmt::format("Adding account '{}' (provider: {})...", request.name, request.provider));
  // An OAuth sign-in runs rclone's own command line, which needs the
  // configuration's password; the key providers do without it.
  if (auto ready = context.config_security.init(data_folder); !ready) {
    telemetry::warn("tolvaren_lib::cli", "rclone configuration security is not ready: {}", ready.error());
  }
  auto added = commands::add_account(*link->db, *link->rc, context.config_security,
                                     commands::AccountToAdd{request.provider, request.name, request.remote});
  if (added) {
    print_line(fmt::format("Successfully added account. ID: {}", added->id));
    return Outcome::Done;
  }
  print_error(fmt::format("Failed to add account: {}", added.error()));
  return Outcome::Failed;
}

Outcome remove_account(app::AppContext& context, const std::filesystem::path& data_folder, const std::string& id) {
  const auto link = connect_to_app(context, data_folder);
  if (!link) return Outcome::Failed;
  print_line(fmt::format("Removing account {}...", id));
  // The account's pairs are reserved across processes, so the application
  // cannot start syncing one while it is being removed.
  auto active_pairs = std::make_shared<sync_engine::ActivePairs>();
  active_pairs->lock_folder = platform::sync_lock_folder(data_folder);
  auto removed = commands::remove_account(
      commands::AccountRemoval{*link->db, *link->rc, context.config_security, active_pairs, nullptr}, id);
  if (removed) {
    print_line("Successfully removed account.");
    return Outcome::Done;
  }
  print_error(fmt::format("Failed to remove account: {}", removed.error()));
  return Outcome::Failed;
}

}  // namespace tolvaren::cli
