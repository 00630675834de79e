/*
 * Checks how bandwidth limits travel from the settings table to a running rclone server. The
 * stored upload and download values are read, turned into one rate string and sent as a
 * "core/bwlimit" call, and the tests then ask the server which rate is in force. A failed call
 * must end as a log warning. The last test delays one request to prove that two overlapping
 * applications still finish with the newest settings.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <semaphore>
#include <thread>

#include "db/settings.h"
#include "rclone_fixture.h"
#include "sidecar/bandwidth.h"
#include "test_support/db_fixture.h"

namespace tolvaren::sidecar {
namespace {

// Log target of the messages checked here; manager_lines uses it to leave out the other lines.
constexpr std::string_view kManager = "tolvaren_lib::sidecar::manager";

// Zero and negative values both mean no limit on that side, and two such sides shrink to a single
// "off". For example, -5 and 10 give "off:10Ki". The largest 64-bit value is printed with the unit
// Ki and is not multiplied out, so it cannot overflow.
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
  // Calling "core/bwlimit" without a rate only queries the server, so checking the result does not
  // change it. A failed call is recorded and gives an empty string.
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
  // Exactly one line is expected, so applying a limit logs once and uses the rate text that was
  // sent.
  EXPECT_EQ(manager_lines(), std::vector<std::string>{"Applied rclone bandwidth limit: 100Ki:off"});

  ASSERT_TRUE(db::set_setting(store_.db(), "downloadLimitKBps", "2048"));
  apply_bandwidth_limit(store_.db(), client());
  auto current = client().call<Json>("core/bwlimit", Json::object());
  ASSERT_TRUE(current);
  EXPECT_EQ((*current)["rate"], "100Ki:2Mi");  // rclone's own spelling of 2048Ki
  // The server counts in bytes, so 100Ki becomes 102400 and 2048Ki becomes 2097152. This confirms
  // the unit whatever spelling rclone picks for the rate.
  EXPECT_EQ((*current)["bytesPerSecondTx"], 100 * 1024);
  EXPECT_EQ((*current)["bytesPerSecondRx"], 2048 * 1024);
}

TEST_F(BandwidthTest, UnreadableSettingsMeanNoLimit) {
  // Starts from a real limit, so "off" below proves that the limit was lifted and not merely left
  // unset.
  ASSERT_TRUE(client().set_bwlimit("1Ki:1Ki"));
  ASSERT_TRUE(db::set_setting(store_.db(), "uploadLimitKBps", "abc"));
  // One more than the largest signed 64-bit value. It does not parse and counts as no limit, just
  // like "abc"; it is not cut down to the maximum.
  ASSERT_TRUE(db::set_setting(store_.db(), "downloadLimitKBps", "9223372036854775808"));
  apply_bandwidth_limit(store_.db(), client());
  EXPECT_EQ(applied_rate(), "off");
  EXPECT_EQ(manager_lines(), std::vector<std::string>{"Applied rclone bandwidth limit: off"});

  ASSERT_TRUE(db::set_setting(store_.db(), "uploadLimitKBps", "-5"));
  // A leading plus sign is accepted and gives 7. Together with the negative upload value the rate
  // becomes "off:7Ki".
  ASSERT_TRUE(db::set_setting(store_.db(), "downloadLimitKBps", "+7"));
  apply_bandwidth_limit(store_.db(), client());
  EXPECT_EQ(applied_rate(), "off:7Ki");
}

TEST_F(BandwidthTest, UnreachableServerIsOnlyAWarning) {
  ASSERT_TRUE(db::set_setting(store_.db(), "uploadLimitKBps", "5"));
  // Read while the server still runs. After the stop nothing answers on this port, so the user
  // name and password given to the client do not matter.
  const std::uint16_t port = rclone_->port();
  rclone_->stop();
  RcClient gone(port, "u", "p", make_rc_channel());
  apply_bandwidth_limit(store_.db(), gone);
  const auto lines = manager_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::StartsWith("Failed to apply rclone bandwidth limit (5Ki:off): Connection error: "
                                              "error sending request for url (http://127.0.0.1:"));
  const auto records = log_->records();
  // The text alone does not show the severity, so the records are searched for a warning from the
  // same target.
  EXPECT_TRUE(std::any_of(records.begin(), records.end(),
                          [](const auto& r) { return r.target == kManager && r.level == telemetry::Level::Warn; }));
}

// Holds the first "core/bwlimit" request that sets a rate until the test lets
// it go, so that a second application can overtake it.
class HeldFirstBwlimit : public HttpTransport {
 public:
  Result<HttpReply, std::string> post_json(const HttpRequest& request) override {
    const bool sets_rate =
        request.url.ends_with("/core/bwlimit") && request.json_body.find("rate") != std::string::npos;
    // The exchange runs only for requests that set a rate, so plain queries do not use up the
    // single hold. It is atomic because two threads may post at once, and just one of them sees
    // false and waits.
    if (sets_rate && !held_.exchange(true)) {
      entered_.release();
      release_.acquire();
    }
    return real_->post_json(request);
  }
  // Both semaphores start at zero. entered_ tells the test that the request has arrived, and
  // release_ keeps that request waiting until the test signals.
  std::binary_semaphore entered_{0};
  std::binary_semaphore release_{0};

 private:
  std::atomic<bool> held_{false};
  std::shared_ptr<HttpTransport> real_ = make_curl_transport();
};

// The first application reads 1 and is held before its request goes out, then 2 is stored and a
// second application starts. If nothing ordered them, the second would send 2 and the held request
// would follow with 1, leaving "1Ki:off". Reading and sending must therefore happen as one step,
// so that 2 arrives last.
TEST_F(BandwidthTest, AnApplicationThatReadOlderValuesNeverReachesRcloneLast) {
  auto transport = std::make_shared<HeldFirstBwlimit>();
  const RcClient held(rclone_->port(), rclone_->user(), rclone_->password(), make_rc_channel(transport));
  ASSERT_TRUE(db::set_setting(store_.db(), "uploadLimitKBps", "1"));
  std::jthread first([&] { apply_bandwidth_limit(store_.db(), held); });
  transport->entered_.acquire();  // the first has read "1" and is on its way
  ASSERT_TRUE(db::set_setting(store_.db(), "uploadLimitKBps", "2"));
  std::jthread second([&] { apply_bandwidth_limit(store_.db(), held); });
  // The second may overtake the first only if nothing orders them.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  transport->release_.release();
  // Both applications must be finished before the rate is queried, otherwise the answer could be
  // an intermediate one.
  first.join();
  second.join();
  EXPECT_EQ(applied_rate(), "2Ki:off");
}

}  // namespace
}  // namespace tolvaren::sidecar
