/*
 * Turns a run's progress and its ending into JSON events and notifications. The closing reports
 * emit their event before they ask for a notification, so the front-end's copy never waits on the
 * second step. Names are looked up in the store pair first, then account, and each missing part
 * has a fallback, so a report still goes out when neither can be read.
 */
#include "sync_engine/run_report.h"

#include <fmt/format.h>

#include <cmath>

#include "sync_engine/core/outcome.h"

namespace tolvaren::sync_engine {

namespace {

using app_events::AppEvent;

// A null `app` makes this a no-op. The cast discards the result, so a failed delivery never
// reaches the run that is reporting.
void emit(app_events::AppHandle* app, AppEvent event, const Json& payload) {
  if (app) (void)app->emit_event(event, payload);
}

}  // namespace

PairNames read_pair_names(const db::DbPool& db, const std::string& pair_id) {
  PairNames names;
  // Two tests each: the first for the read itself, the second for a row having been found; both
  // must hold before the double dereference. The account's id comes from the pair, so `account` is
  // never set without `pair`.
  if (auto pair = db::get_sync_pair(db, pair_id); pair && *pair) {
    names.pair = std::move(**pair);
    if (auto account = db::get_account(db, names.pair->account_id); account && *account) {
      names.account = std::move(**account);
    }
  }
  return names;
}

std::string pair_label(const PairNames& names, const std::string& pair_id) {
  if (!names.pair) return pair_id;
  // A path without a last component falls back to the id, and the account name is still appended
  // to it: id "p1" with account "Google" gives "p1 (Google)".
  std::string label = path_file_name(names.pair->local_path).value_or(pair_id);
  if (names.account && !names.account->name.empty()) label += fmt::format(" ({})", names.account->name);
  return label;
}

std::shared_ptr<const BatchProgressCallback> progress_events(std::shared_ptr<app_events::AppHandle> app,
                                                             std::string batch_id, std::optional<std::string> pair_id) {
  // The callback owns its strings and a share of the app handle, so it can outlive the caller that
  // built it.
  return std::make_shared<const BatchProgressCallback>([app = std::move(app), batch_id = std::move(batch_id),
                                                        pair_id = std::move(pair_id)](const ProgressReport& report) {
    // JSON has no infinity or NaN, so a speed that isn't finite is sent as null.
    Json payload{
        {"batchId", batch_id},           {"currentFile", report.current_file},
        {"direction", report.direction}, {"fileCompleted", report.file_bytes},
        {"fileTotal", report.file_size}, {"completed", report.bytes_done},
        {"total", report.batch_bytes},   {"speed", std::isfinite(report.speed) ? Json(report.speed) : Json(nullptr)}};
    if (pair_id) payload["syncPairId"] = *pair_id;
    emit(app.get(), AppEvent::SyncProgress, payload);
  });
}

void report_run_failure(app_events::AppHandle* app, const db::DbPool& db, const std::string& batch_id,
                        const std::string& error, const std::string& label) {
  emit(app, AppEvent::SyncError, Json{{"batchId", batch_id}, {"error", error}});
  send_notification(app, db, kNotifyOnSyncError, "both", "Sync failed", fmt::format("{} — {}", label, error));
}

void report_run_success(app_events::AppHandle* app, const db::DbPool& db, const RunSuccess& run) {
  const auto names = read_pair_names(db, run.pair_id);
  // Without an account both texts are empty, and the event below still carries the two keys.
  const std::string provider = names.account ? names.account->provider : "";
  const std::string account_name = names.account ? names.account->name : "";
  const auto file_names = collect_example_paths(run.operations, 2);
  const std::string_view verb = batch_activity_verb(run.operations);
  emit(app, AppEvent::SyncComplete,
       Json{{"batchId", run.batch_id},
            {"filesChanged", run.files_changed},
            {"provider", provider},
            {"accountName", account_name},
            {"fileNames", file_names},
            {"action", verb},
            {"conflictCount", run.conflict_count}});
  // Only the notification depends on this: with one conflict the event has already gone out with
  // `conflictCount` 1, and nothing more is sent.
  if (run.conflict_count == 0) {
    send_notification(app, db, kNotifyOnSyncComplete, "inapp", provider_display_name(provider),
                      format_sync_summary(account_name, run.label, file_names, run.files_changed, verb));
  }
}

}  // namespace tolvaren::sync_engine
