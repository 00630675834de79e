/*
 * Picks the numbers a run hands to rclone and the pace at which jobs are polled. Battery state is
 * consulted first, then the pair's profile, then the global one; a name outside the three fixed
 * profiles leads to custom values. Along with the request limit travels a flag telling whether the
 * user chose it, and the provider step relies on that flag, so it must be applied to an already
 * resolved profile.
 */
#include "sync_engine/core/transfer_profile.h"

#include <optional>
#include <string>

#include "db/settings.h"
#include "sync_engine/core/providers.h"
#include "telemetry/logger.h"

namespace tolvaren::sync_engine {
namespace {

constexpr std::string_view kTarget = "tolvaren_lib::sync_engine::orchestrator";

// Filled by position, so the order of the fields matters: the first three share a type, and
// swapping two of them would still compile.
struct ProfileValues {
  std::int64_t transfers;
  std::int64_t checkers;
  std::int64_t tps_limit;
  std::string buffer_size;
  std::uint64_t poll_ms;
  bool tps_limit_set_by_user = false;
};

TransferProfile build(const ProfileValues& v) {
  TransferProfile profile;
  profile.rclone_options = Json{
      {"Transfers", v.transfers}, {"Checkers", v.checkers}, {"TPSLimit", v.tps_limit}, {"BufferSize", v.buffer_size}};
  profile.transfers = v.transfers;
  profile.job_poll_interval_ms = v.poll_ms;
  profile.tps_limit_set_by_user = v.tps_limit_set_by_user;
  return profile;
}

// Leaves `tps_limit_set_by_user` false, so `fit_to_provider` may lift these limits. An unknown
// name gives none, which callers take as the sign to use custom values.
std::optional<ProfileValues> fixed_values(std::string_view name) {
  if (name == kProfileAggressive) return ProfileValues{4, 8, 20, "64M", 3000};
  if (name == kProfileBalance) return ProfileValues{2, 4, 10, "16M", 8000};
  if (name == kProfilePowerSaving) return ProfileValues{1, 2, 2, "8M", 15000};
  return std::nullopt;
}

std::optional<std::string> text_setting(const db::DbPool& db, std::string_view key) {
  auto value = db::get_setting(db, key);
  return value ? std::move(*value) : std::nullopt;
}

// A stored count; a negative one counts as missing.
std::optional<std::int64_t> stored_count(const db::DbPool& db, std::string_view key) {
  auto value = db::get_numeric_setting(db, key);
  // Three things must hold: the read worked, a value is stored, and it is not negative. Zero
  // passes and counts as a stored value.
  if (value && *value && **value >= 0) return **value;
  return std::nullopt;
}

std::int64_t count_setting(const db::DbPool& db, std::string_view key, std::int64_t fallback) {
  return stored_count(db, key).value_or(fallback);
}

std::optional<std::int64_t> pair_count(const std::optional<std::int64_t>& value) {
  if (value && *value >= 0) return *value;
  return std::nullopt;
}

std::int64_t pair_count(const std::optional<std::int64_t>& value, std::int64_t fallback) {
  return pair_count(value).value_or(fallback);
}

bool battery_saver_enabled(const db::DbPool& db) {
  return db::get_bool_setting(db, "batterySaverEnabled", true, db::BoolSettingMatch::TrimmedIgnoreCase);
}

}  // namespace

TransferProfile resolve_performance_profile(const db::DbPool& db, const db::SyncPair& pair,
                                            const BatteryProbe& on_battery) {
  // The probe runs only when the setting is on, and is tested first because calling an empty
  // `std::function` throws.
  if (battery_saver_enabled(db) && on_battery && on_battery()) {
    telemetry::info(kTarget, "On battery / low-power mode \u2014 using Power Saving sync profile");
    return build(*fixed_values(kProfilePowerSaving));
  }

  // Kept optional so that a stored 10 can be told from the default 10: both give the same limit,
  // but only the stored one counts as set by the user.
  const std::optional<std::int64_t> global_tps_limit = stored_count(db, "customTpsLimit");
  const ProfileValues global_custom{
      count_setting(db, "customTransfers", 4),
      count_setting(db, "customCheckers", 8),
      global_tps_limit.value_or(10),
      text_setting(db, "customBufferSize").value_or("16M"),
      static_cast<std::uint64_t>(count_setting(db, "jobPollIntervalMs", 8000)),
      global_tps_limit.has_value(),
  };
  const std::string global_name = text_setting(db, "performanceProfile").value_or(std::string(kProfileBalance));
  const std::string pair_name = pair.performance_profile.value_or("global");

  if (pair_name == "global") {
    // These custom values are used only if the global name is not one of the fixed three.
    if (auto values = fixed_values(global_name)) return build(*values);
    return build(global_custom);
  }
  if (auto values = fixed_values(pair_name)) return build(*values);
  const std::optional<std::int64_t> pair_tps_limit = pair_count(pair.custom_tps_limit);
  // Each value falls back by itself: a pair with 6 transfers and no checkers, under a global 12
  // checkers, runs with 6 and 12. The poll interval has no setting per pair here. A limit
  // inherited from a stored global one still counts as the user's.
  return build(ProfileValues{
      pair_count(pair.custom_transfers, global_custom.transfers),
      pair_count(pair.custom_checkers, global_custom.checkers),
      pair_tps_limit.value_or(global_custom.tps_limit),
      pair.custom_buffer_size.value_or(global_custom.buffer_size),
      global_custom.poll_ms,
      pair_tps_limit.has_value() || global_custom.tps_limit_set_by_user,
  });
}

TransferProfile fit_to_provider(TransferProfile profile, std::string_view provider) {
  const auto traits = find_provider(provider);
  // A provider not in the list is treated like one that counts no requests. Balance's limit of 10
  // becomes 0 for "s3" and stays 10 for "drive"; a 10 the user set stays for both.
  if (!profile.tps_limit_set_by_user && !(traits && traits->counts_requests)) profile.rclone_options["TPSLimit"] = 0;
  return profile;
}

}  // namespace tolvaren::sync_engine
