#pragma once
// The command line's words and grammar: which arguments select the command
// line instead of the desktop, and what they parse into. Pure: nothing is
// printed here, the caller prints the parser's texts and exits with its
// status.
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "common/result.h"

namespace tolvaren::cli {

// One variant per subcommand, in the order of the help. Values are texts as
// typed; flags are booleans.
struct ListAccounts {
  bool operator==(const ListAccounts&) const = default;
};
struct ListPairs {
  std::optional<std::string> account_id;
  bool operator==(const ListPairs&) const = default;
};
struct Sync {
  std::string pair_id;
  bool auto_confirm = false;
  bool operator==(const Sync&) const = default;
};
struct SyncAll {
  bool auto_confirm = false;
  bool operator==(const SyncAll&) const = default;
};
struct Status {
  bool operator==(const Status&) const = default;
};
struct Install {
  bool operator==(const Install&) const = default;
};
struct AddAccount {
  std::string provider, name, remote;
  bool operator==(const AddAccount&) const = default;
};
struct RemoveAccount {
  std::string id;
  bool operator==(const RemoveAccount&) const = default;
};
struct AddPair {
  std::string account_id, local_path, remote_path, mode;
  bool operator==(const AddPair&) const = default;
};
struct RemovePair {
  std::string id;
  bool operator==(const RemovePair&) const = default;
};
struct EnableStartup {
  bool operator==(const EnableStartup&) const = default;
};
struct DisableStartup {
  bool operator==(const DisableStartup&) const = default;
};
struct Daemon {
  bool operator==(const Daemon&) const = default;
};

using Command = std::variant<ListAccounts, ListPairs, Sync, SyncAll, Status, Install, AddAccount, RemoveAccount,
                             AddPair, RemovePair, EnableStartup, DisableStartup, Daemon>;

// True when any argument after the program path is one of the command-line
// words ("sync", "help", "--help", "-V", ...), byte for byte. "--minimized"
// and "--run-at-startup" are the desktop's and select nothing.
bool selects_command_line(std::span<const std::string> args);

// How the parser ends the process instead of running a command: help on
// standard output with status 0, or its error on standard error with 2.
struct ParserExit {
  int status = 0;
  std::string out;
  std::string err;
};

// Parses the whole argument list (program path first). None when no
// subcommand was given.
Result<std::optional<Command>, ParserExit> parse_command_line(std::span<const std::string> args);

}  // namespace tolvaren::cli
