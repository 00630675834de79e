/*
 * Serves the settings commands from the database and turns some stored values into a live effect.
 * Each settings command logs a start line and makes one store call; when that call fails, the
 * error is logged and returned before any later step runs. An update goes on from the store to the
 * key's effect and then to the change event, while a reset goes straight to the event. Failures
 * after a successful store do not alter the answer.
 */
#include "commands/settings.h"

#include "db/settings.h"
#include "sidecar/bandwidth.h"
#include "telemetry/actions.h"
#include "telemetry/logger.h"

namespace tolvaren::commands {

namespace {

constexpr std::string_view kTarget = "tolvaren_lib::commands::settings";

bool switched_on(std::string_view value) { return db::parse_bool_setting(value, db::BoolSettingMatch::IgnoreCase); }

// A null `login` becomes an ordinary error, so the caller handles a missing facility and a failed
// registration in the same branch.
Result<void, std::string> change_registration(const platform::LaunchAtLogin* login, bool on) {
  if (!login) return fail(std::string("launch at login is not available on this system"));
  return on ? login->enable() : login->disable();
}

// Both failures end here as warnings. Nothing is returned, so `settings_update` still emits its
// event and answers success.
void apply_launch_at_login(const platform::LaunchAtLogin* login, app_events::AutostartMenuItem* menu_item, bool on) {
  if (auto changed = change_registration(login, on); !changed) {
    telemetry::warn(kTarget, "Failed to update autostart registration: {}", changed.error());
  }
  // The item shows what the user asked for, also when the registration
  // failed: the warning above is the record of that.
  if (!menu_item) return;
  if (auto checked = menu_item->set_checked(on); !checked) {
    telemetry::warn(kTarget, "Failed to update autostart tray menu item: {}", checked.error());
  }
}

// The key's immediate effect, if it has one.
void apply_effect(const CommandEnv& env, const std::shared_ptr<db::DbPool>& db,
                  const std::shared_ptr<sidecar::RcClient>& rc, const platform::LaunchAtLogin* login,
                  app_events::AutostartMenuItem* menu_item, const std::string& key, const std::string& value) {
  // A key that matches no branch is only stored. The bandwidth task copies both shared pointers,
  // which keeps the database and the client alive after the command has returned.
  if (key == "debugLogEnabled") {
    telemetry::set_debug_log_enabled(switched_on(value));
  } else if (key == "launchAtStartup") {
    apply_launch_at_login(login, menu_item, switched_on(value));
  } else if (key == "uploadLimitKBps" || key == "downloadLimitKBps") {
    // Reads both limits when it runs, so quick updates end with the last ones.
    env.tasks.spawn([db, rc] { sidecar::apply_bandwidth_limit(*db, *rc); });
  }
}

}  // namespace

CommandResult settings_get(std::shared_ptr<db::DbPool> db, const std::string& key) {
  constexpr std::string_view kAction = "settings_get";
  telemetry::log_action_start(kAction, Json{{"key", key}});
  auto value = db::get_setting(*db, key);
  if (!value) {
    const std::string text = value.error().message();
    telemetry::log_action_error(kAction, text, Json{{"key", key}});
    return fail(text);
  }
  telemetry::log_action_success(kAction, Json{{"hasValue", value->has_value()}, {"key", key}});
  // The outer result was checked above. The inner optional tells a key without a row, answered as
  // null, from a stored empty text, answered as "".
  return *value ? OrderedJson(**value) : OrderedJson(nullptr);
}

CommandResult settings_update(const CommandEnv& env, std::shared_ptr<db::DbPool> db,
                              std::shared_ptr<sidecar::RcClient> rc, std::shared_ptr<platform::LaunchAtLogin> login,
                              std::shared_ptr<app_events::AutostartMenuItem> menu_item, const std::string& key,
                              const std::string& value) {
  constexpr std::string_view kAction = "settings_update";
  const Json context{{"key", key}};
  telemetry::log_action_start(kAction, context);
  // The store must come before the effect: the bandwidth task is not handed `value` and takes the
  // limits from the database.
  if (auto stored = db::set_setting(*db, key, value); !stored) {
    const std::string text = stored.error().message();
    telemetry::log_action_error(kAction, text, context);
    return fail(text);
  }
  // The raw pointers are used only during this call, while the shared pointers held here keep
  // their objects alive. `db` and `rc` are passed as shared pointers because a task may outlive
  // the call.
  apply_effect(env, db, rc, login.get(), menu_item.get(), key, value);
  // The result of the emit is dropped, since the value is already stored and the command has
  // succeeded by then.
  if (env.app) (void)env.app->emit_event(app_events::AppEvent::SettingsChanged, Json{{"key", key}, {"value", value}});
  telemetry::log_action_success(kAction, context);
  return OrderedJson(nullptr);
}

CommandResult settings_get_all(std::shared_ptr<db::DbPool> db) {
  constexpr std::string_view kAction = "settings_get_all";
  telemetry::log_action_start(kAction, Json::object());
  auto settings = db::get_all_settings(*db);
  if (!settings) {
    const std::string text = settings.error().message();
    telemetry::log_action_error(kAction, text, Json::object());
    return fail(text);
  }
  OrderedJson all = OrderedJson::object();
  for (const auto& [key, value] : *settings) all[key] = value;
  telemetry::log_action_success(kAction, Json{{"count", settings->size()}});
  return all;
}

CommandResult settings_reset_all(const CommandEnv& env, std::shared_ptr<db::DbPool> db) {
  constexpr std::string_view kAction = "settings_reset_all";
  telemetry::log_action_start(kAction, Json::object());
  if (auto reset = db::reset_settings(*db); !reset) {
    const std::string text = reset.error().message();
    telemetry::log_action_error(kAction, text, Json::object());
    return fail(text);
  }
  // The empty object sets a reset apart from an update, whose event names one key and its value.
  if (env.app) (void)env.app->emit_event(app_events::AppEvent::SettingsChanged, Json::object());
  telemetry::log_action_success(kAction, Json::object());
  return OrderedJson(nullptr);
}

CommandResult autostart_get_enabled(std::shared_ptr<platform::LaunchAtLogin> login) {
  if (!login) return OrderedJson(false);
  auto enabled = login->is_enabled();
  // The check comes before the dereference, so a failed query gives false and its error is never
  // read as a value.
  return OrderedJson(enabled && *enabled);
}

}  // namespace tolvaren::commands
