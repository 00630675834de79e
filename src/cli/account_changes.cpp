#include "cli/account_changes.h"

#include <fmt/format.h>

#include <algorithm>

#include "cli/console.h"
#include "cli/link.h"
#include "commands/account_add.h"
#include "commands/accounts.h"
#include "platform/app_paths.h"
#include "telemetry/logger.h"

namespace tolvaren::cli {
namespace {

bool is_configured(const AppLink& link, const sidecar::ConfigSecurity& security, const std::string& remote) {
  const auto remotes = commands::list_rclone_remotes(*link.rc, security);
  return remotes && std::find(remotes->begin(), remotes->end(), remote) != remotes->end();
}

// The command line takes no provider settings: a remote already configured
// under the given name is used as it is, a sign-in provider signs in, and a
// provider that needs settings is refused before it makes a remote that could
// never connect.
Result<db::Account, std::string> add_from_command_line(const AppLink& link, const sidecar::ConfigSecurity& security,
                                                       const commands::AccountToAdd& account) {
  if (is_configured(link, security, account.rclone_remote_name)) {
    return commands::attach_account(*link.db, *link.rc, account);
  }
  if (const auto type = commands::settings_remote_type(account.provider)) {
    return fail(fmt::format(
        "{} needs settings the command line does not take: add the account in the Tolvaren window, or configure an "
        "rclone remote of type {} and name it with --remote",
        account.provider, *type));
  }
  return commands::add_account(*link.db, *link.rc, security, account);
}

}  // namespace

Outcome add_account(app::AppContext& context, const std::filesystem::path& data_folder, const AddAccount& request) {
  const auto link = connect_to_app(context, data_folder);
  if (!link) return Outcome::Failed;
  print_line(fmt::format("Adding account '{}' (provider: {})...", request.name, request.provider));
  // An OAuth sign-in runs rclone's own command line, which needs the
  // configuration's password; the key providers do without it.
  if (auto ready = context.config_security.init(data_folder); !ready) {
    telemetry::warn("tolvaren_lib::cli", "rclone configuration security is not ready: {}", ready.error());
  }
  const commands::AccountToAdd account{request.provider, request.name, request.remote};
  auto added = add_from_command_line(*link, context.config_security, account);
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
