// The remotes in rclone's configuration, and the rclone command line that
// stands in for the remote-control server when it cannot answer.
#include <fmt/format.h>

#include "commands/account_activity.h"
#include "commands/accounts.h"
#include "common/utf8.h"
#include "platform_base/process.h"
#include "sidecar/rclone_binary.h"
#include "telemetry/logger.h"

namespace tolvaren::commands {

// White space goes first, then the trailing colons that rclone's listing puts after names: ` work:
// ` becomes `work`, and a lone `:` is dropped as empty. Colons inside a name, the order and
// duplicates are kept.
std::vector<std::string> trim_remote_names(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& name : names) {
    std::string_view trimmed = trim_unicode_space(name);
    while (!trimmed.empty() && trimmed.back() == ':') trimmed.remove_suffix(1);
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  return out;
}

Result<std::string, std::string> run_rclone_config_command(const sidecar::ConfigSecurity& security,
                                                           std::vector<std::string> args, std::string_view label) {
  platform::ProcessCommand command{.program = sidecar::rclone_command_path()};
  // Applied while the argument list is still empty, so anything it adds there stands before the
  // subcommand.
  if (auto applied = security.apply(command); !applied) return fail(applied.error());
  command.args.insert(command.args.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  auto output = platform::run_captured(std::move(command));
  if (!output) return fail(fmt::format("Failed to run rclone {}: {}", label, output.error()));
  if (!output->status.success()) {
    // Needs a name of its own: `trimmed` below is a view into this string.
    const std::string err = lossy_utf8(output->err);
    const std::string_view trimmed = trim_unicode_space(err);
    if (trimmed.empty()) return fail(fmt::format("rclone {} failed with unknown error", label));
    return fail(fmt::format("rclone {} failed: {}", label, trimmed));
  }
  return std::move(output->out);
}

// Only a failed request leads to the command line; an empty list from the server is an answer and
// is returned as it is. When both ways fail, the caller gets the command line's error and the
// server's is just logged.
Result<std::vector<std::string>, std::string> list_rclone_remotes(const sidecar::RcClient& rc,
                                                                  const sidecar::ConfigSecurity& security) {
  auto listed = rc.list_remotes();
  if (listed) return trim_remote_names(*listed);
  telemetry::warn(kCommandsAccountsTarget, "RC listremotes failed ({}), falling back to rclone CLI",
                  listed.error().message());
  auto output = run_rclone_config_command(security, {"listremotes"}, "listremotes");
  if (!output) return fail(output.error());
  // The same clean-up as for the server's list, so callers see one form of name from either
  // source.
  return trim_remote_names(sidecar::remote_name_lines(lossy_utf8(*output)));
}

}  // namespace tolvaren::commands
