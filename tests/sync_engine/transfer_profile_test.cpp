/*
 * Runs resolve_performance_profile on a temporary settings database and a sample pair, then
 * compares the rclone options, the transfer count and the poll interval with expected values. The
 * table test writes a row's settings to the database, copies its pair fields onto the sample pair
 * and passes a lambda that reports the battery state. The second test counts calls of that lambda
 * and reads the log line written when the battery forces Power Saving.
 */
#include "sync_engine/transfer_profile.h"

#include <gtest/gtest.h>

#include "db/settings.h"
#include "test_support/db_fixture.h"
#include "test_support/log_capture.h"

namespace tolvaren::sync_engine {
namespace {

struct Expected {
  std::int64_t transfers;
  std::int64_t checkers;
  std::int64_t tps;
  std::string buffer;
  std::uint64_t poll_ms;
};

struct Case {
  const char* name;
  std::vector<std::pair<std::string, std::string>> settings;
  // Without a value the global performanceProfile setting decides; the rows expect the same for
  // the text "global".
  std::optional<std::string> pair_profile;
  std::optional<std::int64_t> pair_transfers;
  std::optional<std::int64_t> pair_checkers;
  std::optional<std::string> pair_buffer;
  bool on_battery;
  Expected expected;
};

const Expected kAggressive{4, 8, 20, "64M", 3000};
// The custom defaults seen in the rows, {4, 8, 10, "16M", 8000}, share the last three numbers with
// this profile but not the first two, so a row that falls through to custom can't pass as Balance.
const Expected kBalance{2, 4, 10, "16M", 8000};
const Expected kPowerSaving{1, 2, 2, "8M", 15000};

TEST(ResolvePerformanceProfile, Table) {
  // Custom values resolve field by field: in "pair custom with global fallbacks" the pair gives 6
  // transfers, the settings give 12 checkers, and the rest are defaults. A negative count is
  // passed over at both levels, so -2 on the pair and -3 in the settings end at 4, while 0 is
  // kept.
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
    // Built anew for each row, so settings written by one row can't reach the next.
    tolvaren::testing::TestDb t;
    // A failed write leaves the whole test, not just this row, because ASSERT_TRUE returns from
    // the function.
    for (const auto& [key, value] : c.settings) ASSERT_TRUE(db::set_setting(t.db(), key, value));
    db::SyncPair pair = tolvaren::testing::sample_pair("a", "/l", "r:");
    pair.performance_profile = c.pair_profile;
    pair.custom_transfers = c.pair_transfers;
    pair.custom_checkers = c.pair_checkers;
    pair.custom_buffer_size = c.pair_buffer;
    const bool battery = c.on_battery;
    const TransferProfile p = resolve_performance_profile(t.db(), pair, [battery] { return battery; });
    // Comparing the whole object also catches an extra or a missing key.
    EXPECT_EQ(p.rclone_options, (Json{{"Transfers", c.expected.transfers},
                                      {"Checkers", c.expected.checkers},
                                      {"TPSLimit", c.expected.tps},
                                      {"BufferSize", c.expected.buffer}}));
    EXPECT_EQ(p.transfers, c.expected.transfers);
    EXPECT_EQ(p.job_poll_interval_ms, c.expected.poll_ms);
  }
}

// With no settings the saver counts as on, so the first call asks the battery once. After
// batterySaverEnabled is "false" the count must stay at 1, although the lambda would still answer
// true.
TEST(ResolvePerformanceProfile, BatteryIsOnlyAskedWhileTheSaverIsOnAndLogsTheSwitch) {
  tolvaren::testing::TestDb t;
  tolvaren::testing::LogCapture logs;
  int asked = 0;
  const auto pair = tolvaren::testing::sample_pair("a", "/l", "r:");
  // The comma operator counts the call first and then returns true.
  resolve_performance_profile(t.db(), pair, [&] { return ++asked, true; });
  EXPECT_EQ(asked, 1);
  // Comparing the full list also proves that the switch is logged once, not repeated.
  EXPECT_EQ(logs.messages("tolvaren_lib::sync_engine::orchestrator"),
            std::vector<std::string>{"On battery / low-power mode \u2014 using Power Saving sync profile"});
  ASSERT_TRUE(db::set_setting(t.db(), "batterySaverEnabled", "false"));
  resolve_performance_profile(t.db(), pair, [&] { return ++asked, true; });
  EXPECT_EQ(asked, 1);
}

}  // namespace
}  // namespace tolvaren::sync_engine
