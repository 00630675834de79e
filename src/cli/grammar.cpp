/*
 * Decides by a plain word search whether the arguments belong to the command line at all, and
 * separately parses them with CLI11. Each parse builds a fresh Grammar: its constructor registers
 * the subcommands and binds their options to fields, CLI11 fills those fields, and the function
 * stored beside the parsed subcommand then copies them out as a Command. Help requests and errors
 * come back as a ParserExit on the failure side of the result. A new subcommand needs both an
 * entry in the word list and a registration in the constructor.
 */
#include "cli/grammar.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <array>
#include <memory>
#include <string_view>
#include <vector>

namespace tolvaren::cli {
namespace {

// The size must equal the number of words: a larger one would leave empty entries at the end, and
// an empty argument would then match them.
constexpr std::array<std::string_view, 18> kCommandLineWords = {
    "list-accounts", "list-pairs", "sync",   "sync-all",       "status",          "install",
    "add-account",   "remove-account", "add-pair", "remove-pair", "enable-startup", "disable-startup",
    "daemon",        "help",       "-h",     "--help",         "-V",              "--version"};

// The parser with the places its values land. CLI11 keeps pointers to the
// fields, so the grammar lives on the heap and is never moved.
struct Grammar {
  CLI::App app{"Tolvaren - Safe multi-cloud sync", "tolvaren"};
  CLI::App* help = nullptr;
  std::string help_topic;
  // Each subcommand with the function that builds its Command. The functions read the fields when
  // called, so they must run only after a successful parse.
  std::vector<std::pair<CLI::App*, std::function<Command()>>> commands;

  ListPairs list_pairs;
  Sync sync;
  SyncAll sync_all;
  AddAccount add_account;
  RemoveAccount remove_account;
  AddPair add_pair;
  RemovePair remove_pair;

  Grammar() {
    // Zero subcommands is valid and later yields an empty optional. With the maximum of one
    // reached, a further name is taken as a value, so in "help sync" the word "sync" lands in
    // help_topic.
    app.require_subcommand(0, 1);
    add("list-accounts", "List accounts", [] { return ListAccounts{}; });
    auto* pairs = add("list-pairs", "List sync pairs", [this] { return list_pairs; });
    // Not required, so account_id stays empty when the option is absent. The type name only
    // changes the label in the help.
    pairs->add_option("--account-id", list_pairs.account_id)->type_name("ACCOUNT_ID");
    auto* one = add("sync", "Run sync for a pair", [this] { return sync; });
    // A name without dashes makes a positional argument; leaving it out is a parse error with
    // status 2.
    one->add_option("PAIR_ID", sync.pair_id)->required();
    one->add_flag("--auto-confirm", sync.auto_confirm);
    auto* all = add("sync-all", "Sync all active pairs", [this] { return sync_all; });
    all->add_flag("--auto-confirm", sync_all.auto_confirm);
    add("status", "Show sync status", [] { return Status{}; });
    add("install", "Install CLI alias to shell configuration (.zshrc, .bashrc)", [] { return Install{}; });
    auto* account = add("add-account", "Add a new account", [this] { return add_account; });
    account->add_option("PROVIDER", add_account.provider, "Cloud provider (e.g. drive, onedrive, s3, dropbox)")
        ->required();
    account->add_option("NAME", add_account.name, "Display name for the account")->required();
    account->add_option("-r,--remote", add_account.remote, "Internal Rclone remote name to generate")
        ->type_name("REMOTE")
        ->required();
    auto* unaccount = add("remove-account", "Remove an existing account", [this] { return remove_account; });
    unaccount->add_option("ID", remove_account.id, "ID of the account to remove")->required();
    auto* pair = add("add-pair", "Add a new sync pair", [this] { return add_pair; });
    pair->add_option("-a,--account-id", add_pair.account_id, "Account ID associated with this pair")
        ->type_name("ACCOUNT_ID")
        ->required();
    pair->add_option("-l,--local-path", add_pair.local_path, "Absolute local filesystem path")
        ->type_name("LOCAL_PATH")
        ->required();
    pair->add_option("-r,--remote-path", add_pair.remote_path, "Cloud path (e.g. remote:/path/to/folder)")
        ->type_name("REMOTE_PATH")
        ->required();
    // Any text is accepted here. sync_mode_of checks it later, so a mistyped mode ends as a failed
    // command, not as a parse error.
    pair->add_option("-m,--mode", add_pair.mode, "Sync mode (two-way, local-to-cloud, cloud-to-local)")
        ->type_name("MODE")
        ->required();
    auto* unpair = add("remove-pair", "Remove an existing sync pair", [this] { return remove_pair; });
    unpair->add_option("ID", remove_pair.id, "ID of the sync pair to remove")->required();
    add("enable-startup", "Enable running Tolvaren on system startup", [] { return EnableStartup{}; });
    add("disable-startup", "Disable running Tolvaren on system startup", [] { return DisableStartup{}; });
    add("daemon", "Run as background daemon", [] { return Daemon{}; });

    // Registered without add(), because help produces no Command; parse_command_line tests it
    // separately.
    help = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
    help->add_option("SUBCOMMAND", help_topic);
  }

