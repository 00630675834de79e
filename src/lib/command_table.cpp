// The application's commands: one row each, with how it runs, the states and
// the arguments it takes in the order they are fetched and read, and the
// adapter that hands them to the handler.
#include "commands/sync.h"
#include "commands/sync_pairs.h"
#include "db/pool.h"
#include "lib/dispatcher.h"

namespace tolvaren::lib {

namespace {

using commands::SharedOrchestrator;
using commands::SharedSidecar;

constexpr ArgSpec text(std::string_view key) { return {key, ArgKind::Text}; }
constexpr ArgSpec optional_text(std::string_view key) { return {key, ArgKind::OptionalText}; }
template <auto Reader>
Result<std::any, std::string> read_record(const Json& value) {
  auto record = Reader(value);
  if (!record) return fail(record.error());
  return std::any(std::move(*record));
}
constexpr ArgSpec record(std::string_view key, RecordRead reader) { return {key, ArgKind::Record, reader}; }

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

std::vector<CommandSpec> sync_pair_commands() {
  return {
      {"sync_pair_list",
       Runs::AtOnce,
       {StateKind::Db},
       {optional_text("accountId")},
       [](const CommandInput& in) { return commands::sync_pair_list(in.state<db::DbPool>(), in.optional_text("accountId")); }},
      {"sync_pair_create",
       Runs::AtOnce,
       {StateKind::Db, StateKind::Watcher},
       {record("pair", read_record<db::sync_pair_from_json>)},
       [](const CommandInput& in) {
         return commands::sync_pair_create(in.env(), in.state<db::DbPool>(), in.state<sync_engine::FileWatcher>(),
                                           in.record<db::SyncPair>("pair"));
       }},
      {"sync_pair_delete",
       Runs::AtOnce,
       {StateKind::Db, StateKind::Watcher},
       {text("id")},
       [](const CommandInput& in) {
         return commands::sync_pair_delete(in.env(), in.state<db::DbPool>(), in.state<sync_engine::FileWatcher>(),
                                           in.text("id"));
       }},
      {"sync_pair_update",
       Runs::AtOnce,
       {StateKind::Db, StateKind::Watcher},
       {text("id"), record("updates", read_record<db::sync_pair_update_from_command_json>)},
       [](const CommandInput& in) {
         return commands::sync_pair_update(in.env(), in.state<db::DbPool>(), in.state<sync_engine::FileWatcher>(),
                                           in.text("id"), in.record<db::SyncPairUpdate>("updates"));
       }},
  };
}

std::vector<CommandSpec> all_commands() {
  std::vector<CommandSpec> commands = sync_commands();
  for (auto block : {sync_pair_commands}) {
    auto rows = block();
    commands.insert(commands.end(), rows.begin(), rows.end());
  }
  return commands;
}

}  // namespace

const CommandTable& command_table() {
  static const CommandTable table(all_commands());
  return table;
}

}  // namespace tolvaren::lib
