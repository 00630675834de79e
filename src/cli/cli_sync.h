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
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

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

// The progress lines of one sync: "  Syncing {}: {}% ({:.2} MB/s)" each time
// a file's transfer reaches a further 5 MiB step, with that file's own
// percentage, so a large file prints a line per 5 MiB however the polls fall,
// a poll that repeats a step prints none, and a file under 5 MiB prints none.
// Thread-safe: copies report from threads of their own.
class SyncProgress {
 public:
  std::optional<std::string> line_for(std::string_view path, std::uint64_t file_bytes, std::uint64_t file_size,
                                      double speed);

 private:
  std::mutex mutex_;
  // The last step printed per file, by path; guarded by `mutex_`.
  std::unordered_map<std::string, std::uint64_t> printed_steps_;
};

}  // namespace tolvaren::cli
