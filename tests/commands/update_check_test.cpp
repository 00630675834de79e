// The update check through the dispatcher against a real HTTPS server on
// loopback: the request it sends, the retry rule and the strict envelope.
#include <gtest/gtest.h>

#include "update_fixture.h"

namespace tolvaren::commands {
namespace {

using testing::HttpsServer;

constexpr const char* kCheckPath = "/api/public/update-check";

// A valid envelope with an update, its assets given as JSON text.
std::string envelope_with_assets(const std::string& assets) {
  // The assets go in as raw text, so the caller must pass a complete JSON array. The two braces at
  // the end close "data" and then the envelope.
  return R"({"ok":true,"api_version":"v1","data":{"update_available":true,"current_version":"5.7.0",)"
         R"("latest_version":"5.8.0","release":{"id":7,"version":"5.8.0","release_notes":"Faster.",)"
         R"("published_at_unix":1700000000,"published_at_iso8601":null},"assets":)" +
         assets + "}}";
}

// Each asset fails or passes the selection for linux and deb differently: the first has another
// platform, the second the right platform but another format, and the third matches both except
// for its capitals. A comparison that minded the case would miss the third.
const std::string kLinuxAssets = R"([{"platform":"windows","format":"msi","url":"https://x/w.msi","sha256":"aa"},)"
                                 R"({"platform":"Linux","format":"rpm","url":"https://x/l.rpm","sha256":"bb"},)"
                                 R"({"platform":"LINUX","format":"DEB","url":"https://x/l.deb","sha256":"cc"}])";

// Adds nothing to the shared fixture except a suite name of its own; server_, client_, service_
// and log_ are inherited.
class UpdateCheckTest : public UpdateCommandTest {};

TEST_F(UpdateCheckTest, AnswersTheResultInItsKeyOrderAfterSendingTheQueryInOrder) {
  server_.serve(kCheckPath, {{.status = 200, .body = envelope_with_assets(kLinuxAssets)}});

  auto answer = client_.invoke("update_check");
  ASSERT_TRUE(answer) << answer.error();
  // The whole text is compared, so the key order is part of the contract. The assets keep the
  // spelling the server sent, "LINUX" included, while the top-level platform and format are the
  // values sent in the query.
  EXPECT_EQ(answer->dump(),
            R"({"apiVersion":"v1","platform":"linux","currentVersion":"5.7.0","format":"deb",)"
            R"("updateAvailable":true,"latestVersion":"5.8.0","releaseNotes":"Faster.","assets":[)"
            R"({"platform":"windows","format":"msi","url":"https://x/w.msi","sha256":"aa"},)"
            R"({"platform":"Linux","format":"rpm","url":"https://x/l.rpm","sha256":"bb"},)"
            R"({"platform":"LINUX","format":"DEB","url":"https://x/l.deb","sha256":"cc"}],)"
            R"("selectedAsset":{"platform":"LINUX","format":"DEB","url":"https://x/l.deb","sha256":"cc"}})");

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, kCheckPath);
  EXPECT_EQ(requests[0].query, "platform=linux&current_version=5.7.0&format=deb");
  EXPECT_EQ(requests[0].user_agent, "Tolvaren/5.7.0");
  // The list must match in full: one start line with what is about to be sent, and one success
  // line that sums up the reply, with the number of assets instead of the assets themselves.
  EXPECT_EQ(action_lines(),
            (std::vector<std::string>{
                R"(start action=update_check context={"currentVersion":"5.7.0","format":"deb","platform":"linux"})",
                R"(success action=update_check context={"assetCount":3,"hasSelectedAsset":true,"httpStatus":200,)"
                R"("latestVersion":"5.8.0","updateAvailable":true})"}));
}

TEST_F(UpdateCheckTest, SendsTheVersionFormEncoded) {
  // Holds the characters that form encoding must change. A bare & would end the parameter early,
  // and a bare + would be read back as a space.
  service_->version = "5.7.0 beta+1&x";
  server_.serve(kCheckPath, {{.status = 200, .body = envelope_with_assets(kLinuxAssets)}});
  ASSERT_TRUE(client_.invoke("update_check"));
  // The space becomes +, the plus sign %2B and the ampersand %26.
  EXPECT_EQ(server_.requests().at(0).query, "platform=linux&current_version=5.7.0+beta%2B1%26x&format=deb");
  // The header is not part of the query, so it carries the version as it stands.
  EXPECT_EQ(server_.requests().at(0).user_agent, "Tolvaren/5.7.0 beta+1&x");
}

struct RetryCase {
  std::string name;
  // Served in order. When the list runs out, its last reply is used again: "two hang-ups" lists
  // one reply and still expects two requests.
  std::vector<HttpsServer::Reply> replies;
  // How many requests the server must have seen, which is what tells a retry from a single
  // attempt.
  std::size_t requests;
  std::string answer;  // empty: a success
  // Checked for successes only; it shows which reply's status was finally used.
  std::string success_line_part;
};

TEST_F(UpdateCheckTest, RetriesOnceOnlyForServerTroubleStatuses) {
  const std::string valid = envelope_with_assets(kLinuxAssets);
  // The retried cases are the statuses 408, 429 and 503 and a connection closed without an answer;
  // 400 and 404 get one request. There are two attempts at most, and the second one's outcome is
  // final. A status does not decide success by itself: a 404 with a valid envelope is accepted,
  // while a 503 that persists is reported from its body, as bad JSON or as an API failure.
  const std::vector<RetryCase> cases = {
      {"503 then 200", {{.status = 503, .body = "busy"}, {.status = 200, .body = valid}}, 2, "", R"("httpStatus":200)"},
      {"429 then 200", {{.status = 429}, {.status = 200, .body = valid}}, 2, "", R"("httpStatus":200)"},
      {"408 then 200", {{.status = 408}, {.status = 200, .body = valid}}, 2, "", R"("httpStatus":200)"},
      {"404 with a valid envelope", {{.status = 404, .body = valid}}, 1, "", R"("httpStatus":404)"},
      {"503 twice, not JSON",
       {{.status = 503, .body = "<html>busy</html>"}},
       2,
       "Update service returned invalid JSON: ",
       ""},
      {"503 twice, ok false without error",
       {{.status = 503, .body = R"({"ok":false})"}},
       2,
       "Update API failure (http 503): unknown_api_error: Update service returned an unspecified error.",
       ""},
      {"a hang-up then 200", {{.hang_up = true}, {.status = 200, .body = valid}}, 2, "", R"("httpStatus":200)"},
      {"two hang-ups", {{.hang_up = true}}, 2, "Could not reach the update service: Empty reply from server", ""},
      {"400 is not retried",
       {{.status = 400, .body = R"({"ok":false,"error":{"code":"bad","message":"no"}})"}},
       1,
       "Update API failure (http 400): bad: no",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case starts with an empty request list, so the counts do not add up
    // across the table.
    testing::HttpsServer server;
    // The service is shared with the command, so changing it here redirects the next check.
    // Address and CA bundle must change together, as the new server's certificate is verified
    // against its own bundle.
    service_->base_url = server.origin();
    service_->ca_bundle = server.ca_bundle();
    server.serve(kCheckPath, c.replies);
    auto answer = client_.invoke("update_check");
    EXPECT_EQ(server.requests().size(), c.requests);
    if (c.answer.empty()) {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_TRUE(log_.contains(c.success_line_part));
    } else {
      ASSERT_FALSE(answer);
      // Compared by its start because some cases give just the fixed part of the message, to which
      // the JSON reader adds its own detail.
      EXPECT_TRUE(answer.error().starts_with(c.answer)) << answer.error();
    }
  }
}

TEST_F(UpdateCheckTest, RefusedConnectionsAnswerThatTheServiceCannotBeReached) {
  // No server listens on this port, so the connection fails before TLS or HTTP begins.
  service_->base_url = "https://127.0.0.1:" + std::to_string(testing::refused_port());
  auto answer = client_.invoke("update_check");
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().starts_with("Could not reach the update service: ")) << answer.error();
  EXPECT_NE(answer.error().find("Connection refused"), std::string::npos) << answer.error();
  EXPECT_TRUE(log_.contains("error action=update_check error=Could not reach the update service: "));
  // No reply came, so there is no status to log and the context stays empty.
  EXPECT_TRUE(log_.contains("context={}"));
}

TEST_F(UpdateCheckTest, AStalledResponseTimesOutOnBothAttempts) {
  // One second against a stall of 15 means that an attempt ends through the time limit and not
  // because the server finally answered.
  service_->check_time_limit = std::chrono::seconds(1);
  server_.serve(kCheckPath, {{.status = 200, .body = envelope_with_assets(kLinuxAssets), .stall_before_head = 15}});
  auto answer = client_.invoke("update_check");
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().starts_with("Could not reach the update service: ")) << answer.error();
  EXPECT_NE(answer.error().find("timed out"), std::string::npos) << answer.error();
  // A timeout before the response head counts as trouble worth a retry, so the server sees a
  // second request, which stalls in the same way.
  EXPECT_EQ(server_.requests().size(), 2u);
}

TEST_F(UpdateCheckTest, ABodyThatStallsAfterTheHeadIsAReadFailureWithoutARetry) {
  service_->check_time_limit = std::chrono::seconds(1);
  // Here the head arrives at once and the body is what stalls. The status is known by then, so the
  // failure is reported as an unreadable answer, not as an unreachable service.
  server_.serve(kCheckPath, {{.status = 200, .body = envelope_with_assets(kLinuxAssets), .stall_after_head = 15}});
  auto answer = client_.invoke("update_check");
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().starts_with("Update service returned invalid JSON: ")) << answer.error();
  EXPECT_NE(answer.error().find("timed out"), std::string::npos) << answer.error();
  // The 200 already settled the question of a retry, so a body that breaks off does not cause a
  // second request.
  EXPECT_EQ(server_.requests().size(), 1u);
  // Unlike a stall before the head, this failure can name the status it received.
  EXPECT_TRUE(log_.contains(R"(context={"httpStatus":200})"));
}

