// The application's commands: one row each, with how it runs, the states and
// the arguments it takes in the order they are fetched and read, and the
// adapter that hands them to the handler.
#include "commands/sync.h"
#include "commands/update.h"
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

Result<std::any, std::string> read_asset(const Json& value) {
  return commands::read_update_asset(value).map([](commands::UpdateAsset asset) { return std::any(std::move(asset)); });
}

std::vector<CommandSpec> update_commands() {
  return {
      {"update_check",
       Runs::Task,
       {StateKind::Update},
       {},
       [](const CommandInput& in) { return commands::update_check(*in.state<commands::UpdateService>()); }},
      {"update_download_and_open",
       Runs::Task,
       {StateKind::Update},
       {{"asset", ArgKind::Record, read_asset}, optional_text("latestVersion")},
       [](const CommandInput& in) {
         return commands::update_download_and_open(*in.state<commands::UpdateService>(),
                                                   in.record<commands::UpdateAsset>("asset"),
                                                   in.optional_text("latestVersion"));
       }},
  };
}

template <class... Blocks>
std::vector<CommandSpec> concatenated(Blocks... blocks) {
  std::vector<CommandSpec> all;
  (all.insert(all.end(), std::make_move_iterator(blocks.begin()), std::make_move_iterator(blocks.end())), ...);
  return all;
}

}  // namespace

const CommandTable& command_table() {
  static const CommandTable table(concatenated(sync_commands(), update_commands()));
  return table;
}

}  // namespace tolvaren::lib
