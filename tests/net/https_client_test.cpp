// The HTTPS client against a real TLS server on loopback.
#include "net/https_client.h"

#include <gtest/gtest.h>

#include "test_support/https_server.h"

namespace tolvaren::net {
namespace {

using namespace std::chrono_literals;

// Pairs come out in the order given, not sorted: b stays ahead of a. A space becomes `+`, so a
// literal plus has to be escaped, and `1.0 rc+1` turns into `1.0+rc%2B1`. Beyond letters and
// digits only `*-._` pass through; the tilde does not. Text is escaped byte by byte, which makes
// the two UTF-8 bytes of é into `%C3%A9`.
TEST(FormEncode, EncodesLikeAnHtmlForm) {
  const std::vector<std::pair<QueryPairs, std::string>> cases = {
      {{}, ""},
      {{{"a", "1"}}, "a=1"},
      {{{"b", "2"}, {"a", "1"}}, "b=2&a=1"},
      {{{"v", "1.0 rc+1"}}, "v=1.0+rc%2B1"},
      {{{"k&=", "a/b?c#d%"}}, "k%26%3D=a%2Fb%3Fc%23d%25"},
      {{{"keep", "AZaz09*-._"}}, "keep=AZaz09*-._"},
      {{{"u", "\xC3\xA9~"}}, "u=%C3%A9%7E"},
  };
  for (const auto& [pairs, text] : cases) EXPECT_EQ(form_encode(pairs), text);
}

class HttpsClientTest : public ::testing::Test {
 protected:
  // Builds a fresh client per call and collects the body in `body_`, whatever the status. A failed
  // build throws, which ends the test before the client is used.
  Result<HttpsResponse, HttpsFailure> get(const HttpsClientSettings& settings, const std::string& path) {
    auto client = HttpsClient::build(settings);
    if (!client) throw std::runtime_error(client.error());
    // Cleared first because the sink only appends; a second call in one test would otherwise add
    // to the first body.
    body_.clear();
    return client->get({.url = server_.origin() + path, .max_body_bytes = 1 << 20},
                       [this](int) -> std::optional<BodySink> {
                         return [this](std::string_view chunk) -> Result<void, std::string> {
                           body_.append(chunk);
                           return {};
                         };
                       });
  }

  testing::HttpsServer server_;
  std::string body_;
};

TEST_F(HttpsClientTest, TrustsTheServerOnlyThroughItsCaBundle) {
  server_.serve("/x", {{.status = 200, .body = "hello"}});
  auto trusted = get({.user_agent = "T/1", .time_limit = 5s, .ca_bundle = server_.ca_bundle()}, "/x");
  ASSERT_TRUE(trusted) << trusted.error().message;
  EXPECT_EQ(trusted->status, 200);
  EXPECT_EQ(body_, "hello");

  // The same request without the CA bundle. It must fail while connecting, so the server's count
  // stays at the one request from before.
  auto untrusted = get({.user_agent = "T/1", .time_limit = 5s}, "/x");
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().kind, FailureKind::Connect) << untrusted.error().message;
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(HttpsClientTest, RefusesPlainHttpAddressesAndRedirects) {
  const HttpsClientSettings settings{.user_agent = "T/1", .time_limit = 5s, .ca_bundle = server_.ca_bundle()};
  const std::string host = server_.origin().substr(8);
  server_.serve("/r", {{.status = 307, .headers = {{"Location", "http://" + host + "/x"}}}});
  auto redirected = get(settings, "/r");
  ASSERT_FALSE(redirected);
  EXPECT_EQ(redirected.error().kind, FailureKind::Redirect) << redirected.error().message;

  auto client = HttpsClient::build(settings);
  auto plain = client->get({.url = "http://" + host + "/x", .max_body_bytes = 10}, [](int) { return std::nullopt; });
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().kind, FailureKind::Address) << plain.error().message;
  // Only `/r` was received: neither the redirect's target nor the plain address led to a request.
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(HttpsClientTest, ADroppedResponseIsNotRead) {
  // Even one 4096-byte block is far over the limit of 10 set below, so a client that read this
  // body would run into the limit.
  server_.serve("/x", {{.status = 503, .body = std::string(4096, 'x'), .repeat = 64}});
  auto client = HttpsClient::build({.user_agent = "T/1", .time_limit = 5s, .ca_bundle = server_.ca_bundle()});
  int seen = 0;
  auto response = client->get({.url = server_.origin() + "/x", .max_body_bytes = 10}, [&](int status) {
    seen = status;
    // An empty optional declines the body. The call still succeeds with its status, and neither
    // `body_read` nor `body_failure` is set.
    return std::optional<BodySink>{};
  });
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 503);
  EXPECT_EQ(seen, 503);
  EXPECT_FALSE(response->body_read);
  EXPECT_FALSE(response->body_failure);
}

// CR LF would end the header line and begin another one. A tab is a control character too, but is
// allowed inside a header value.
TEST(HttpsClientBuild, RefusesAUserAgentWithControlCharacters) {
  EXPECT_FALSE(HttpsClient::build({.user_agent = "T/1\r\nX-Injected: 1"}));
  EXPECT_TRUE(HttpsClient::build({.user_agent = "T/1\tok"}));
}

}  // namespace
}  // namespace tolvaren::net
