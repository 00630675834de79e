// The activity log and the debug log as the activity panel and the logs
// settings reach them.
#include "commands/logs.h"

#include <fmt/format.h>

#include <filesystem>

#include "db/activity_log.h"
#include "platform_base/file_system.h"
#include "telemetry/actions.h"
#include "telemetry/debug_log.h"
#include "telemetry/logger.h"

namespace tolvaren::commands {

namespace fs = std::filesystem;

namespace {

// Log target of the one warning written in `logs_clear`; the start, success and error records go
// through the telemetry action calls, which are not given it.
constexpr std::string_view kLogsTarget = "tolvaren_lib::commands::logs";

// Keeps the logged context the same shape for each call: a query without a level is recorded as
// `"level": null`, not with the key left out.
Json or_null(const auto& value) { return value ? Json(*value) : Json(nullptr); }

// Creates the missing folders above `path`; the system's error text.
Result<void, std::string> create_parent_folders(const fs::path& path) {
  // A bare file name such as `log.txt` has no folder to make, which counts as success.
  if (!path.has_parent_path()) return {};
  std::error_code code;
  fs::create_directories(path.parent_path(), code);
  // The error code decides, not the return value: `create_directories` also returns false when the
  // folders already exist.
  if (code) return fail(code.message());
  return {};
}

// An export replaces a regular file or makes a new one; writing through a link
// or onto a device or folder could change a file the user never chose.
Result<void, std::string> check_export_target(const fs::path& path) {
  // The status must be that of the entry itself. If a link were followed, its target's kind would
  // come back and the symbolic link case below could not be met.
  auto status = platform::file_status(path, platform::Links::Own);
  if (!status) return fail(status.error().message());
  // The status is nested: a failed look-up was handled above, and an empty value here means that
  // nothing is at the path yet, so a new file may be made.
  if (!*status) return {};
  if ((*status)->kind == platform::FileKind::Symlink) {
    return fail(fmt::format("Refusing to export to {}: it is a symbolic link", path.string()));
  }
  if ((*status)->kind != platform::FileKind::Regular) {
    return fail(fmt::format("Refusing to export to {}: it is not a regular file", path.string()));
  }
  return {};
}

// Both exports end here, so the target check and the one-step write cannot drift apart between
// them. When the check fails its text is returned and nothing is written.
Result<void, std::string> write_export(const fs::path& path, std::string_view content) {
  if (auto checked = check_export_target(path); !checked) return checked;
  if (auto written = platform::write_private_file_atomically(path, content); !written) {
    return fail(written.error().message());
  }
  return {};
}

// Before any folder is made: a path the user did not pick gets nothing.
Result<void, std::string> chosen_by_the_user(const SaveDialogChoices& choices, const std::string& path) {
  if (choices.was_chosen(path)) return {};
  return fail(fmt::format("Refusing to export to {}: it was not chosen in the save dialog", path));
}

}  // namespace

CommandResult logs_query(std::shared_ptr<db::DbPool> db, const std::optional<std::string>& level,
                         const std::optional<std::string>& account_id, const std::optional<std::int64_t>& limit,
                         const std::optional<std::int64_t>& offset) {
  constexpr std::string_view kAction = "logs_query";
  telemetry::log_action_start(kAction, Json{{"accountId", or_null(account_id)},
                                            {"level", or_null(level)},
                                            {"limit", or_null(limit)},
                                            {"offset", or_null(offset)}});
  // The defaults replace absent values only: a limit of 0 is passed on as 0 and a negative one
  // stays negative, while no limit becomes 100.
  auto entries = db::query_activity_events(
      *db, db::ActivityQuery{
               .level = level, .account_id = account_id, .limit = limit.value_or(100), .offset = offset.value_or(0)});
  if (!entries) {
    const std::string text = entries.error().message();
    telemetry::log_action_error(kAction, text, Json::object());
    return fail(text);
  }
  // Started as an array so that a query without matches answers `[]` and not null.
  OrderedJson answer = OrderedJson::array();
  for (const auto& entry : *entries) answer.push_back(db::to_json(entry));
  telemetry::log_action_success(kAction, Json{{"count", entries->size()}});
  return answer;
}

CommandResult logs_delete(std::shared_ptr<db::DbPool> db, const std::string& id) {
  constexpr std::string_view kAction = "logs_delete";
  const Json context{{"id", id}};
  telemetry::log_action_start(kAction, context);
  if (auto deleted = db::delete_activity_event(*db, id); !deleted) {
    const std::string text = deleted.error().message();
    telemetry::log_action_error(kAction, text, context);
    return fail(text);
  }
  telemetry::log_action_success(kAction, context);
  return OrderedJson(nullptr);
}

CommandResult logs_clear(std::shared_ptr<db::DbPool> db) {
  constexpr std::string_view kAction = "logs_clear";
  const Json context = Json::object();
  telemetry::log_action_start(kAction, context);
  // The debug log goes first and its failure is only a warning, so it cannot keep the activity log
  // from being cleared. The answer depends on the activity log alone.
  if (auto emptied = telemetry::truncate_debug_log(); !emptied) {
    telemetry::warn(kLogsTarget, "Failed to clear log file: {}", emptied.error());
  }
  if (auto cleared = db::clear_activity_events(*db); !cleared) {
    const std::string text = cleared.error().message();
    telemetry::log_action_error(kAction, text, context);
    return fail(text);
  }
  telemetry::log_action_success(kAction, context);
  return OrderedJson(nullptr);
}

CommandResult logs_export(const SaveDialogChoices& choices, const std::string& path, const std::string& content) {
  constexpr std::string_view kAction = "logs_export";
  const Json context{{"path", path}};
  telemetry::log_action_start(kAction, context);
  // `and_then` runs the folder step only for a path that was chosen, and the write below runs only
  // when both steps succeeded. `written` therefore carries the first error to the single handler,
  // and a refused path leaves no folder behind.
  auto written = chosen_by_the_user(choices, path).and_then([&] { return create_parent_folders(path); });
  if (written) written = write_export(path, content);
  if (!written) {
    telemetry::log_action_error(kAction, written.error(), context);
    return fail(written.error());
  }
  telemetry::log_action_success(kAction, context);
  return OrderedJson(nullptr);
}

CommandResult logs_export_debug(const SaveDialogChoices& choices, const std::string& path) {
  constexpr std::string_view kAction = "logs_export_debug";
  telemetry::log_action_start(kAction, Json{{"path", path}});
  // The path is settled before the source is looked up, so an unchosen path gets the refusal text
  // even when there is no debug log path yet.
  if (auto folders = chosen_by_the_user(choices, path).and_then([&] { return create_parent_folders(path); });
      !folders) {
    telemetry::log_action_error(kAction, folders.error(), Json{{"path", path}});
    return fail(folders.error());
  }
  const auto source = telemetry::debug_log_path();
  if (!source) return fail(std::string("Debug log path is not initialized"));
  // The source path joins the context only now that it is known; the refusal above logs the target
  // path alone.
  const Json context{{"path", path}, {"sourcePath", source->string()}};
  // The log is at most a rotation's size; read whole, it reaches the export
  // in one step like any other.
  auto copied = platform::read_whole_file(*source)
                    .map_error([](const std::error_code& code) { return code.message(); })
                    .and_then([&](const std::string& bytes) { return write_export(path, bytes); });
  // Covers both halves of the copy: a failed read, whose error code was turned into text so that
  // the chain has one error type, and a failed write. After a failed read the target has not been
  // touched.
  if (!copied) {
    telemetry::log_action_error(kAction, copied.error(), context);
    return fail(copied.error());
  }
  telemetry::log_action_success(kAction, context);
  return OrderedJson(nullptr);
}

CommandResult logs_stats() {
  constexpr std::string_view kAction = "logs_stats";
  telemetry::log_action_start(kAction, Json::object());
  // A failed measurement becomes 0, so this command has no error answer and the panel cannot tell
  // it from an empty log.
  const std::uint64_t size = telemetry::debug_log_size().value_or(0);
  telemetry::log_action_success(kAction, Json{{"currentLogFileSizeBytes", size}});
  OrderedJson answer = OrderedJson::object();
  answer["currentLogFileSizeBytes"] = size;
  return answer;
}

}  // namespace tolvaren::commands
