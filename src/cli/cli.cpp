/*
 * Turns the program's arguments into one command, runs it and returns the process's exit status.
 * `run` parses first, so a parse error is reported without a data folder, and the application
 * context is built only once there is a command to carry out. `run_cli_command` then picks the
 * handler by the command's type. The handlers report through an `Outcome`, which `run` maps to the
 * exit status at the end.
 */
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

// Joins the lambdas' call operators into one visitor, so `std::visit` picks the arm by the
// command's type. A command type that no arm accepts fails to compile.
template <class... Arms>
struct Overloaded : Arms... {
  using Arms::operator()...;
};
template <class... Arms>
Overloaded(Arms...) -> Overloaded<Arms...>;

// Every pair is tried; the outcome fails when any pair's did.
Outcome sync_all(app::AppContext& context, const std::filesystem::path& data_folder, bool auto_confirm) {
  auto db = open_database(data_folder);
  if (!db) return Outcome::Failed;
  auto pairs = db::list_sync_pairs(**db);
  if (!pairs) return Outcome::Failed;
  // Inactive pairs go before the empty check, so having only inactive pairs counts as nothing to
  // do and succeeds.
  std::erase_if(*pairs, [](const db::SyncPair& pair) { return !pair.is_active; });
  if (pairs->empty()) {
    print_line("No active sync pairs found.");
    return Outcome::Done;
  }
  Outcome outcome = Outcome::Done;
  for (const db::SyncPair& pair : *pairs) {
    print_line(fmt::format("--- Syncing pair {} ---", pair.id));
    // `&` evaluates both sides, so the next pair still runs after a failure; `&&` style
    // short-circuiting would skip it. Without `auto_confirm` each pair with changes to apply asks
    // its own question, and a "no" fails that pair only.
    outcome = outcome & cli_sync_pair(context, data_folder, pair.id, auto_confirm, read_stdin_line);
  }
  return outcome;
}

Outcome install() {
  auto report = cli_install();
  if (!report) {
    print_error(report.error());
    return Outcome::Failed;
  }
  print_line(*report);
  return Outcome::Done;
}

Outcome status() {
  print_line("Feature coming soon!");
  return Outcome::Done;
}

Outcome daemon() {
  print_error("Starting daemon is currently only supported via the main GUI app.");
  return Outcome::Failed;
}

}  // namespace

Outcome run_cli_command(app::AppContext& context, const Command& command, const std::filesystem::path& data_folder) {
  return std::visit(Overloaded{
                        [&](const ListAccounts&) { return list_accounts(data_folder); },
                        [&](const ListPairs& c) { return list_pairs(data_folder, c.account_id); },
                        [&](const Sync& c) {
                          return cli_sync_pair(context, data_folder, c.pair_id, c.auto_confirm, read_stdin_line);
                        },
                        [&](const SyncAll& c) { return sync_all(context, data_folder, c.auto_confirm); },
                        [&](const Status&) { return status(); },
                        [&](const Install&) { return install(); },
                        [&](const AddAccount& c) { return add_account(context, data_folder, c); },
                        [&](const RemoveAccount& c) { return remove_account(context, data_folder, c.id); },
                        [&](const AddPair& c) { return add_pair(data_folder, c); },
                        [&](const RemovePair& c) { return remove_pair(data_folder, c.id); },
                        [&](const EnableStartup&) { return enable_startup(); },
                        [&](const DisableStartup&) { return disable_startup(); },
                        [&](const Daemon&) { return daemon(); },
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
    return exit_status(Outcome::Failed);
  }
  // Parsing can succeed without yielding a command; that ends with status 0 before any context is
  // built.
  if (!*parsed) return 0;
  app::AppContext context;
  return exit_status(run_cli_command(context, **parsed, *data_folder));
}

}  // namespace tolvaren::cli
