// The application's commands: one row each, with how it runs, the states and
// the arguments it takes in the order they are fetched and read, and the
// adapter that hands them to the handler.
#include "commands/settings_info.h"
#include "commands/sync.h"
#include "db/pool.h"
#include "lib/dispatcher.h"

namespace tolvaren::lib {

namespace {

using commands::SharedOrchestrator;
using commands::SharedSidecar;

constexpr ArgSpec text(std::string_view key) { return {key, ArgKind::Text}; }
constexpr ArgSpec optional_text(std::string_view key) { return {key, ArgKind::OptionalText}; }

const std::vector<ArgSpec> kPlanArgs{text("pairId"), optional_text("path"), optional_text("triggerSource")};

std::vector<CommandSpec> sync_commands() {
  return {
      {"sync_start",
       Runs::Task,
       {StateKind::Db, StateKind::Orchestrator, StateKind::Sidecar},
       kPlanArgs,
       [](const CommandInput& in) {
         return commands::sync_start(in.env(), in.state<db::DbPool>(), in.state<SharedOrchestrator>(),
                                     in.state<SharedSidecar>(), in.text("pairId"), in.optional_text("path"),
                                     in.optional_text("triggerSource"));
       }},
      {"sync_start_counts",
       Runs::Task,
       {StateKind::Db, StateKind::Orchestrator, StateKind::Sidecar},
       kPlanArgs,
       [](const CommandInput& in) {
         return commands::sync_start_counts(in.env(), in.state<db::DbPool>(), in.state<SharedOrchestrator>(),
                                            in.state<SharedSidecar>(), in.text("pairId"), in.optional_text("path"),
                                            in.optional_text("triggerSource"));
       }},
      {"sync_execute",
       Runs::Task,
       {StateKind::Orchestrator, StateKind::Watcher, StateKind::Db, StateKind::Sidecar},
       {text("batchId")},
       [](const CommandInput& in) {
         return commands::sync_execute(in.env(), in.state<SharedOrchestrator>(), in.state<sync_engine::FileWatcher>(),
                                       in.state<db::DbPool>(), in.state<SharedSidecar>(), in.text("batchId"));
       }},
      {"sync_pause_all",
       Runs::Task,
       {StateKind::Db, StateKind::Orchestrator},
       {},
       [](const CommandInput& in) {
         return commands::sync_pause_all(in.state<db::DbPool>(), in.state<SharedOrchestrator>());
       }},
      {"sync_resume_all",
       Runs::Task,
       {StateKind::Db, StateKind::Orchestrator},
       {},
       [](const CommandInput& in) {
         return commands::sync_resume_all(in.state<db::DbPool>(), in.state<SharedOrchestrator>());
       }},
      {"sync_get_active_pairs",
       Runs::Task,
       {StateKind::Orchestrator},
       {},
       [](const CommandInput& in) { return commands::sync_get_active_pairs(in.state<SharedOrchestrator>()); }},
      {"sync_resolve_conflict",
       Runs::Task,
       {StateKind::Db},
       {text("conflictId"), text("resolution")},
       [](const CommandInput& in) {
         return commands::sync_resolve_conflict(in.env(), in.state<db::DbPool>(), in.text("conflictId"),
                                                in.text("resolution"));
       }},
      {"sync_list_conflicts",
       Runs::Task,
       {StateKind::Db},
       {},
       [](const CommandInput& in) { return commands::sync_list_conflicts(in.state<db::DbPool>()); }},
  };
}

// What the program runs on, and when the background checks run next.
std::vector<CommandSpec> settings_info_commands() {
  return {
      {"settings_system_info",
       Runs::AtOnce,
       {StateKind::Db},
       {},
       [](const CommandInput& in) { return commands::settings_system_info(in.env(), in.state<db::DbPool>()); }},
      {"performance_get_countdowns",
       Runs::AtOnce,
       {StateKind::Watchdog, StateKind::Db},
       {},
       [](const CommandInput& in) {
         // No periodic scheduler or debouncing watcher runs yet: no pair has
         // had a periodic run and no debounce is pending.
         return commands::performance_get_countdowns(in.state<watchdog::WatchdogTimers>(), in.state<db::DbPool>(), {});
       }},
  };
}

template <class... Groups>
std::vector<CommandSpec> concatenated(Groups... groups) {
  std::vector<CommandSpec> all;
  (all.insert(all.end(), groups.begin(), groups.end()), ...);
  return all;
}

}  // namespace

const CommandTable& command_table() {
  static const CommandTable table(concatenated(sync_commands(), settings_info_commands()));
  return table;
}

}  // namespace tolvaren::lib
