// Applying a stored batch: `sync_execute` and the task it starts.
#include <fmt/format.h>

#include "commands/sync.h"
#include "db/conflicts.h"
#include "db/sync_operations.h"
#include "sync_engine/run_report.h"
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

std::size_t unresolved_conflicts(const db::DbPool& db, const std::string& pair_id) {
  auto conflicts = db::list_unresolved_conflicts(db);
  if (!conflicts) return 0;
  return static_cast<std::size_t>(
      std::count_if(conflicts->begin(), conflicts->end(), [&](const auto& c) { return c.sync_pair_id == pair_id; }));
}

struct ApplyingTask {
  std::shared_ptr<app_events::AppHandle> app;
  std::shared_ptr<SharedOrchestrator> orchestrator;
  // Held from the command on; shared only because a task is copyable.
  std::shared_ptr<automation::PairWrite> write;
  std::shared_ptr<db::DbPool> db;
  std::string batch_id;
  std::string pair_id;

  void operator()() const {
    emit(app.get(), AppEvent::SyncStart, Json{{"batchId", batch_id}});
    // Held to the very end, closing events included, like every applying run.
    auto engine = orchestrator->read();
    const auto outcome =
        sync_engine::apply_batch(*engine, batch_id, {.progress = sync_engine::progress_events(app, batch_id)});

    const auto operations = db::list_batch_operations(*db, batch_id).value_or(std::vector<db::SyncOperation>{});
    const std::size_t changed = files_changed(operations);
    const std::string label = sync_engine::pair_label(sync_engine::read_pair_names(*db, pair_id), pair_id);
    // The platform hands on changes seconds later; what the batch wrote must
    // not come back as the user's changes once the pair is seen again.
    write->remember(operations);
    write->hand_back();

    if (!outcome) {
      report_failure(outcome.error().message(), label);
    } else {
      report_success(operations, changed, label);
    }
  }

  void report_failure(const std::string& error, const std::string& label) const {
    telemetry::log_action_error(kAction, error, Json{{"batchId", batch_id}});
    sync_engine::report_run_failure(app.get(), *db, batch_id, error, label);
  }

  void report_success(const std::vector<db::SyncOperation>& operations, std::size_t changed,
                      const std::string& label) const {
    telemetry::log_action_success(kAction, Json{{"batchId", batch_id}});
    sync_engine::report_run_success(app.get(), *db,
                                    {.batch_id = batch_id,
                                     .pair_id = pair_id,
                                     .label = label,
                                     .operations = operations,
                                     .files_changed = changed,
                                     .conflict_count = unresolved_conflicts(*db, pair_id)});
  }
};

}  // namespace

CommandResult sync_execute(const CommandEnv& env, std::shared_ptr<SharedOrchestrator> orchestrator,
                           std::shared_ptr<automation::PairRuns> runs, std::shared_ptr<db::DbPool> db,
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
  auto write = std::make_shared<automation::PairWrite>(runs->begin_write(pair_id, automation::Writer::ApplyCommand));
  ApplyingTask task{env.app, std::move(orchestrator), std::move(write), std::move(db), batch_id, pair_id};
  // A task that never starts drops its write, which hands the pair back at once.
  if (!env.tasks.spawn_blocking(std::move(task))) return fail(std::string("The application is shutting down"));
  telemetry::log_action_success(kAction, Json{{"batchId", batch_id}, {"state", "spawned"}});
  return OrderedJson(nullptr);
}

}  // namespace tolvaren::commands
