#include "sidecar/bandwidth.h"

#include <fmt/format.h>

#include <mutex>

#include "db/settings.h"
#include "telemetry/logger.h"

namespace tolvaren::sidecar {
namespace {

constexpr std::string_view kTarget = "tolvaren_lib::sidecar::manager";

// One application at a time, from the reading of the settings to rclone's
// answer: two updates in quick succession start two applications, and
// without this the one that read the older values could reach rclone last.
std::mutex g_apply_mutex;

std::int64_t limit_setting(const db::DbPool& db, std::string_view key) {
  auto value = db::get_numeric_setting(db, key);
  return value && *value ? **value : 0;
}

std::string rate_part(std::int64_t kbps) { return kbps > 0 ? fmt::format("{}Ki", kbps) : "off"; }

}  // namespace

std::string bandwidth_rate(std::int64_t upload_kbps, std::int64_t download_kbps) {
  if (upload_kbps <= 0 && download_kbps <= 0) return "off";
  return rate_part(upload_kbps) + ":" + rate_part(download_kbps);
}

void apply_bandwidth_limit(const db::DbPool& db, const RcClient& client) {
  std::lock_guard lock(g_apply_mutex);
  const std::string rate = bandwidth_rate(limit_setting(db, "uploadLimitKBps"), limit_setting(db, "downloadLimitKBps"));
  if (auto applied = client.set_bwlimit(rate); applied) {
    telemetry::info(kTarget, "Applied rclone bandwidth limit: {}", rate);
  } else {
    telemetry::warn(kTarget, "Failed to apply rclone bandwidth limit ({}): {}", rate, applied.error().message());
  }
}

}  // namespace tolvaren::sidecar
