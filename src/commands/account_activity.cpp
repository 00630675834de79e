/*
 * Builds one activity log entry with a new id and the current time and inserts it. It returns
 * nothing, so callers cannot tell whether the entry was stored.
 */
#include "commands/account_activity.h"

#include "common/time.h"
#include "common/uuid.h"
#include "db/activity_log.h"
#include "telemetry/logger.h"

namespace tolvaren::commands {

void record_account_activity(const db::DbPool& db, std::string_view level, std::string_view category,
                             const std::optional<std::string>& account_id, std::string title, std::string detail) {
  db::ActivityEvent event{
      .id = new_uuid_v4(),
      .timestamp = now_rfc3339(),
      .level = std::string(level),
      .category = std::string(category),
      .account_id = account_id,
      .sync_pair_id = std::nullopt,
      .title = std::move(title),
      .detail = std::move(detail),
      .related_batch_id = std::nullopt,
  };
  // The insert error goes to the program's log and stops there.
  if (auto r = db::insert_activity_event(db, event); !r)
    telemetry::warn(kCommandsAccountsTarget, "Failed to insert activity event: {}", r.error().message());
}

}  // namespace tolvaren::commands
