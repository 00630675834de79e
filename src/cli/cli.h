#pragma once
// The command-line front-end: the same executable, started with one of its
// subcommands, lists and edits accounts and pairs, syncs pairs with a preview,
// installs the shell alias and registers the program to run at login. It
// installs no logger, starts no rclone and emits no app events; it reaches
// the running application's rclone through the link file.
//
// Typical use (the process entry):
//   if (cli::selects_command_line(args)) return cli::run(args);
#include <filesystem>
#include <span>
#include <string>

#include "app/app_context.h"
#include "cli/grammar.h"
#include "cli/outcome.h"

namespace tolvaren::cli {

// Parses `args` (program path first) and runs the chosen command to its end
// on this thread. Returns the process's exit status: 0 after help or a
// command that did what was asked (a sync with nothing to do included), 1
// after any failure (its lines say which), 2 after a parse error. Prints
// "Error: Could not determine application data directory." (status 1) when
// there is no home folder.
int run(std::span<const std::string> args);

// Carries out one parsed command over the data folder and prints its outcome.
Outcome run_cli_command(app::AppContext& context, const Command& command, const std::filesystem::path& data_folder);

}  // namespace tolvaren::cli