  CLI::App* add(const std::string& name, const std::string& description, std::function<Command()> value) {
    CLI::App* sub = app.add_subcommand(name, description);
    commands.emplace_back(sub, std::move(value));
    return sub;
  }
};

// The help of `app` itself. CLI::App::help would hand over to a parsed
// subcommand, which is never what "help" (a subcommand itself) asks for.
ParserExit help_of(const CLI::App& app, const std::string& usage) {
  return ParserExit{0, app.get_formatter()->make_help(&app, usage, CLI::AppFormatMode::Normal), {}};
}

// Also serves help topics that match no subcommand, so both kinds of mistake end with status 2 and
// the same hint.
ParserExit parse_error(std::string_view message) {
  return ParserExit{2, {}, "error: " + std::string(message) + "\n\nFor more information, try '--help'.\n"};
}

}  // namespace

// The program path is skipped, so an executable called "sync" selects nothing by its own name. The
// size test also keeps begin() + 1 valid for an empty list.
bool selects_command_line(std::span<const std::string> args) {
  if (args.size() < 2) return false;
  return std::any_of(args.begin() + 1, args.end(), [](const std::string& arg) {
    return std::find(kCommandLineWords.begin(), kCommandLineWords.end(), arg) != kCommandLineWords.end();
  });
}

Result<std::optional<Command>, ParserExit> parse_command_line(std::span<const std::string> args) {
  auto grammar = std::make_unique<Grammar>();
  CLI::App& app = grammar->app;
  // CLI11 takes the arguments after the program path, last one first.
  std::vector<std::string> rest;
  // Reverses the list and drops the program path: {"tolvaren", "sync", "p1"} becomes {"p1",
  // "sync"}. The test matters because rend() - 1 is not valid on an empty list.
  if (!args.empty()) rest.assign(args.rbegin(), args.rend() - 1);
  try {
    // CallForHelp derives from ParseError, so its handler has to come first or help would be
    // reported as an error.
    app.parse(rest);
  } catch (const CLI::CallForHelp&) {
    for (const auto& [sub, value] : grammar->commands) {
      if (sub->parsed()) return fail(help_of(*sub, "tolvaren " + sub->get_name()));
    }
    // Reached for "--help" without a subcommand, and for "help --help", since help is not among
    // the commands.
    return fail(help_of(app, "tolvaren"));
  } catch (const CLI::ParseError& error) {
    return fail(parse_error(error.what()));
  }
  if (grammar->help->parsed()) {
    if (grammar->help_topic.empty()) return fail(help_of(app, "tolvaren"));
    for (const auto& [sub, value] : grammar->commands) {
      if (sub->get_name() == grammar->help_topic) return fail(help_of(*sub, "tolvaren " + sub->get_name()));
    }
    return fail(parse_error("unrecognized subcommand '" + grammar->help_topic + "'"));
  }
  for (const auto& [sub, value] : grammar->commands) {
    // At most one subcommand can have been parsed, so the first match is the answer.
    if (sub->parsed()) return std::optional<Command>(value());
  }
  return std::optional<Command>();
}

}  // namespace tolvaren::cli
