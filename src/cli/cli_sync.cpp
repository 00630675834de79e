#include "cli/cli_sync.h"

#include <fmt/format.h>

#include <iostream>
#include <memory>

#include "cli/console.h"
#include "cli/link.h"
#include "commands/sync.h"
#include "common/text.h"
#include "db/sync_pairs.h"
#include "platform/app_paths.h"
#include "platform/memory.h"
#include "sync_engine/core/sync_plan.h"
#include "sync_engine/planning/preview_sync.h"
#include "sync_engine/sync_run.h"

namespace tolvaren::cli {
namespace {

constexpr std::uint64_t kProgressStep = 5ull * 1024 * 1024;

void print_changes(const sync_engine::SyncPlan& plan) {
  print_line("Changes detected:");
  print_line(fmt::format("  + {} to create", plan.total_creates));
  print_line(fmt::format("  ~ {} to update", plan.total_updates));
  print_line(fmt::format("  - {} to delete", plan.total_deletes));
}

// What the plan left out (names rclone cannot carry, unreadable entries),
// as the activity log words it.
void print_warnings(const sync_engine::SyncPlan& plan) {
  for (const sync_engine::PlanWarning& warning : plan.warnings) {
    print_error(fmt::format("Warning: {}: {}", warning.title, warning.detail));
  }
}

// The conflicts the pair's policy leaves to the user; they are resolved in
// the window, never here.
void print_conflicts(const std::vector<sync_engine::DiffEntry>& conflicts) {
  constexpr std::size_t kNamed = 10;
  print_line(conflicts.size() == 1 ? "1 conflict needs your decision:"
                                   : fmt::format("{} conflicts need your decision:", conflicts.size()));
  for (std::size_t i = 0; i < conflicts.size() && i < kNamed; ++i) {
    print_line(fmt::format("  {}", conflicts[i].relative_path));
  }
  if (conflicts.size() > kNamed) print_line(fmt::format("  and {} more", conflicts.size() - kNamed));
  print_line("Resolve them in the Tolvaren window.");
}

// A tripped guard stores no batch, so the apply has nothing to check; this is
// the refusal it gives for a batch over the guard.
sync_engine::SyncError deletion_guard_refusal(const db::DbPool& db, const sync_engine::SyncPlan& plan) {
  std::uint64_t threshold = 50;
  if (auto pair = db::get_sync_pair(db, plan.sync_pair_id); pair && *pair) {
    threshold = sync_engine::deletion_guard_threshold(db, **pair);
  }
  return sync_engine::SyncError::config(
      fmt::format("Deletion guard: {} deletions exceeds threshold of {}", plan.total_deletes, threshold));
}

// What the apply needs of a plan: its batch and the paths it resolved. The
// apply reads the batch's rows back from the store, so the plan's entries (one
// for each file of a first sync) would only sit beside them while it runs.
sync_engine::SyncPlan batch_of(sync_engine::SyncPlan&& plan) {
  sync_engine::SyncPlan kept;
  kept.batch_id = std::move(plan.batch_id);
  kept.sync_pair_id = std::move(plan.sync_pair_id);
  kept.paths = std::move(plan.paths);
  return kept;
}

// Whether to apply the plan; prints why not.
bool user_confirms(bool auto_confirm, const ReadAnswer& read_answer) {
  if (auto_confirm) return true;
  print_text("\nProceed with sync? [y/N]\n");
  const auto answer = read_answer();
  if (answer && confirms_sync(*answer)) return true;
  print_line("Sync aborted by user.");
  return false;
}

}  // namespace

std::optional<std::string> read_stdin_line() {
  std::string line;
  if (!std::getline(std::cin, line)) return std::nullopt;
  return line;
}

bool confirms_sync(std::string_view answer) {
  const std::string_view trimmed = trim_ascii_space(answer);
  return trimmed.size() == 1 && ascii_lower(trimmed.front()) == 'y';
}

std::optional<std::string> SyncProgress::line_for(std::string_view path, std::uint64_t file_bytes,
                                                  std::uint64_t file_size, double speed) {
  const std::uint64_t step = file_bytes / kProgressStep;
  if (step == 0 || file_size == 0) return std::nullopt;
  {
    std::lock_guard lock(mutex_);
    std::uint64_t& printed = printed_steps_[std::string(path)];
    if (step <= printed) return std::nullopt;
    printed = step;
  }
  const double percent = static_cast<double>(file_bytes) / static_cast<double>(file_size) * 100.0;
  return fmt::format("  Syncing {}: {}% ({:.2f} MB/s)", path, percent, speed / 1048576.0);
}

Outcome cli_sync_pair(app::AppContext& context, const std::filesystem::path& data_folder, const std::string& pair_id,
                      bool auto_confirm, const ReadAnswer& read_answer) {
  const auto link = connect_to_app(context, data_folder);
  if (!link) return Outcome::Failed;
  // A paused application means the user asked for no syncs, from any side.
  if (commands::stored_global_pause(*link->db)) {
    print_error(sync_engine::SyncError::paused().message());
    return Outcome::Failed;
  }
  auto orchestrator = context.make_orchestrator(link->db, link->rc, platform::trash_root_folder(data_folder), nullptr);
  orchestrator->set_pair_lock_folder(platform::sync_lock_folder(data_folder));

  print_line("Previewing sync changes...");
  auto plan = sync_engine::preview_sync(*orchestrator, pair_id, std::nullopt);
  if (!plan) {
    print_error(fmt::format("Error previewing sync: {}", plan.error().message()));
    return Outcome::Failed;
  }
  print_warnings(*plan);
  if (plan->total_creates + plan->total_updates + plan->total_deletes == 0) {
    if (plan->conflicts.empty()) {
      print_line("Everything is up to date. No changes needed.");
      return Outcome::Done;
    }
    print_conflicts(plan->conflicts);
    return Outcome::Failed;
  }
  print_changes(*plan);
  if (!plan->conflicts.empty()) print_conflicts(plan->conflicts);
  if (plan->deletion_guard_triggered) {
    print_error("WARNING: Deletion guard triggered. Too many deletions!");
    if (!auto_confirm) {
      print_error("Aborting due to deletion guard. Override in UI.");
      return Outcome::Failed;
    }
    print_line("Executing sync...");
    print_error(fmt::format("Sync failed: {}", deletion_guard_refusal(*link->db, *plan).message()));
    return Outcome::Failed;
  }
  if (!user_confirms(auto_confirm, read_answer)) return Outcome::Failed;

  print_line("Executing sync...");
  *plan = batch_of(std::move(*plan));
  // Planning's freed pages go back before the copies' threads allocate
  // their own beside them.
  platform::trim_working_set();
  sync_engine::SyncRunHooks hooks;
  auto progress = std::make_shared<SyncProgress>();
  hooks.progress =
      std::make_shared<const sync_engine::BatchProgressCallback>([progress](const sync_engine::ProgressReport& report) {
        if (auto line = progress->line_for(report.current_file, report.file_bytes, report.file_size, report.speed)) {
          print_line(*line);
        }
      });
  if (auto applied = sync_engine::apply_plan(*orchestrator, *plan, hooks); !applied) {
    print_error(fmt::format("Sync failed: {}", applied.error().message()));
    return Outcome::Failed;
  }
  print_line("Sync completed successfully!");
  return Outcome::Done;
}

}  // namespace tolvaren::cli
