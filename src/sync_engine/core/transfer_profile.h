#pragma once
// The transfer settings of one run (planning a pair or applying a batch): how
// many files rclone moves at once, its checkers, its transactions per second,
// its read buffer, and how often the engine polls an rclone job. Chosen from
// the battery state, the pair's own profile and the global settings.
#include <cstdint>
#include <functional>
#include <string_view>

#include "common/json.h"
#include "db/pool.h"
#include "db/sync_pairs.h"

namespace tolvaren::sync_engine {

struct TransferProfile {
  // `_config` of the run's rclone calls: {"BufferSize","Checkers","TPSLimit","Transfers"}.
  Json rclone_options;
  std::int64_t transfers = 0;  // the same number as `Transfers`
  std::uint64_t job_poll_interval_ms = 0;
  // Whether `TPSLimit` is a number the user set (the pair's own limit, or the
  // stored global one of a custom profile) rather than a profile's default.
  bool tps_limit_set_by_user = false;

  bool operator==(const TransferProfile&) const = default;
};

inline constexpr std::string_view kProfileAggressive = "Aggressive";
inline constexpr std::string_view kProfileBalance = "Balance";
inline constexpr std::string_view kProfilePowerSaving = "Power Saving";

// Whether the machine runs on battery or in power-saver mode.
using BatteryProbe = std::function<bool()>;

// Resolves the pair's profile: "Power Saving" when the battery saver setting
// is on and `on_battery` says so; else the pair's fixed profile, the global one
// (for a pair without a profile or with "global"), or custom values (the
// pair's own, each missing one from the global custom settings). Reads the
// settings on every call. Never fails: a missing or unreadable setting takes
// its default, and so does a negative stored count or poll interval (rclone
// cannot run a negative number of transfers). Blocks on the database.
TransferProfile resolve_performance_profile(const db::DbPool& db, const db::SyncPair& pair,
                                            const BatteryProbe& on_battery);

// The profile for a pair of an account of `provider`: its `TPSLimit` becomes 0
// (no limit) where the provider counts no requests (see providers.h) and the
// user set no limit; a limit the user set always stays.
TransferProfile fit_to_provider(TransferProfile profile, std::string_view provider);

}  // namespace tolvaren::sync_engine
