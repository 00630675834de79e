// The application's commands: one row each, with how it runs, the states and
// the arguments it takes in the order they are fetched and read, and the
// adapter that hands them to the handler.
#include "app_events/autostart_menu_item.h"
#include "cli/shell_alias.h"
#include "commands/account_add.h"
#include "commands/accounts.h"
#include "commands/logs.h"
#include "commands/notifications.h"
#include "commands/safety.h"
#include "commands/settings.h"
#include "commands/settings_info.h"
#include "commands/sync.h"
#include "commands/sync_pairs.h"
#include "commands/update.h"
#include "db/pool.h"
#include "lib/dispatcher.h"
#include "platform/autostart.h"
#include "sidecar/config_security.h"
#include "sidecar/manager.h"
#include "sidecar/rc_client.h"

namespace tolvaren::lib {

namespace {

using commands::SharedOrchestrator;
using commands::SharedSidecar;

// Shorthands for the argument lists below. The key is the name of the argument in the page's JSON
// object, and the adapter has to read it back under the same key with the accessor of the same
// kind: text("id") goes with in.text("id"), optional_text("path") with in.optional_text("path").
// Keys are string literals because the table lives until the program ends.
constexpr ArgSpec text(std::string_view key) { return {key, ArgKind::Text}; }
constexpr ArgSpec optional_text(std::string_view key) { return {key, ArgKind::OptionalText}; }
// Wraps a typed JSON reader in the one signature that record arguments share. The reader is a
// template argument, not a captured value, so each instance is an ordinary function that a row can
// name.
template <auto Reader>
Result<std::any, std::string> read_record(const Json& value) {
  auto record = Reader(value);
  // The reader's own error text is passed on unchanged as the reason the argument was refused.
  if (!record) return fail(record.error());
  // std::any gives a value back only as the exact type that was stored, so the reader's result
  // type here and the type the adapter names must be the same.
  return std::any(std::move(*record));
}
// The reader fixes the type the adapter asks for: "updates" is read by
// db::sync_pair_update_from_command_json and fetched with
// in.record<db::SyncPairUpdate>("updates"). Changing one side alone still compiles, as the type is
// hidden inside std::any until the command runs.
constexpr ArgSpec record(std::string_view key, RecordRead reader) { return {key, ArgKind::Record, reader}; }
constexpr ArgSpec optional_integer(std::string_view key) { return {key, ArgKind::OptionalInteger}; }

// Shared by sync_start and sync_start_counts, whose adapters read the same three keys; a change
// here has to be made in both. Only pairId is required.
const std::vector<ArgSpec> kPlanArgs{text("pairId"), optional_text("path"), optional_text("triggerSource")};

// Planning, running and pausing syncs, and their conflicts. In these rows the adapter takes states
// by type while the row lists them by kind, so the two have to be kept in step by hand:
// StateKind::Watcher, for one, stands for automation::PairRuns.
std::vector<CommandSpec> sync_commands() {
  return {
      {"sync_start",
       Runs::LongTask,
       {StateKind::Db, StateKind::Orchestrator, StateKind::Sidecar},
       kPlanArgs,
       [](const CommandInput& in) {
         // The environment comes with the input and has no StateKind, so it needs no entry in the
         // row. The three states do: whatever is taken with in.state has to be listed, in the
         // order it is to be fetched.
         return commands::sync_start(in.env(), in.state<db::DbPool>(), in.state<SharedOrchestrator>(),
                                     in.state<SharedSidecar>(), in.text("pairId"), in.optional_text("path"),
                                     in.optional_text("triggerSource"));
       }},
      {"sync_start_counts",
       Runs::LongTask,
       {StateKind::Db, StateKind::Orchestrator, StateKind::Sidecar},
       kPlanArgs,
       [](const CommandInput& in) {
         // Takes the same states and arguments as sync_start and differs only in the handler it
         // calls.
         return commands::sync_start_counts(in.env(), in.state<db::DbPool>(), in.state<SharedOrchestrator>(),
                                            in.state<SharedSidecar>(), in.text("pairId"), in.optional_text("path"),
                                            in.optional_text("triggerSource"));
       }},
      {"sync_execute",
       Runs::Task,
       {StateKind::Orchestrator, StateKind::Watcher, StateKind::Db, StateKind::Sidecar},
       {text("batchId")},
       [](const CommandInput& in) {
         // The handler's parameters follow the row's list: Orchestrator, Watcher, Db, Sidecar give
         // SharedOrchestrator, PairRuns, DbPool, SharedSidecar. The pair is not sent by the page;
         // only the batch is named.
         return commands::sync_execute(in.env(), in.state<SharedOrchestrator>(), in.state<automation::PairRuns>(),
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
         // Both arguments are plain required texts at this level; which resolutions exist is not
         // decided by the table but left to the handler.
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

// These rows run at once, on the command host's event-loop thread, so they are handled one after
// another and a handler that blocked would hold up the commands behind it. Work that waits on
// rclone or the network belongs in a task row.
std::vector<CommandSpec> sync_pair_commands() {
  return {
      {"sync_pair_list",
       Runs::AtOnce,
       {StateKind::Db},
       {optional_text("accountId")},
       [](const CommandInput& in) {
         // Without an accountId the command still runs; the absent value is passed on for the
         // handler to interpret.
         return commands::sync_pair_list(in.state<db::DbPool>(), in.optional_text("accountId"));
       }},
      {"sync_pair_create",
       Runs::AtOnce,
       {StateKind::Db, StateKind::Watcher, StateKind::Trash},
       {record("pair", read_record<db::sync_pair_from_json>)},
       [](const CommandInput& in) {
         // The trash root is dereferenced without a check, which is why the row must list
         // StateKind::Trash. The record type has to be what db::sync_pair_from_json returns.
         return commands::sync_pair_create(in.env(), in.state<db::DbPool>(), in.state<automation::PairRuns>(),
                                           *in.state<commands::TrashRoot>(), in.record<db::SyncPair>("pair"));
       }},
      {"sync_pair_delete",
       Runs::AtOnce,
       {StateKind::Db, StateKind::Watcher},
       {text("id")},
       [](const CommandInput& in) {
         // The orchestrator is asked for with optional_state and therefore left out of the row's
         // list: it may be null here, and deleting a pair does not depend on a host that has one.
         return commands::sync_pair_delete(in.env(), in.state<db::DbPool>(), in.state<automation::PairRuns>(),
                                           in.text("id"), in.optional_state<SharedOrchestrator>());
       }},
      {"sync_pair_update",
       Runs::AtOnce,
       {StateKind::Db, StateKind::Watcher, StateKind::Trash},
       {text("id"), record("updates", read_record<db::sync_pair_update_from_command_json>)},
       [](const CommandInput& in) {
         // Two sources feed one update: "id" names the pair and "updates" carries the changes,
         // each read as its own argument. As with deletion, the orchestrator may be null.
         return commands::sync_pair_update(
             in.env(), in.state<db::DbPool>(), in.state<automation::PairRuns>(), *in.state<commands::TrashRoot>(),
             in.text("id"), in.record<db::SyncPairUpdate>("updates"), in.optional_state<SharedOrchestrator>());
       }},
  };
}

// Used by both remote browsing rows; the remote and the path within it are separate required
// texts, not one joined "remote:path".
const std::vector<ArgSpec> kRemoteItemArgs{text("remote"), text("path")};

// Commands that only the running server can answer say so while it is not up
// (before the watchdog's first start, or after a failed one) rather than
// showing the connection's error. A start in progress holds the lock, so a
// command sent meanwhile waits for its outcome. A host without a supervised
// rclone (a client of a server of its own) is not asked.
std::optional<std::string> rclone_not_running(const CommandInput& in) {
  // Optional, so the rows that call this list only StateKind::Rc and still work in a host that has
  // no sidecar state.
  const auto sidecar = in.optional_state<SharedSidecar>();
  // The order of the two tests matters, since the null handle must be ruled out before it is read.
  // What read() returns is a temporary that ends with this condition, so nothing stays locked
  // during the request that follows. The answer is therefore a snapshot: rclone may still stop
  // before the request reaches it, and then the request's own error is shown.
  if (!sidecar || sidecar->read()->pid()) return std::nullopt;
  // Reached only when a sidecar state exists but has no process; the caller turns this text into
  // the command's failure.
  return sidecar::SidecarError::not_running().message();
}

// Both rows first ask rclone_not_running and call the handler only when it returns nothing. Their
// lambdas spell out the return type because the two return statements have different types, a
// failure and a handler's result, from which the compiler could not deduce one.
std::vector<CommandSpec> remote_browsing_commands() {
  return {
      {"sync_folder_tree",
       Runs::LongTask,
       {StateKind::Rc},
       kRemoteItemArgs,
       [](const CommandInput& in) -> commands::CommandResult {
         // A text here means the server is down, and the handler is never called; it is moved out
         // because it is not used again.
         if (auto down = rclone_not_running(in)) return fail(std::move(*down));
         return commands::sync_folder_tree(in.state<sidecar::RcClient>(), in.text("remote"), in.text("path"));
       }},
      {"sync_resolve_remote_item_id",
       Runs::LongTask,
       {StateKind::Rc},
       kRemoteItemArgs,
       [](const CommandInput& in) -> commands::CommandResult {
         // The same check as for the folder tree: a new row that talks to the supervised rclone
         // needs it too if it is to give the clear message instead of a connection error.
         if (auto down = rclone_not_running(in)) return fail(std::move(*down));
         return commands::sync_resolve_remote_item_id(in.state<sidecar::RcClient>(), in.text("remote"),
                                                      in.text("path"));
       }},
  };
}

// Undo and the trash. The handlers here receive the handle of the trash root itself, whereas the
// sync pair rows dereference it first, so a row copied between the two blocks needs its adapter
// adjusted.
std::vector<CommandSpec> safety_commands() {
  using commands::TrashRoot;
  return {
      {"safety_can_undo",
       Runs::AtOnce,
       {StateKind::Db},
       {text("batchId")},
       [](const CommandInput& in) { return commands::safety_can_undo(in.state<db::DbPool>(), in.text("batchId")); }},
      {"safety_last_batch",
       Runs::Task,
       {StateKind::Db},
       {},
       [](const CommandInput& in) { return commands::safety_last_batch(in.state<db::DbPool>()); }},
      {"safety_undo_batch",
       Runs::AtOnce,
       {StateKind::Orchestrator, StateKind::Watcher},
       {text("batchId")},
       [](const CommandInput& in) {
         // Undo goes through the orchestrator and the pair runs, with no database state of its
         // own; safety_can_undo, which only asks, takes the database instead. Both name the batch
         // by the same key.
         return commands::safety_undo_batch(in.state<SharedOrchestrator>(), in.state<automation::PairRuns>(),
                                            in.text("batchId"));
       }},
      {"safety_trash_list",
       Runs::AtOnce,
       {StateKind::Trash},
       {},
       [](const CommandInput& in) { return commands::safety_trash_list(in.state<TrashRoot>()); }},
      {"safety_trash_restore",
       Runs::AtOnce,
       {StateKind::Trash, StateKind::Db},
       {text("trashPath"), text("originalPath")},
       [](const CommandInput& in) {
         // The state order is Trash, then Db, in the list and in the call alike. Both paths come
         // from the page as plain texts, and the adapter passes them on as they are.
         return commands::safety_trash_restore(in.state<TrashRoot>(), in.state<db::DbPool>(), in.text("trashPath"),
                                               in.text("originalPath"));
       }},
      {"safety_trash_info",
       Runs::AtOnce,
       {StateKind::Trash},
       {},
       [](const CommandInput& in) { return commands::safety_trash_info(in.state<TrashRoot>()); }},
      {"safety_version_history_info",
       Runs::AtOnce,
       {StateKind::Trash},
       {},
       [](const CommandInput& in) { return commands::safety_version_history_info(in.state<TrashRoot>()); }},
      {"safety_open_trash_folder",
       Runs::AtOnce,
       {StateKind::Trash},
       {},
       [](const CommandInput& in) { return commands::safety_open_trash_folder(in.state<TrashRoot>()); }},
      {"safety_open_version_history_folder",
       Runs::AtOnce,
       {StateKind::Trash},
       {},
       [](const CommandInput& in) { return commands::safety_open_version_history_folder(in.state<TrashRoot>()); }},
  };
}

// Queries and clearing use the database, while the two exports take only the save dialog's
// choices: the text that logs_export writes comes from the page as "content", not from a query
// made here.
std::vector<CommandSpec> log_commands() {
  return {
      {"logs_query",
       Runs::AtOnce,
       {StateKind::Db},
       {optional_text("level"), optional_text("accountId"), optional_integer("limit"), optional_integer("offset")},
       [](const CommandInput& in) {
         // All four arguments may be absent. The adapter sets no default and no bound for limit
         // and offset, so what a missing or negative number means is up to the handler.
         return commands::logs_query(in.state<db::DbPool>(), in.optional_text("level"), in.optional_text("accountId"),
                                     in.optional_integer("limit"), in.optional_integer("offset"));
       }},
      {"logs_delete",
       Runs::AtOnce,
       {StateKind::Db},
       {text("id")},
       [](const CommandInput& in) { return commands::logs_delete(in.state<db::DbPool>(), in.text("id")); }},
      {"logs_clear",
       Runs::AtOnce,
       {StateKind::Db},
       {},
       [](const CommandInput& in) { return commands::logs_clear(in.state<db::DbPool>()); }},
      {"logs_export",
       Runs::AtOnce,
       {StateKind::SaveDialog},
       {text("path"), text("content")},
       [](const CommandInput& in) {
         // The choices state is handed over together with the page's path, so the handler has both
         // to go by. It is dereferenced unchecked and so must stay in the row's list.
         return commands::logs_export(*in.state<commands::SaveDialogChoices>(), in.text("path"), in.text("content"));
       }},
      {"logs_export_debug",
       Runs::AtOnce,
       {StateKind::SaveDialog},
       {text("path")},
       [](const CommandInput& in) {
         return commands::logs_export_debug(*in.state<commands::SaveDialogChoices>(), in.text("path"));
       }},
      {"logs_stats", Runs::AtOnce, {}, {}, [](const CommandInput&) { return commands::logs_stats(); }},
  };
}

// The states list is empty because the handler needs only the environment, which comes with the
// input. It runs as a task, off the event-loop thread.
std::vector<CommandSpec> notification_commands() {
  return {
      {"notify_send_linux",
       Runs::Task,
       {},
       {text("title"), text("body")},
       [](const CommandInput& in) { return commands::notify_send_linux(in.env(), in.text("title"), in.text("body")); }},
  };
}

// The settings screen's install button and the path it shows; the command
// line's own "install" runs the same code.
commands::CommandResult text_answer(Result<std::string, std::string> text) {
  // Must come before the value is read: dereferencing a result that holds an error is not allowed.
  if (!text) return fail(std::move(text.error()));
  // The text becomes a single JSON string and is not parsed, so a path containing quotes or
  // backslashes reaches the page intact.
  return OrderedJson(std::move(*text));
}

// Neither command takes states or arguments, so the adapters ignore their input. Both functions
// return plain text results, which text_answer turns into command results.
std::vector<CommandSpec> cli_commands() {
  return {
      {"cli_install", Runs::AtOnce, {}, {}, [](const CommandInput&) { return text_answer(cli::cli_install()); }},
      {"cli_get_exe_path",
       Runs::AtOnce,
       {},
       {},
       [](const CommandInput&) { return text_answer(cli::cli_get_exe_path()); }},
  };
}

// Does for the update asset what read_record does for the database records: map wraps only a
// success in std::any and lets an error text through untouched.
Result<std::any, std::string> read_asset(const Json& value) {
  return commands::read_update_asset(value).map([](commands::UpdateAsset asset) { return std::any(std::move(asset)); });
}

// Both commands run as long tasks and need nothing but the update service. The asset's entry is
// written out in braces, which is the same as record("asset", read_asset).
std::vector<CommandSpec> update_commands() {
  return {
      {"update_check",
       Runs::LongTask,
       {StateKind::Update},
       {},
       [](const CommandInput& in) { return commands::update_check(*in.state<commands::UpdateService>()); }},
      {"update_download_and_open",
       Runs::LongTask,
       {StateKind::Update},
       {{"asset", ArgKind::Record, read_asset}, optional_text("latestVersion")},
       [](const CommandInput& in) {
         // The asset is the one the page sends back, not one remembered by this adapter, so it
         // passes through read_asset on every call.
         return commands::update_download_and_open(*in.state<commands::UpdateService>(),
                                                   in.record<commands::UpdateAsset>("asset"),
                                                   in.optional_text("latestVersion"));
       }},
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
       {StateKind::Watchdog, StateKind::Scheduler, StateKind::Watcher, StateKind::Db},
       {},
       [](const CommandInput& in) {
         // Four states in the order the row lists them: Watchdog, Scheduler, Watcher and Db stand
         // for WatchdogTimers, SyncSchedulerState, PairRuns and DbPool.
         return commands::performance_get_countdowns(in.state<watchdog::WatchdogTimers>(),
                                                     in.state<automation::SyncSchedulerState>(),
                                                     in.state<automation::PairRuns>(), in.state<db::DbPool>());
       }},
  };
}

// Joins the blocks in the order given. The fold over the comma operator runs from left to right,
// so with the 8 sync rows first and the 4 pair rows next, sync_pair_list lands at index 8 and the
// first remote browsing row at index 12.
template <class... Blocks>
std::vector<CommandSpec> concatenated(Blocks... blocks) {
  std::vector<CommandSpec> all;
  (all.insert(all.end(), blocks.begin(), blocks.end()), ...);
  return all;
}

// Listing, pausing, resuming and renaming need only the database and run at once; signing in and
// removing run as tasks.
std::vector<CommandSpec> account_commands() {
  return {
      {"account_list",
       Runs::AtOnce,
       {StateKind::Db},
       {},
       [](const CommandInput& in) { return commands::account_list(in.state<db::DbPool>()); }},
      {"account_pause",
       Runs::AtOnce,
       {StateKind::Db},
       {text("id")},
       [](const CommandInput& in) { return commands::account_pause(in.state<db::DbPool>(), in.text("id")); }},
      {"account_resume",
       Runs::AtOnce,
       {StateKind::Db},
       {text("id")},
       [](const CommandInput& in) { return commands::account_resume(in.state<db::DbPool>(), in.text("id")); }},
      {"account_rename",
       Runs::AtOnce,
       {StateKind::Db},
       {text("id"), text("newName")},
       [](const CommandInput& in) {
         return commands::account_rename(in.env(), in.state<db::DbPool>(), in.text("id"), in.text("newName"));
       }},
      {"open_auth_session",
       Runs::Task,
       {},
       {text("url"), optional_text("callbackScheme")},
       [](const CommandInput& in) {
         // No state is involved, and neither is the environment: the handler gets just the address
         // and, if the page sent one, the callback scheme.
         return commands::open_auth_session(in.text("url"), in.optional_text("callbackScheme"));
       }},
      {"account_remove",
       Runs::LongTask,
       {StateKind::Db, StateKind::Rc, StateKind::ConfigSecurity, StateKind::Orchestrator, StateKind::Watcher},
       {text("id")},
       [](const CommandInput& in) {
         // Takes five states, more than any other row, as removal involves rclone and its
         // configuration and the pairs' syncs besides the database. The arguments follow the order
         // of the row's list, with the id last.
         return commands::account_remove(in.env(), in.state<db::DbPool>(), in.state<sidecar::RcClient>(),
                                         in.state<sidecar::ConfigSecurity>(), in.state<SharedOrchestrator>(),
                                         in.state<automation::PairRuns>(), in.text("id"));
       }},
  };
}

// Adding runs as a task: it waits on rclone and, for OAuth providers, on the
// user signing in in the browser.
std::vector<CommandSpec> account_adding_commands() {
  return {
      {"account_add",
       Runs::LongTask,
       {StateKind::Db, StateKind::Rc, StateKind::ConfigSecurity},
       {text("provider"), text("name"), text("rcloneRemoteName"), {"providerParams", ArgKind::OptionalMap}},
       [](const CommandInput& in) {
         // The OAuth settings are optional and may be null, so they are missing from the list on
         // purpose. providerParams is likewise optional, and its entry is written in braces
         // because there is no shorthand for a map.
         return commands::account_add(in.env(), in.state<db::DbPool>(), in.state<sidecar::RcClient>(),
                                      in.state<sidecar::ConfigSecurity>(), in.text("provider"), in.text("name"),
                                      in.text("rcloneRemoteName"), in.optional_map("providerParams"),
                                      in.optional_state<commands::OAuthSettings>());
       }},
  };
}

// Reading and resetting need only the database; updating also takes the rclone client, because the
// row's handler is given it for any key, not just for some.
std::vector<CommandSpec> settings_commands() {
  return {
      {"settings_get",
       Runs::AtOnce,
       {StateKind::Db},
       {text("key")},
       [](const CommandInput& in) { return commands::settings_get(in.state<db::DbPool>(), in.text("key")); }},
      {"settings_update",
       Runs::AtOnce,
       {StateKind::Db, StateKind::Rc},
       {text("key"), text("value")},
       [](const CommandInput& in) {
         // Launch at login and its menu item are optional states: either may be null, for instance
         // in a host that tests build for themselves, and they are kept out of the row's list so
         // that other settings can still be updated there.
         return commands::settings_update(in.env(), in.state<db::DbPool>(), in.state<sidecar::RcClient>(),
                                          in.optional_state<platform::LaunchAtLogin>(),
                                          in.optional_state<app_events::AutostartMenuItem>(), in.text("key"),
                                          in.text("value"));
       }},
      {"settings_get_all",
       Runs::AtOnce,
       {StateKind::Db},
       {},
       [](const CommandInput& in) { return commands::settings_get_all(in.state<db::DbPool>()); }},
      {"settings_reset_all",
       Runs::AtOnce,
       {StateKind::Db},
       {},
       [](const CommandInput& in) { return commands::settings_reset_all(in.env(), in.state<db::DbPool>()); }},
      {"autostart_get_enabled",
       Runs::AtOnce,
       {},
       {},
       [](const CommandInput& in) {
         // The only state this command uses is the optional one, hence the empty list; the handler
         // has to cope with null.
         return commands::autostart_get_enabled(in.optional_state<platform::LaunchAtLogin>());
       }},
  };
}

}  // namespace

// The single way to the rows above. A new block takes effect only once it is added to the call
// below. Command names must not contain a dot, since the bridge takes a dotted name for a built-in
// operation of the shell and would never look for it here.
const CommandTable& command_table() {
  // Built on the first call, once, even if several threads arrive together, and shared from then
  // on. The rows copy kPlanArgs and kRemoteItemArgs, which are set up during static
  // initialisation, so the first call belongs after that, not in another global's initialiser.
  static const CommandTable table(concatenated(sync_commands(), sync_pair_commands(), remote_browsing_commands(),
                                               safety_commands(), log_commands(), notification_commands(),
                                               update_commands(), account_commands(), account_adding_commands(),
                                               settings_commands(), settings_info_commands(), cli_commands()));
  return table;
}

}  // namespace tolvaren::lib
