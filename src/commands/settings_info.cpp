// System information for the settings page.
#include "commands/settings_info.h"

#include "common/text.h"
#include "common/utf8.h"
#include "common/version.h"
#include "db/schema.h"
#include "db/settings.h"
#include "db/sync_pairs.h"
#include "platform_base/os_info.h"
#include "platform_base/process.h"
#include "sidecar/rclone_binary.h"
#include "telemetry/actions.h"

namespace tolvaren::commands {

namespace {

constexpr std::string_view kSystemInfoAction = "settings_system_info";

// Asks the SQLite library itself through a query that needs no table, so either database could
// answer it. A missing column text becomes an empty string, not an error.
db::DbResult<std::string> sqlite_version(db::Connection& conn) {
  auto statement = conn.prepare("SELECT sqlite_version()");
  if (!statement) return fail(statement.error());
  auto row = statement->step();
  if (!row) return fail(row.error());
  return statement->text(0).value_or("");
}

}  // namespace

// Built on the first call and shared afterwards. The members are views that own nothing, so they
// must point at text that lives as long as the program. The application and the back end share one
// version constant.
const PackageInfo& package_info() {
  static const PackageInfo info{"Tolvaren", kAppVersion, TOLVAREN_SHELL_VERSION, kAppVersion};
  return info;
}

std::optional<std::string> first_nonempty_line(std::string_view output) {
  // The pieces are views into `text`, so it has to outlive the loop, and the line that is kept is
  // copied. For "\n  a b \nc" the first piece is empty, the second trims to "a b", and that is the
  // answer.
  const std::string text = lossy_utf8(output);
  std::optional<std::string> found;
  for_each_piece(text, '\n', [&](std::string_view line) {
    line = trim_ascii_space(line);
    // The callback cannot stop the walk, so `!found` keeps later lines from replacing the first
    // match.
    if (!found && !line.empty()) found = std::string(line);
  });
  return found;
}

std::optional<std::string> rclone_version_text() {
  auto ran = platform::run_captured({.program = sidecar::rclone_command_path(), .args = {"version"}});
  // The first test catches a run that failed as such, the second a child that ran but ended with
  // an error. Its output is ignored in both cases.
  if (!ran || !ran->status.success()) return std::nullopt;
  return first_nonempty_line(ran->out);
}

// Every failure returns before the answer is begun, so the caller gets either all the fields or
// one error text. A failed call leaves only the start line in the log.
CommandResult settings_system_info(const CommandEnv&, std::shared_ptr<db::DbPool> db) {
  telemetry::log_action_start(kSystemInfoAction, Json::object());
  // Both connections are held until the answer is built, so the versions
  // come from one moment of both files.
  auto sync_conn = db->sync_state();
  if (!sync_conn) return fail(sync_conn.error().message());
  auto logs_conn = db->logs();
  if (!logs_conn) return fail(logs_conn.error().message());
  const auto sync_schema = db::get_schema_version(**sync_conn);
  if (!sync_schema) return fail(sync_schema.error().message());
  const auto logs_schema = db::get_schema_version(**logs_conn);
  if (!logs_schema) return fail(logs_schema.error().message());
  // Both connections use the same SQLite library in this process, so asking one of them is enough.
  const auto sqlite = sqlite_version(**sync_conn);
  if (!sqlite) return fail(sqlite.error().message());

  const PackageInfo& package = package_info();
  // Runs after the database checks, so a failing database is reported without waiting for the
  // child process. Having no rclone version is no failure; the field is then null.
  const auto rclone = rclone_version_text();
  OrderedJson info;
  info["appName"] = package.name;
  info["appVersion"] = package.version;
  info["shellVersion"] = package.shell_version;
  info["backendVersion"] = package.backend_version;
  info["rcloneVersion"] = rclone ? OrderedJson(*rclone) : OrderedJson(nullptr);
  info["sqliteVersion"] = *sqlite;
  info["syncStateSchemaVersion"] = *sync_schema;
  info["logsSchemaVersion"] = *logs_schema;
  // The files the store really opened, not where they would be by default.
  info["syncStateDbPath"] = lossy_utf8(db->sync_state_db_path().string());
  // A path may hold bytes that are not valid UTF-8, which JSON text cannot carry, so they are
  // replaced.
  info["logsDbPath"] = lossy_utf8(db->logs_db_path().string());
  info["os"] = platform::os_name();
  info["osVersion"] = platform::os_version();
  info["arch"] = platform::os_arch();

  telemetry::log_action_success(kSystemInfoAction, Json{{"hasRcloneVersion", rclone.has_value()},
                                                        {"logsSchemaVersion", *logs_schema},
                                                        {"sqliteVersion", *sqlite},
                                                        {"syncSchemaVersion", *sync_schema}});
  return info;
}

// With an interval of 60 s and `since` 12.7 s before `now`, elapsed is floored to 12 and the
// answer is 48. After 75 s it is 0.
std::uint64_t remaining_secs(std::chrono::seconds interval, watchdog::MonoClock::time_point since,
                             watchdog::MonoClock::time_point now) {
  // Without the guard, a `since` after `now` would give a negative elapsed time and an answer
  // longer than the interval.
  const auto elapsed = since > now ? std::chrono::seconds(0) : std::chrono::floor<std::chrono::seconds>(now - since);
  // Comparing before subtracting matters because a negative difference would turn into a huge
  // number in the unsigned cast.
  return interval > elapsed ? static_cast<std::uint64_t>((interval - elapsed).count()) : 0;
}

OrderedJson countdowns_answer(watchdog::MonoClock::time_point now, const watchdog::WatchdogTimers& timers,
                              const db::DbPool& db, const automation::SyncSchedulerState& scheduler,
                              const std::map<std::string, std::uint64_t>& pending_debounces) {
  using std::chrono::seconds;
  OrderedJson answer;
  // The interval is read from the settings on every call, so a changed setting shows in the next
  // answer.
  answer["watchdogHealthNextSec"] =
      remaining_secs(seconds(watchdog::read_health_interval_secs(db)), timers.last_health_check(), now);
  answer["watchdogMemoryNextSec"] = remaining_secs(watchdog::kMemoryPeriod, timers.last_memory_check(), now);
  answer["watchdogLogNextSec"] =
      static_cast<std::int64_t>(remaining_secs(watchdog::kLogPeriod, timers.last_log_maintenance(), now));

  OrderedJson periodic = OrderedJson::object();
  // When the pairs cannot be read, the object stays empty but its key is still in the answer.
  if (const auto pairs = db::list_sync_pairs(db)) {
    // Read once before the loop and handed to `pair_interval` for each pair, so all pairs are
    // counted against the same global value.
    const std::int64_t global = automation::global_sync_interval(db);
    for (const auto& pair : *pairs) {
      // An inactive pair gets no entry at all, which differs from an entry of 0, meaning due now.
      if (!pair.is_active) continue;
      periodic[pair.id] = scheduler.seconds_until_due(pair.id, automation::pair_interval(pair, global), now);
    }
  }
  answer["activeSyncsNextSec"] = std::move(periodic);
  OrderedJson debounces = OrderedJson::object();
  for (const auto& [pair_id, secs] : pending_debounces) debounces[pair_id] = secs;
  answer["watcherDebouncesNextSec"] = std::move(debounces);
  return answer;
}

CommandResult performance_get_countdowns(std::shared_ptr<watchdog::WatchdogTimers> timers,
                                         std::shared_ptr<automation::SyncSchedulerState> scheduler,
                                         std::shared_ptr<automation::PairRuns> runs, std::shared_ptr<db::DbPool> db) {
  // One clock reading serves the watchdog and scheduler counts, so they refer to the same moment.
  // The debounces arrive from `runs` already as seconds.
  const auto now = watchdog::MonoClock::now();
  return countdowns_answer(now, *timers, *db, *scheduler, runs->debounce_countdowns());
}

}  // namespace tolvaren::commands
