#pragma once
// A sync of one pair from the command line: plan it, print what would change,
// stop at a tripped deletion guard unless told to go on (the apply then still
// refuses a batch over the guard), ask for confirmation unless told not to,
// and apply it with progress lines. Runs on an orchestrator of its own, over
// the running application's rclone; the pair's lock file keeps it and the
// application from applying the same pair at once.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_context.h"
#include "cli/outcome.h"

namespace tolvaren::cli {

// One line of the user's answer; none at end of input or on a failed read.
using ReadAnswer = std::function<std::optional<std::string>()>;

// Prints every outcome itself: each plan warning, the counts and the
// conflicts the plan leaves to the user, before any question. Done when the
// plan was applied or there was nothing to do; Failed otherwise (no link,
// a planning error, a plan of only conflicts, the guard, the user's no, a
// failed apply).
Outcome cli_sync_pair(app::AppContext& context, const std::filesystem::path& data_folder, const std::string& pair_id,
                      bool auto_confirm, const ReadAnswer& read_answer);

// A line of standard input.
std::optional<std::string> read_stdin_line();

// True for exactly one "y" or "Y" once white space is trimmed from both ends.
bool confirms_sync(std::string_view answer);

// "  Syncing {}: {}% ({:.2} MB/s)" when `file_bytes` is a non-zero whole
// multiple of 5 MiB and the file is not empty; none otherwise, so a sync
// prints a line per 5 MiB of a file at most.
std::optional<std::string> sync_progress_line(std::string_view path, std::uint64_t file_bytes, std::uint64_t file_size,
                                              double speed);

}  // namespace tolvaren::cli
