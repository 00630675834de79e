/*
 * Tests how the transfer limits of a sync are chosen and then adapted to the provider.
 * resolve_performance_profile combines the battery state, the pair's own fields and the stored
 * settings into rclone options and a poll interval. fit_to_provider then works on that result and
 * may change the request limit alone. The provider table, checked last, says which services count
 * requests.
 */
#include "sync_engine/core/transfer_profile.h"

#include <gtest/gtest.h>

#include "db/settings.h"
#include "sync_engine/core/providers.h"
#include "test_support/db_fixture.h"
#include "test_support/log_capture.h"

namespace tolvaren::sync_engine {
namespace {

// What a resolved profile must contain. The first four values are expected in the rclone options,
// while the poll interval is a field of the profile itself.
struct Expected {
  std::int64_t transfers;
  std::int64_t checkers;
  std::int64_t tps;
  std::string buffer;
  std::uint64_t poll_ms;
};

// An empty optional means that the pair leaves the value unset, which is different from a stored
// 0.
struct Case {
  const char* name;
  std::vector<std::pair<std::string, std::string>> settings;
  std::optional<std::string> pair_profile;
  std::optional<std::int64_t> pair_transfers;
  std::optional<std::int64_t> pair_checkers;
  std::optional<std::string> pair_buffer;
  bool on_battery;
  Expected expected;
};

const Expected kAggressive{4, 8, 20, "64M", 3000};
const Expected kBalance{2, 4, 10, "16M", 8000};
const Expected kPowerSaving{1, 2, 2, "8M", 15000};

// Battery comes first: on battery, a saver setting that is missing or reads "true" after trimming
// and ignoring case forces Power Saving. Otherwise the pair's profile applies, unless it is
// missing or "global", then the global one, then Balance. A name that is not exactly one of the
// fixed three, even "balance", means custom.
TEST(ResolvePerformanceProfile, Table) {
  // Custom values are looked up one by one: the pair's field, then the stored setting, then the
  // default. In "pair custom with global fallbacks" the 6 transfers come from the pair, the 12
  // checkers from the settings, and the remaining 10, "16M" and 8000 are defaults. Negative
  // numbers never get through (-2 on the pair and -3 stored end as 4), but 0 does, so callers must
  // cope with zero transfers.
  const Case cases[] = {
      {"defaults give Balance", {}, std::nullopt, {}, {}, {}, false, kBalance},
      {"battery saver missing, on battery", {}, "Aggressive", {}, {}, {}, true, kPowerSaving},
      {"battery saver TRUE with blanks",
       {{"batterySaverEnabled", "  TRUE \t"}},
       "Aggressive",
       {},
       {},
       {},
       true,
       kPowerSaving},
      {"battery saver off", {{"batterySaverEnabled", "false"}}, "Aggressive", {}, {}, {}, true, kAggressive},
      {"battery saver some other text", {{"batterySaverEnabled", "yes"}}, std::nullopt, {}, {}, {}, true, kBalance},
      {"pair Power Saving", {}, "Power Saving", {}, {}, {}, false, kPowerSaving},
      {"pair global, global Aggressive",
       {{"performanceProfile", "Aggressive"}},
       "global",
       {},
       {},
       {},
       false,
       kAggressive},
      {"no pair profile, global Power Saving",
       {{"performanceProfile", "Power Saving"}},
       std::nullopt,
       {},
       {},
       {},
       false,
       kPowerSaving},
      {"pair fixed beats the global name",
       {{"performanceProfile", "Aggressive"}},
       "Balance",
       {},
       {},
       {},
       false,
       kBalance},
      {"lower-case balance is custom", {}, "balance", {}, {}, {}, false, {4, 8, 10, "16M", 8000}},
      {"global custom values",
       {{"performanceProfile", "custom"},
        {"customTransfers", "7"},
        {"customCheckers", "9"},
        {"customTpsLimit", "3"},
        {"customBufferSize", "32M"},
        {"jobPollIntervalMs", "1234"}},
       std::nullopt,
       {},
       {},
       {},
       false,
       {7, 9, 3, "32M", 1234}},
      {"pair custom with global fallbacks",
       {{"customCheckers", "12"}},
       "custom",
       6,
       {},
       {},
       false,
       {6, 12, 10, "16M", 8000}},
      {"pair custom everything", {{"jobPollIntervalMs", "500"}}, "mine", 3, 5, "1G", false, {3, 5, 10, "1G", 500}},
      {"poll interval leaves fixed profiles alone",
       {{"jobPollIntervalMs", "1"}},
       "Aggressive",
       {},
       {},
       {},
       false,
       kAggressive},
      {"not a number counts as missing",
       {{"customTransfers", "4x"}, {"performanceProfile", "x"}},
       std::nullopt,
       {},
       {},
       {},
       false,
       {4, 8, 10, "16M", 8000}},
      {"negative counts take the default",
       {{"customTransfers", "-3"}, {"jobPollIntervalMs", "-5"}, {"performanceProfile", "x"}},
       "mine",
       -2,
       {},
       {},
       false,
       {4, 8, 10, "16M", 8000}},
      {"zero transfers reach the caller",
       {{"customTransfers", "0"}},
       "mine",
       {},
       {},
       {},
       false,
       {0, 8, 10, "16M", 8000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets a fresh database, because a setting left over from one row would change the
    // outcome of the next.
    tolvaren::testing::TestDb t;
    for (const auto& [key, value] : c.settings) ASSERT_TRUE(db::set_setting(t.db(), key, value));
    db::SyncPair pair = tolvaren::testing::sample_pair("a", "/l", "r:");
    pair.performance_profile = c.pair_profile;
    pair.custom_transfers = c.pair_transfers;
    pair.custom_checkers = c.pair_checkers;
    pair.custom_buffer_size = c.pair_buffer;
    const bool battery = c.on_battery;
    const TransferProfile p = resolve_performance_profile(t.db(), pair, [battery] { return battery; });
    EXPECT_EQ(p.rclone_options, (Json{{"Transfers", c.expected.transfers},
                                      {"Checkers", c.expected.checkers},
                                      {"TPSLimit", c.expected.tps},
                                      {"BufferSize", c.expected.buffer}}));
    // The transfer count is held twice, here and in the options above, and the two have to agree.
    EXPECT_EQ(p.transfers, c.expected.transfers);
    EXPECT_EQ(p.job_poll_interval_ms, c.expected.poll_ms);
  }
}

// The saver setting is read before the battery. The first call finds no setting, which counts as
// on, so it asks once and logs the switch. After "false" is stored, the battery must not be asked
// again and the counter stays at 1.
TEST(ResolvePerformanceProfile, BatteryIsOnlyAskedWhileTheSaverIsOnAndLogsTheSwitch) {
  tolvaren::testing::TestDb t;
  tolvaren::testing::LogCapture logs;
  int asked = 0;
  const auto pair = tolvaren::testing::sample_pair("a", "/l", "r:");
  // The comma operator counts the call and then returns true, so the battery always reads as in
  // use.
  resolve_performance_profile(t.db(), pair, [&] { return ++asked, true; });
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(logs.messages("tolvaren_lib::sync_engine::orchestrator"),
            std::vector<std::string>{"On battery / low-power mode \u2014 using Power Saving sync profile"});
  ASSERT_TRUE(db::set_setting(t.db(), "batterySaverEnabled", "false"));
  resolve_performance_profile(t.db(), pair, [&] { return ++asked, true; });
  EXPECT_EQ(asked, 1);
}

// The profile's request limit protects the quotas of the cloud drives; a
// server or store without one is listed at full speed, unless the user asked
// for a limit.
TEST(FitToProvider, TheLimitStaysOnlyWhereTheProviderCountsRequestsOrTheUserSetIt) {
  // What decides is where a limit came from, not its value. A pair's own 10 stays on SFTP, while
  // the same 10 taken from Balance becomes 0 there. A pair's own 0 is kept too, even on a cloud
  // drive. A stored limit counts only if the resolved profile really uses it, so it has no effect
  // under a fixed "Balance".
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> settings;
    std::optional<std::string> pair_profile;
    std::optional<std::int64_t> pair_tps;
    std::string provider;
    std::int64_t tps;
  } cases[] = {
      {"Balance on a cloud drive", {}, std::nullopt, {}, "drive", 10},
      {"Aggressive on a cloud drive", {}, "Aggressive", {}, "onedrive", 20},
      {"Balance on SFTP", {}, std::nullopt, {}, "sftp", 0},
      {"Aggressive on S3", {}, "Aggressive", {}, "s3", 0},
      {"a remote outside the list", {}, std::nullopt, {}, "local", 0},
      {"no provider at all", {}, std::nullopt, {}, "", 0},
      {"the pair's own limit on SFTP", {}, "custom", 10, "sftp", 10},
      {"the pair's own limit of 0 on a cloud drive", {}, "custom", 0, "dropbox", 0},
      {"a custom pair without its own limit, none stored", {}, "custom", {}, "sftp", 0},
      {"a custom pair without its own limit, the global one stored",
       {{"customTpsLimit", "4"}},
       "custom",
       {},
       "sftp",
       4},
      {"the global custom profile with its stored limit",
       {{"performanceProfile", "custom"}, {"customTpsLimit", "3"}},
       std::nullopt,
       {},
       "sftp",
       3},
      {"a stored limit the pair's fixed profile does not use", {{"customTpsLimit", "3"}}, "Balance", {}, "sftp", 0},
      {"Power Saving on battery, SFTP", {}, "Power Saving", {}, "sftp", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tolvaren::testing::TestDb t;
    for (const auto& [key, value] : c.settings) ASSERT_TRUE(db::set_setting(t.db(), key, value));
    db::SyncPair pair = tolvaren::testing::sample_pair("a", "/l", "r:");
    pair.performance_profile = c.pair_profile;
    pair.custom_tps_limit = c.pair_tps;
    const TransferProfile resolved = resolve_performance_profile(t.db(), pair, [] { return false; });
    // Fitting gets just the resolved profile and the provider id, so the profile itself has to
    // carry whether the user set the limit.
    const TransferProfile fitted = fit_to_provider(resolved, c.provider);
    EXPECT_EQ(fitted.rclone_options.at("TPSLimit"), c.tps);
    Json others = fitted.rclone_options;
    Json resolved_others = resolved.rclone_options;
    // The limit is removed from both copies, so the comparison covers the remaining options and
    // would also catch one that was added or lost.
    others.erase("TPSLimit");
    resolved_others.erase("TPSLimit");
    EXPECT_EQ(others, resolved_others) << "only the request limit is the provider's business";
  }
}

// A wrong flag here has a direct effect on fit_to_provider: a drive marked as not counting would
// lose its profile's request limit, and a store marked as counting would be slowed down for
// nothing.
TEST(Providers, OnlyTheCloudDrivesCountRequests) {
  const std::pair<const char*, bool> cases[] = {
      {"drive", true},   {"onedrive", true},       {"dropbox", true},     {"box", true},   {"pcloud", true},
      {"yandex", true},  {"mega", true},           {"protondrive", true}, {"s3", false},   {"b2", false},
      {"wasabi", false}, {"cloudflare-r2", false}, {"azureblob", false},  {"sftp", false},
  };
  for (const auto& [id, counts] : cases) {
    SCOPED_TRACE(id);
    const auto provider = find_provider(id);
    // Stops the test before the result is dereferenced, as an unknown id yields an empty one.
    ASSERT_TRUE(provider);
    EXPECT_EQ(provider->counts_requests, counts);
  }
  // The lookup is exact, so "Drive" is not "drive". Ids that are not found are valid input
  // elsewhere: fitting treats "local" and an empty id like providers that do not count requests.
  EXPECT_FALSE(find_provider("alias"));
  EXPECT_FALSE(find_provider("Drive"));
}

}  // namespace
}  // namespace tolvaren::sync_engine
