// The conflicts left for the user: listing them and storing a choice.
#include "commands/sync.h"
#include "db/conflicts.h"
#include "telemetry/actions.h"

namespace tolvaren::commands {

// An empty store gives an empty array, not null; a null-like answer never stands for "no
// conflicts", and a failed read is an error.
CommandResult sync_list_conflicts(std::shared_ptr<db::DbPool> db) {
  auto conflicts = db::list_unresolved_conflicts(*db);
  if (!conflicts) return fail(conflicts.error().message());
  OrderedJson items = OrderedJson::array();
  for (const auto& conflict : *conflicts) items.push_back(db::to_conflict_item(conflict));
  return items;
}

CommandResult sync_resolve_conflict(const CommandEnv& env, std::shared_ptr<db::DbPool> db,
                                    const std::string& conflict_id, const std::string& resolution) {
  constexpr std::string_view kAction = "sync_resolve_conflict";
  telemetry::log_action_start(kAction, Json{{"conflictId", conflict_id}, {"resolution", resolution}});
  // The choice is passed on as given, and an error from the store reaches both the log and the
  // caller in the same words.
  if (auto stored = db::resolve_conflict(*db, conflict_id, resolution); !stored) {
    const std::string text = stored.error().message();
    telemetry::log_action_error(kAction, text, Json{{"conflictId", conflict_id}});
    return fail(text);
  }
  telemetry::log_action_success(kAction, Json{{"conflictId", conflict_id}, {"resolution", resolution}});
  // Sent after the choice is stored, so a listener that reads again finds it. The result is
  // dropped because the choice stands either way.
  if (env.app) (void)env.app->emit_event(app_events::AppEvent::ActivityChanged, Json{{"source", "conflict_resolved"}});
  return OrderedJson(nullptr);
}

}  // namespace tolvaren::commands
