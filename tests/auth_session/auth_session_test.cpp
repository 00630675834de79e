// Sign-in addresses come from rclone's output: only https and loopback http
// reach the (recording) opener, whole, as one argument.
#include "auth_session/auth_session.h"

#include <gtest/gtest.h>

#include "test_support/fake_opener.h"
#include "test_support/log_capture.h"

namespace tolvaren::auth_session {
namespace {

using Calls = std::vector<std::vector<std::string>>;

TEST(OpenAuthSessionUrl, OpensHttpsAndLoopbackAddressesWholeAsOneArgument) {
  testing::FakeOpener opener;
  // The first two addresses contain `&` and `|`, which a shell would split on, so they would
  // arrive cut short if a command line were built from them. The others cover an upper-case
  // scheme, which must be passed on as written, and loopback without a path or a port.
  const std::vector<std::string> addresses = {
      "http://127.0.0.1:53682/auth?state=abc&x=1|y",
      "https://accounts.example.com/o/oauth2/auth?client_id=a&redirect_uri=b&state=c",
      "HTTPS://login.example.com/",
      "http://localhost:53682/",
      "http://localhost",
  };
  for (const auto& address : addresses) ASSERT_TRUE(open_auth_session_url(address)) << address;
  // One inner list per call with a single element in it: a split or an extra argument would change
  // the inner list, and a repeated call the outer one.
  Calls expected;
  for (const auto& address : addresses) expected.push_back({address});
  EXPECT_EQ(opener.calls(), expected);
}

TEST(OpenAuthSessionUrl, RefusesEverythingElseWithoutRunningTheOpener) {
  testing::FakeOpener opener;
  // Near misses of the accepted forms: plain http to another host, hosts that merely begin with a
  // loopback name, other schemes, text that a program could read as an option, and a missing host.
  // User info is refused for https as well, and a port must be a number with a host before it.
  for (const std::string address :
       {"http://example.com/auth", "http://127.0.0.1.evil.example/", "file:///etc/passwd", "-x https://a.example",
        "javascript:alert(1)", "https://", "", "http://localhost.evil.example/",
        // The browser reads the host after the user info, or after a backslash.
        "http://localhost:80@evil.example.com/", "http://127.0.0.1@evil.example.com/",
        "http://localhost\\@evil.example.com/", "http://localhost:80\\evil.example.com/",
        "https://user:pw@login.example.com/", "http://localhost:port/", "http://:53682/"}) {
    const auto opened = open_auth_session_url(address);
    ASSERT_FALSE(opened) << address;
    // The reason is checked too, so that an address refused for some other cause, such as a
    // failing opener, does not pass.
    EXPECT_NE(opened.error().find("not https or loopback"), std::string::npos) << opened.error();
  }
  EXPECT_TRUE(opener.calls().empty());
}

TEST(OpenAuthSessionUrl, LogsTheAddressWithoutItsQuery) {
  testing::FakeOpener opener;
  testing::LogCapture log;
  ASSERT_TRUE(open_auth_session_url("https://login.example.com/authorize?state=SECRETSTATE&code_challenge=X"));
  // The whole list is compared, so a second line carrying the full address would fail here. The
  // message ends where the `?` stood.
  EXPECT_EQ(log.messages(std::string(kAuthSessionTarget)),
            std::vector<std::string>{"open_auth_session_url: url=https://login.example.com/authorize"});
  EXPECT_FALSE(log.contains("SECRETSTATE"));
}

}  // namespace
}  // namespace tolvaren::auth_session
