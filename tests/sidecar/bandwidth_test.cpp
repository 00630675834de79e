#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/settings.h"
#include "rclone_fixture.h"
#include "sidecar/bandwidth.h"
#include "test_support/db_fixture.h"

namespace tolvaren::sidecar {
namespace {

constexpr std::string_view kManager = "tolvaren_lib::sidecar::manager";

TEST(BandwidthRate, EachSideIsALimitOnlyAboveZero) {
  struct Case {
    std::int64_t up, down;
    std::string rate;
  };
  const std::vector<Case> cases{
      {0, 0, "off"},
      {100, 0, "100Ki:off"},
      {0, 2048, "off:2048Ki"},
      {1, 1, "1Ki:1Ki"},
      {-5, 10, "off:10Ki"},
      {-5, -1, "off"},
      {INT64_MAX, 0, "9223372036854775807Ki:off"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.up << " " << c.down);
    EXPECT_EQ(bandwidth_rate(c.up, c.down), c.rate);
  }
}

class BandwidthTest : public RcloneTest {
 protected:
  std::string applied_rate() {
    auto current = client().call<Json>("core/bwlimit", Json::object());
    EXPECT_TRUE(current);
    return current ? (*current)["rate"].get<std::string>() : "";
  }
  std::vector<std::string> manager_lines() const { return log_->messages(std::string(kManager)); }

  testing::TestDb store_;
};

TEST_F(BandwidthTest, StoredLimitsReachTheRunningServer) {
  ASSERT_TRUE(db::set_setting(store_.db(), "uploadLimitKBps", "100"));
  ASSERT_TRUE(db::set_setting(store_.db(), "downloadLimitKBps", "0"));
  apply_bandwidth_limit(store_.db(), client());
  EXPECT_EQ(applied_rate(), "100Ki:off");
  EXPECT_EQ(manager_lines(), std::vector<std::string>{"Applied rclone bandwidth limit: 100Ki:off"});

  ASSERT_TRUE(db::set_setting(store_.db(), "downloadLimitKBps", "2048"));
  apply_bandwidth_limit(store_.db(), client());
  auto current = client().call<Json>("core/bwlimit", Json::object());
  ASSERT_TRUE(current);
  EXPECT_EQ((*current)["rate"], "100Ki:2Mi");  // rclone's own spelling of 2048Ki
  EXPECT_EQ((*current)["bytesPerSecondTx"], 100 * 1024);
  EXPECT_EQ((*current)["bytesPerSecondRx"], 2048 * 1024);
}

TEST_F(BandwidthTest, UnreadableSettingsMeanNoLimit) {
  ASSERT_TRUE(client().set_bwlimit("1Ki:1Ki"));
  ASSERT_TRUE(db::set_setting(store_.db(), "uploadLimitKBps", "abc"));
  ASSERT_TRUE(db::set_setting(store_.db(), "downloadLimitKBps", "9223372036854775808"));
  apply_bandwidth_limit(store_.db(), client());
  EXPECT_EQ(applied_rate(), "off");
  EXPECT_EQ(manager_lines(), std::vector<std::string>{"Applied rclone bandwidth limit: off"});

  ASSERT_TRUE(db::set_setting(store_.db(), "uploadLimitKBps", "-5"));
  ASSERT_TRUE(db::set_setting(store_.db(), "downloadLimitKBps", "+7"));
  apply_bandwidth_limit(store_.db(), client());
  EXPECT_EQ(applied_rate(), "off:7Ki");
}

TEST_F(BandwidthTest, UnreachableServerIsOnlyAWarning) {
  ASSERT_TRUE(db::set_setting(store_.db(), "uploadLimitKBps", "5"));
  const std::uint16_t port = rclone_->port();
  rclone_->stop();
  RcClient gone(port, "u", "p", make_rc_channel());
  apply_bandwidth_limit(store_.db(), gone);
  const auto lines = manager_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::StartsWith("Failed to apply rclone bandwidth limit (5Ki:off): Connection error: "
                                              "error sending request for url (http://127.0.0.1:"));
  const auto records = log_->records();
  EXPECT_TRUE(std::any_of(records.begin(), records.end(),
                          [](const auto& r) { return r.target == kManager && r.level == telemetry::Level::Warn; }));
}

}  // namespace
}  // namespace tolvaren::sidecar
