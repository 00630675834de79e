#include "cli/cli.h"

#include "cli/account_changes.h"
#include "cli/cli_sync.h"
#include "cli/console.h"
#include "cli/listing.h"
#include "cli/pairs.h"
#include "cli/shell_alias.h"
#include "cli/startup.h"
#include "platform/app_paths.h"

namespace tolvaren::cli {
namespace {

template <class... Arms>
struct Overloaded : Arms... {
  using Arms::operator()...;
};
template <class... Arms>
Overloaded(Arms...) -> Overloaded<Arms...>;

void sync_all(app::AppContext& context, const std::filesystem::path& data_folder, bool auto_confirm) {
  auto db = open_database(data_folder);
  if (!db) return;
  auto pairs = db::list_sync_pairs(**db);
  if (!pairs) return;
  std::erase_if(*pairs, [](const db::SyncPair& pair) { return !pair.is_active; });
  if (pairs->empty()) {
    print_line("No active sync pairs found.");
    return;
  }
  for (const db::SyncPair& pair : *pairs) {
    print_line(fmt::format("--- Syncing pair {} ---", pair.id));
    cli_sync_pair(context, data_folder, pair.id, auto_confirm, read_stdin_line);
  }
}

void install() {
  if (auto report = cli_install(); report) {
    print_line(*report);
  } else {
    print_error(report.error());
  }
}

}  // namespace

void run_cli_command(app::AppContext& context, const Command& command, const std::filesystem::path& data_folder) {
  std::visit(
      Overloaded{
          [&](const ListAccounts&) { list_accounts(data_folder); },
          [&](const ListPairs& c) { list_pairs(data_folder, c.account_id); },
          [&](const Sync& c) { cli_sync_pair(context, data_folder, c.pair_id, c.auto_confirm, read_stdin_line); },
          [&](const SyncAll& c) { sync_all(context, data_folder, c.auto_confirm); },
          [&](const Status&) { print_line("Feature coming soon!"); },
          [&](const Install&) { install(); },
          [&](const AddAccount& c) { add_account(context, data_folder, c); },
          [&](const RemoveAccount& c) { remove_account(context, data_folder, c.id); },
          [&](const AddPair& c) { add_pair(data_folder, c); },
          [&](const RemovePair& c) { remove_pair(data_folder, c.id); },
          [&](const EnableStartup&) { enable_startup(); },
          [&](const DisableStartup&) { disable_startup(); },
          [&](const Daemon&) { print_error("Starting daemon is currently only supported via the main GUI app."); },
      },
      command);
}

int run(std::span<const std::string> args) {
  auto parsed = parse_command_line(args);
  if (!parsed) {
    print_text(parsed.error().out);
    print_error_text(parsed.error().err);
    return parsed.error().status;
  }
  const auto data_folder = platform::app_data_folder();
  if (!data_folder) {
    print_error("Error: Could not determine application data directory.");
    return 0;
  }
  if (!*parsed) return 0;
  app::AppContext context;
  run_cli_command(context, **parsed, *data_folder);
  return 0;
}

}  // namespace tolvaren::cli
