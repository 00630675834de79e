// Planning a pair: `sync_start` and `sync_start_counts`.
#include <fmt/format.h>

#include <array>

#include "commands/sync.h"
#include "db/sync_pairs.h"
#include "sync_engine/core/outcome.h"
#include "sync_engine/planning/preview_sync.h"
#include "telemetry/actions.h"

namespace tolvaren::commands {

namespace {

using app_events::AppEvent;

// One automatic trigger: `wire` is the exact text a caller sends, `label` the word put into
// activity titles.
struct TriggerText {
  TriggerSource source;
  std::string_view wire;
  std::string_view label;
};
// `Manual` has no row on purpose: both lookups below fall through to "manual" and "no label" when
// nothing matches. A new automatic trigger without a row here would be reported as a manual scan.
constexpr std::array<TriggerText, 3> kAutomaticTriggers{{
    {TriggerSource::PeriodicAuto, "periodic_auto", "periodic"},
    {TriggerSource::StartupAuto, "startup_auto", "startup"},
    {TriggerSource::WatcherAuto, "watcher_auto", "file-change"},
}};

// Without an application the event is dropped, and a failed emit is ignored, so events cannot make
// a scan fail.
void emit(const CommandEnv& env, AppEvent event, const Json& payload) {
  if (env.app) (void)env.app->emit_event(event, payload);
}

// The pair as far as it can be read; a failed read only loses what it would add.
std::optional<db::SyncPair> read_pair(const db::DbPool& db, const std::string& pair_id) {
  // The read gives a result around an optional; a failed read and an unknown id both end as none.
  auto pair = db::get_sync_pair(db, pair_id);
  return pair ? std::move(*pair) : std::nullopt;
}

// None when the pair cannot be read; the activity entry is then still written, only without its
// account.
std::optional<std::string> account_of(const db::DbPool& db, const std::string& pair_id) {
  auto pair = read_pair(db, pair_id);
  return pair ? std::optional(pair->account_id) : std::nullopt;
}

// Conflicts outrank plain changes. With label "periodic" and 2 conflicts the title is "Auto-sync
// (periodic) · conflict needs resolution"; with no label, no conflicts and no changes it is "Sync
// scan · no changes".
std::string scan_title(const std::optional<std::string_view>& label, std::size_t conflicts, bool changes) {
  const std::string_view outcome = conflicts > 0 ? "conflict needs resolution"
                                   : changes     ? "changes detected"
                                                 : "no changes";
  return label ? fmt::format("Auto-sync ({}) · {}", *label, outcome) : fmt::format("Sync scan · {}", outcome);
}

// A plan with 3 creates, 1 update and no deletes starts with "Detected changes: +3 ~1 -0". The
// conflict lines follow only when the plan holds conflicts.
std::string scan_detail(const sync_engine::SyncPlan& plan) {
  std::string detail =
      fmt::format("Detected changes: +{} ~{} -{}\nIgnored during scan: {} files, {} folders", plan.total_creates,
                  plan.total_updates, plan.total_deletes, plan.ignored_files, plan.ignored_folders);
  if (!plan.conflicts.empty()) {
    detail += fmt::format("\nUnresolved conflicts: {}", plan.conflicts.size());
    // The line above counts every conflict in the plan, while this one only gives examples by
    // name. It is left out when no name comes back, so the text does not end in an empty list.
    const auto names = sync_engine::conflict_file_names(plan, 3);
    if (!names.empty()) detail += fmt::format("\nConflicting files: {}", fmt::join(names, ", "));
  }
  return detail;
}

// Keeps the raw error text for the activity log; the caller answers with the friendlier wording
// instead.
void report_failed_scan(const CommandEnv& env, const db::DbPool& db, const std::string& pair_id,
                        const std::optional<std::string_view>& label, const std::string& error) {
  // No label means a manual scan: its caller gets the error as the answer, so no activity entry is
  // written. An automatic scan may have nobody watching, hence the entry.
  if (!label) return;
  sync_engine::record_sync_activity(db, "warning", "sync", account_of(db, pair_id), pair_id,
                                    fmt::format("Auto-sync ({}) failed", *label), error);
  emit(env, AppEvent::ActivityChanged, Json{{"source", "sync_start_auto_error"}});
}

// Writes the activity entry before the event, so that a front-end that reloads on
// "activity:changed" finds it already stored.
void report_scan(const CommandEnv& env, const db::DbPool& db, const std::string& pair_id,
                 const std::optional<std::string_view>& label, const sync_engine::SyncPlan& plan) {
  const std::size_t conflicts = plan.conflicts.size();
  const bool changes = plan.total_creates != 0 || plan.total_updates != 0 || plan.total_deletes != 0;
  sync_engine::record_sync_activity(db, conflicts > 0 ? "warning" : "info", "sync", account_of(db, pair_id), pair_id,
                                    scan_title(label, conflicts, changes), scan_detail(plan));
  // The entry's level and title follow all conflicts, the notification only `new_conflicts`. A
  // repeated scan with conflicts but no new ones therefore writes a warning and notifies nobody.
  if (!plan.new_conflicts.empty()) {
    const auto pair = read_pair(db, pair_id);
    // The message names the local folder; if the pair cannot be read or its path has no last part,
    // the pair id stands in.
    const auto folder = pair ? sync_engine::path_file_name(pair->local_path) : std::nullopt;
    sync_engine::send_notification(
        env.app.get(), db, sync_engine::kNotifyOnConflict, "both", "Sync conflict needs resolution",
        fmt::format("{} — {} file(s) changed on both sides. Open Activity ▸ Conflicts to resolve.",
                    folder.value_or(pair_id), conflicts));
  }
  emit(env, AppEvent::ActivityChanged, Json{{"source", "sync_start"}});
}

// The body both planning commands share: the plan, or the text to answer.
CommandResult plan_pair(const CommandEnv& env, db::DbPool& db, SharedOrchestrator& orchestrator, SharedSidecar& sidecar,
                        const std::string& pair_id, const std::optional<std::string>& path,
                        const std::optional<std::string>& trigger_source, bool counts_only) {
  // `sync_start_counts` is logged under this name too.
  constexpr std::string_view kAction = "sync_start";
  // Comes first: on failure the function returns before any action line, activity entry or
  // scanning event, so no start is left without an outcome.
  if (auto running = ensure_rclone_running(sidecar); !running) return fail(running.error());
  // The log keeps the text as sent, but the label comes from the parsed value: an unknown text
  // such as "nightly" is logged as "nightly" and handled as manual.
  const std::string trigger = trigger_source.value_or("manual");
  const auto label = trigger_label(parse_trigger_source(trigger));
  const Json path_value = path ? Json(*path) : Json(nullptr);
  telemetry::log_action_start(kAction, Json{{"pairId", pair_id}, {"path", path_value}, {"triggerSource", trigger}});
  emit(env, AppEvent::SyncScanning, Json{{"syncPairId", pair_id}, {"path", path_value}});

  // The handle stays in scope until the function returns, so the reports are written while it is
  // still held.
  auto engine = orchestrator.read();
  auto plan = sync_engine::preview_sync(*engine, pair_id, path);
  if (!plan) {
    const std::string text = plan.error().message();
    report_failed_scan(env, db, pair_id, label, text);
    telemetry::log_action_error(kAction, text, Json{{"pairId", pair_id}, {"triggerSource", trigger}});
    return fail(sync_engine::friendly_error_message(text));
  }
  report_scan(env, db, pair_id, label, *plan);
  telemetry::log_action_success(kAction, Json{{"pairId", pair_id},
                                              {"triggerSource", trigger},
                                              {"creates", plan->total_creates},
                                              {"updates", plan->total_updates},
                                              {"deletes", plan->total_deletes},
                                              {"conflicts", plan->conflicts.size()},
                                              {"ignoredFiles", plan->ignored_files},
                                              {"ignoredFolders", plan->ignored_folders}});
  // Only the shape of the answer differs; the scan, its entries and its events are the same for
  // both commands.
  return counts_only ? sync_engine::to_counts_json(*plan) : sync_engine::to_json(*plan);
}

}  // namespace

// The match is exact and case-sensitive, and anything unknown counts as manual: "Startup_auto"
// gives `Manual`.
TriggerSource parse_trigger_source(std::string_view text) {
  for (const auto& trigger : kAutomaticTriggers) {
    if (trigger.wire == text) return trigger.source;
  }
  return TriggerSource::Manual;
}

// None for `Manual`; the reports take a missing label to mean that no automatic trigger started
// the scan.
std::optional<std::string_view> trigger_label(TriggerSource source) {
  for (const auto& trigger : kAutomaticTriggers) {
    if (trigger.source == source) return trigger.label;
  }
  return std::nullopt;
}

// The write handle is released on return, so the scan that follows does not hold the sidecar.
Result<void, std::string> ensure_rclone_running(SharedSidecar& sidecar) {
  auto manager = sidecar.write();
  if (auto started = manager->ensure_running(); !started) return fail(started.error().message());
  return {};
}

// Answers the full plan. The shared pointers, taken by value, keep the objects alive while
// `plan_pair` works on references to them.
CommandResult sync_start(const CommandEnv& env, std::shared_ptr<db::DbPool> db,
                         std::shared_ptr<SharedOrchestrator> orchestrator, std::shared_ptr<SharedSidecar> sidecar,
                         const std::string& pair_id, const std::optional<std::string>& path,
                         const std::optional<std::string>& trigger_source) {
  return plan_pair(env, *db, *orchestrator, *sidecar, pair_id, path, trigger_source, false);
}

CommandResult sync_start_counts(const CommandEnv& env, std::shared_ptr<db::DbPool> db,
                                std::shared_ptr<SharedOrchestrator> orchestrator,
                                std::shared_ptr<SharedSidecar> sidecar, const std::string& pair_id,
                                const std::optional<std::string>& path,
                                const std::optional<std::string>& trigger_source) {
  return plan_pair(env, *db, *orchestrator, *sidecar, pair_id, path, trigger_source, true);
}

}  // namespace tolvaren::commands