struct EnvelopeCase {
  std::string name;
  std::string body;
  std::string answer;  // the whole text, or its start when `prefix_only`
  // False by default, so a case that leaves it out is compared with the complete message.
  bool prefix_only = false;
};

TEST_F(UpdateCheckTest, ReadsTheEnvelopeStrictly) {
  // A minimal valid release, shared by cases that must fail for some other reason.
  const std::string release = R"("release":{"id":1,"version":"5.8.0"})";
  // Absence is treated differently from field to field. Null or missing "data" has a message of
  // its own, but a missing "ok" or "latest_version", or a null "release", counts as invalid JSON.
  // An error without a code is accepted with an empty one, which leaves the odd ": :" in its text.
  // Duplicate keys are refused at the top and deep inside alike, so no value can quietly replace
  // another. An available update must also bring at least one asset.
  const std::vector<EnvelopeCase> cases = {
      {"a duplicated key", R"({"ok":true,"ok":false})", "Update service returned invalid JSON: duplicate field `ok`",
       true},
      {"ok false without an error", R"({"ok":false,"data":null})",
       "Update API failure (http 200): unknown_api_error: Update service returned an unspecified error."},
      {"an error with only a message", R"({"ok":false,"error":{"message":"down for upkeep"}})",
       "Update API failure (http 200): : down for upkeep"},
      {"an update without assets",
       R"({"ok":true,"data":{"update_available":true,"current_version":"5.7.0","latest_version":"5.8.0",)" + release +
           R"(,"assets":[]}})",
       "Update API failure (http 200): no downloadable asset returned."},
      {"data null", R"({"ok":true,"data":null})", "Update API returned http 200 without a data payload."},
      {"data missing", R"({"ok":true})", "Update API returned http 200 without a data payload."},
      {"ok missing", R"({"data":null})", "Update service returned invalid JSON: missing field `ok`", true},
      {"release null",
       R"({"ok":true,"data":{"update_available":false,"current_version":"5.7.0","latest_version":"5.7.0",)"
       R"("release":null}})",
       "Update service returned invalid JSON: invalid type: null, expected struct UpdateRelease", true},
      {"latest_version missing",
       R"({"ok":true,"data":{"update_available":false,"current_version":"5.7.0",)" + release + "}}",
       "Update service returned invalid JSON: missing field `latest_version`", true},
      {"an asset without sha256",
       R"({"ok":true,"data":{"update_available":true,"current_version":"5.7.0","latest_version":"5.8.0",)" + release +
           R"(,"assets":[{"platform":"linux","format":"deb","url":"https://x"}]}})",
       "Update service returned invalid JSON: missing field `sha256`", true},
      {"a duplicate key deep inside",
       R"({"ok":true,"data":{"update_available":false,"current_version":"5.7.0","latest_version":"5.7.0",)"
       R"("release":{"id":1,"id":2,"version":"5.7.0"}}})",
       "Update service returned invalid JSON: duplicate field `id`", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Serving the path again replaces the previous case's reply, so one server is enough here.
    server_.serve(kCheckPath, {{.status = 200, .body = c.body}});
    auto answer = client_.invoke("update_check");
    ASSERT_FALSE(answer);
    if (c.prefix_only) {
      EXPECT_TRUE(answer.error().starts_with(c.answer)) << answer.error();
    } else {
      EXPECT_EQ(answer.error(), c.answer);
    }
    // The log must repeat the answered text in full, even where the case itself checks just the
    // start, and it names the status because a reply did arrive.
    EXPECT_TRUE(log_.contains("error action=update_check error=" + answer.error() + R"( context={"httpStatus":200})"));
  }
}

TEST_F(UpdateCheckTest, ADeeplyNestedAnswerUnderTheSizeLimitIsAnErrorNotACrash) {
  // 1,900,000 opening and as many closing brackets make 3,800,000 bytes.
  const std::size_t depth = 1'900'000;  // 3.8 MB of brackets, under the 4 MiB answer limit
  const std::string body = R"({"ok":true,"data":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  // Makes sure that the size limit of 4,194,304 bytes is not what refuses the body, so the depth
  // check is really the one being tested.
  ASSERT_LT(body.size(), 4u << 20);
  server_.serve(kCheckPath, {{.status = 200, .body = body}});

  auto answer = client_.invoke("update_check");
  ASSERT_FALSE(answer);
  // The depth is refused at a fixed limit. A reader that called itself once per level without one
  // could run out of stack on such a body.
  EXPECT_EQ(answer.error(), "Update service returned invalid JSON: JSON nested deeper than 64 levels");
}

TEST_F(UpdateCheckTest, NoUpdateIsASuccessWithoutASelectedAsset) {
  // Covers what the reader tolerates: unknown keys at two levels, and an "error" object that is
  // ignored because "ok" is true. "api_version" and "assets" are left out on purpose, and
  // release_notes is null.
  server_.serve(kCheckPath,
                {{.status = 200,
                  .body = R"({"ok":true,"extra":{"a":1},"error":{"code":"ignored"},"data":{"update_available":false,)"
                          R"("current_version":"5.7.0","latest_version":"5.7.0","unknown":[1,2],)"
                          R"("release":{"id":1,"version":"5.7.0","release_notes":null}}})"}});
  auto answer = client_.invoke("update_check");
  ASSERT_TRUE(answer) << answer.error();
  // The omitted fields get defaults, an empty text for apiVersion and an empty list for assets.
  // The missing notes and the missing selection are written as null, so the keys are the same as
  // when an update exists.
  EXPECT_EQ(answer->dump(),
            R"({"apiVersion":"","platform":"linux","currentVersion":"5.7.0","format":"deb","updateAvailable":false,)"
            R"("latestVersion":"5.7.0","releaseNotes":null,"assets":[],"selectedAsset":null})");
}

TEST(SelectUpdateAsset, PrefersPlatformAndFormatThenPlatformThenTheFirst) {
  // The one-letter addresses identify the assets in the table below.
  const UpdateAsset win{"windows", "msi", "w", ""};
  const UpdateAsset rpm{"Linux", "rpm", "r", ""};
  const UpdateAsset deb{"linux", "Deb", "d", ""};
  struct Case {
    std::vector<UpdateAsset> assets;
    std::optional<std::string> url;
  };
  // In order: nothing to choose from; a full match found last and despite the capital in "Deb";
  // the right platform with another format; no match at all, so the first one; and "linuxx", which
  // again comes first in its list.
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {{win, rpm, deb}, "d"},
      {{win, rpm}, "r"},
      {{win}, "w"},
      {{UpdateAsset{"linuxx", "deb", "x", ""}, win}, "x"},
  };
  for (const auto& c : cases) {
    const auto chosen = select_update_asset(c.assets, "linux", "deb");
    // Turns the choice into an optional address, so that "nothing chosen" can be compared with the
    // table's nullopt directly.
    EXPECT_EQ(chosen ? std::optional(chosen->url) : std::nullopt, c.url);
  }
}

TEST_F(UpdateCheckTest, NeedsTheUpdateServiceRegistered) {
  // A fresh host without managed states, in contrast to the fixture's own. The command must be
  // refused with a message that names the state it lacks, before a check is made.
  lib::CommandHost bare;
  testing::CommandClient client(bare, std::make_shared<testing::FakeApp>());
  auto answer = client.invoke("update_check");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(),
            "state not managed for field `update` on command `update_check`. You must call `.manage()` before using "
            "this command");
}

}  // namespace
}  // namespace tolvaren::commands
