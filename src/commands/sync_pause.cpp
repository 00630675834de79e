// The global pause and the pairs syncing now.
#include "commands/sync.h"
#include "db/settings.h"
#include "telemetry/actions.h"

namespace tolvaren::commands {

namespace {

constexpr std::string_view kGlobalPausedKey = "syncGlobalPaused";

CommandResult set_global_pause(std::string_view action, bool paused, db::DbPool& db, SharedOrchestrator& orchestrator) {
  const Json context = Json::object();
  telemetry::log_action_start(action, context);
  auto engine = orchestrator.read();
  engine->set_paused(paused);
  // A pause that is not stored is lost at the next start: the user must hear
  // that, even though the flag in memory already holds.
  if (auto stored = db::set_setting(db, kGlobalPausedKey, paused ? "true" : "false"); !stored) {
    const std::string text = stored.error().message();
    telemetry::log_action_error(action, text, context);
    return fail(text);
  }
  telemetry::log_action_success(action, context);
  return OrderedJson(nullptr);
}

}  // namespace

bool stored_global_pause(const db::DbPool& db) {
  auto stored = db::get_setting(db, kGlobalPausedKey);
  return stored && *stored && db::parse_bool_setting(**stored, db::BoolSettingMatch::Exact);
}

CommandResult sync_pause_all(std::shared_ptr<db::DbPool> db, std::shared_ptr<SharedOrchestrator> orchestrator) {
  return set_global_pause("sync_pause_all", true, *db, *orchestrator);
}

CommandResult sync_resume_all(std::shared_ptr<db::DbPool> db, std::shared_ptr<SharedOrchestrator> orchestrator) {
  return set_global_pause("sync_resume_all", false, *db, *orchestrator);
}

CommandResult sync_get_active_pairs(std::shared_ptr<SharedOrchestrator> orchestrator) {
  const auto ids = orchestrator->read()->active_pair_ids();
  return OrderedJson(ids);
}

}  // namespace tolvaren::commands
