// Applying a stored batch: `sync_execute` and the task it starts.
#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "commands/sync.h"
#include "commands/watcher_settle.h"
#include "db/accounts.h"
#include "db/conflicts.h"
#include "db/sync_operations.h"
#include "db/sync_pairs.h"
#include "sync_engine/outcome.h"
#include "sync_engine/sync_run.h"
#include "telemetry/actions.h"

namespace tolvaren::commands {

namespace {

using app_events::AppEvent;

constexpr std::string_view kAction = "sync_execute";

void emit(app_events::AppHandle* app, AppEvent event, const Json& payload) {
  if (app) (void)app->emit_event(event, payload);
}

bool is_planned(const db::SyncOperation& operation) { return operation.status == db::OperationStatus::Planned; }

std::size_t files_changed(const std::vector<db::SyncOperation>& operations) {
  return static_cast<std::size_t>(std::count_if(operations.begin(), operations.end(), [](const auto& op) {
    return op.operation_type == db::OperationType::Create || op.operation_type == db::OperationType::Update ||
           op.operation_type == db::OperationType::Delete;
  }));
}

// The pair and its account as far as they can be read.
struct PairNames {
  std::optional<db::SyncPair> pair;
  std::optional<db::Account> account;
};

PairNames read_names(const db::DbPool& db, const std::string& pair_id) {
  PairNames names;
  if (auto pair = db::get_sync_pair(db, pair_id); pair && *pair) {
    names.pair = std::move(**pair);
    if (auto account = db::get_account(db, names.pair->account_id); account && *account) {
      names.account = std::move(**account);
    }
  }
  return names;
}

// "Work (Google)", "Work" without a named account, the pair id without a pair.
std::string pair_label(const PairNames& names, const std::string& pair_id) {
  if (!names.pair) return pair_id;
  std::string label = sync_engine::path_file_name(names.pair->local_path).value_or(pair_id);
  if (names.account && !names.account->name.empty()) label += fmt::format(" ({})", names.account->name);
  return label;
}

std::size_t unresolved_conflicts(const db::DbPool& db, const std::string& pair_id) {
  auto conflicts = db::list_unresolved_conflicts(db);
  if (!conflicts) return 0;
  return static_cast<std::size_t>(
      std::count_if(conflicts->begin(), conflicts->end(), [&](const auto& c) { return c.sync_pair_id == pair_id; }));
}

std::shared_ptr<const sync_engine::BatchProgressCallback> progress_reporter(std::shared_ptr<app_events::AppHandle> app,
                                                                            std::string batch_id) {
  return std::make_shared<const sync_engine::BatchProgressCallback>(
      [app = std::move(app), batch_id = std::move(batch_id)](const sync_engine::ProgressReport& report) {
        emit(app.get(), AppEvent::SyncProgress,
             Json{{"batchId", batch_id},
                  {"currentFile", report.current_file},
                  {"direction", report.direction},
                  {"fileCompleted", report.file_bytes},
                  {"fileTotal", report.file_size},
                  {"completed", report.bytes_done},
                  {"total", report.batch_bytes},
                  {"speed", std::isfinite(report.speed) ? Json(report.speed) : Json(nullptr)}});
      });
}

struct ApplyingTask {
  std::shared_ptr<app_events::AppHandle> app;
  std::shared_ptr<SharedOrchestrator> orchestrator;
  std::shared_ptr<sync_engine::FileWatcher> watcher;
  std::shared_ptr<db::DbPool> db;
  std::string batch_id;
  std::string pair_id;

  void operator()() const {
    emit(app.get(), AppEvent::SyncStart, Json{{"batchId", batch_id}});
    // Held to the very end, closing events included, like every applying run.
    auto engine = orchestrator->read();
    const auto outcome = sync_engine::apply_batch(*engine, batch_id, {.progress = progress_reporter(app, batch_id)});

    const auto operations = db::list_batch_operations(*db, batch_id).value_or(std::vector<db::SyncOperation>{});
    const std::size_t changed = files_changed(operations);
    const std::string label = pair_label(read_names(*db, pair_id), pair_id);
    // The platform hands on changes seconds later; what the batch wrote must
    // not come back as the user's changes once the pair is seen again.
    watcher->remember_batch_writes(pair_id, operations);
    std::this_thread::sleep_for(kWatcherSettleTime);
    watcher->unsuppress_pair(pair_id);

    if (!outcome) {
      report_failure(outcome.error().message(), label);
    } else {
      report_success(operations, changed, label);
    }
  }

  void report_failure(const std::string& error, const std::string& label) const {
    telemetry::log_action_error(kAction, error, Json{{"batchId", batch_id}});
    emit(app.get(), AppEvent::SyncError, Json{{"batchId", batch_id}, {"error", error}});
    sync_engine::send_notification(app.get(), *db, sync_engine::kNotifyOnSyncError, "both", "Sync failed",
                                   fmt::format("{} — {}", label, error));
  }

  void report_success(const std::vector<db::SyncOperation>& operations, std::size_t changed,
                      const std::string& label) const {
    telemetry::log_action_success(kAction, Json{{"batchId", batch_id}});
    const auto names = read_names(*db, pair_id);
    const std::string provider = names.account ? names.account->provider : "";
    const std::string account_name = names.account ? names.account->name : "";
    const auto file_names = sync_engine::collect_example_paths(operations, 2);
    const std::string_view verb = sync_engine::batch_activity_verb(operations);
    const std::size_t conflicts = unresolved_conflicts(*db, pair_id);
    emit(app.get(), AppEvent::SyncComplete,
         Json{{"batchId", batch_id},
              {"filesChanged", changed},
              {"provider", provider},
              {"accountName", account_name},
              {"fileNames", file_names},
              {"action", verb},
              {"conflictCount", conflicts}});
    // With conflicts left the user has something to do; "done" would mislead.
    if (conflicts == 0) {
      sync_engine::send_notification(app.get(), *db, sync_engine::kNotifyOnSyncComplete, "inapp",
                                     sync_engine::provider_display_name(provider),
                                     sync_engine::format_sync_summary(account_name, label, file_names, changed, verb));
    }
  }
};

}  // namespace

CommandResult sync_execute(const CommandEnv& env, std::shared_ptr<SharedOrchestrator> orchestrator,
                           std::shared_ptr<sync_engine::FileWatcher> watcher, std::shared_ptr<db::DbPool> db,
                           std::shared_ptr<SharedSidecar> sidecar, const std::string& batch_id) {
  if (auto running = ensure_rclone_running(*sidecar); !running) return fail(running.error());
  telemetry::log_action_start(kAction, Json{{"batchId", batch_id}});
  auto operations = db::list_batch_operations(*db, batch_id);
  if (!operations) return fail(operations.error().message());
  if (operations->empty()) return fail(std::string("Empty batch"));
  // An applied, failed or undone batch is history: applying it again would
  // copy or delete files the user may have changed since.
  if (std::none_of(operations->begin(), operations->end(), is_planned)) {
    return fail(fmt::format("Batch {} has no planned operations left to apply", batch_id));
  }
  const std::string pair_id = operations->front().sync_pair_id;
  watcher->suppress_pair(pair_id);
  ApplyingTask task{env.app, std::move(orchestrator), watcher, std::move(db), batch_id, pair_id};
  if (!env.tasks.spawn_blocking(std::move(task))) {
    watcher->unsuppress_pair(pair_id);
    return fail(std::string("The application is shutting down"));
  }
  telemetry::log_action_success(kAction, Json{{"batchId", batch_id}, {"state", "spawned"}});
  return OrderedJson(nullptr);
}

}  // namespace tolvaren::commands
