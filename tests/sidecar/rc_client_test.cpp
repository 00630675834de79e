// The request path of the remote-control client against a real `rclone rcd`:
// numbering, log lines, redaction, and how failures become RcError texts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <thread>

#include "rclone_fixture.h"

namespace tolvaren::sidecar {
namespace {

using ::testing::HasSubstr;

// rclone echoes the params of rc/noop, pretty-printed: {\n\t"x": "<s>"\n}\n.
constexpr std::size_t kNoopEchoPrefix = 9;
// The suffix after the string is four bytes: closing quote, newline, brace, newline. With the nine
// bytes in front, a value of n bytes comes back as a reply of n + 13 bytes, which the truncation
// test relies on.
constexpr std::size_t kNoopEchoOverhead = kNoopEchoPrefix + 4;

// The whole list is compared, so an extra line fails the test just as a lost one does. The short
// reply line gives the status without the body.
TEST_F(RcloneTest, TypedCallLogsNumberedRequestAndReplyAtDebug) {
  auto reply = client().call<Json>("rc/noop", Json::object());
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(*reply, Json::object());
  EXPECT_EQ(rc_lines(), (std::vector<std::string>{"POST #1 rc/noop params: {}", "RESP #1 rc/noop status: 200 OK"}));
}

// The two call forms differ here. A typed call adds a URL line for the request, and its only reply
// line is the one with URL and body. A void call has a short line and a URL line in both
// directions, and shows no body. The params come out with sorted keys, although "b" is given
// first.
TEST_F(RcloneTest, WithTheDebugLogOnLinesCarryTheUrlAndBody) {
  telemetry::set_debug_log_enabled(true);
  ASSERT_TRUE(client().call<Json>("rc/noop", Json{{"b", 2}, {"a", 1}}));
  ASSERT_TRUE(client().noop());
  const std::string url = rclone_->base_url() + "/rc/noop";
  EXPECT_EQ(rc_lines(), (std::vector<std::string>{
                            R"(POST #1 rc/noop params: {"a":1,"b":2})",
                            "POST #1 " + url + R"( params: {"a":1,"b":2})",
                            "RESP #1 " + url + " status: 200 OK body: {\n\t\"a\": 1,\n\t\"b\": 2\n}\n",
                            "POST #2 rc/noop (void) params: {}",
                            "POST #2 " + url + " (void) params: {}",
                            "RESP #2 rc/noop (void) status: 200 OK",
                            "RESP #2 " + url + " (void) status: 200 OK",
                        }));
}

// The filter is set before the calls because it decides which lines are kept at all. Both call
// forms are made, since each writes lines of its own.
TEST_F(RcloneTest, NothingIsLoggedAtInfoWithTheDebugLogOff) {
  telemetry::set_level_filter("info");
  ASSERT_TRUE(client().call<Json>("rc/noop", Json::object()));
  ASSERT_TRUE(client().noop());
  EXPECT_TRUE(rc_lines().empty());
}

// Half of the calls are void and half typed, so both forms must draw their numbers from one shared
// counter.
TEST_F(RcloneTest, NumbersStayUniqueAcrossConcurrentCalls) {
  constexpr int kCalls = 100;
  std::vector<std::jthread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < kCalls; ++i) {
    threads.emplace_back([&, i] {
      // The map() drops the typed reply, which gives both branches of the conditional the same
      // result type.
      auto reply = i % 2 ? client().noop() : client().call<Json>("rc/noop", Json::object()).map([](Json) {});
      if (!reply) ++failures;
    });
  }
  // Destroying a jthread joins it, so after clear() each call has ended. Reading the log or the
  // failure count earlier would race with calls still running.
  threads.clear();
  EXPECT_EQ(failures.load(), 0);
  std::set<int> posted;
  std::set<int> answered;
  // Only the short lines match, because a URL line has the address directly after the number. This
  // keeps the duplicate check below valid: each call counts once per direction.
  const std::regex post(R"(^POST #(\d+) rc/noop)"), resp(R"(^RESP #(\d+) rc/noop)");
  for (const auto& line : rc_lines()) {
    std::smatch m;
    if (std::regex_search(line, m, post)) {
      EXPECT_TRUE(posted.insert(std::stoi(m[1])).second) << line;
    }
    if (std::regex_search(line, m, resp)) {
      EXPECT_TRUE(answered.insert(std::stoi(m[1])).second) << line;
    }
  }
  // A hundred distinct numbers with lowest 1 and highest 100 leave no room for gaps. The size is
  // asserted first because begin() and rbegin() of an empty set must not be dereferenced.
  ASSERT_EQ(posted.size(), static_cast<std::size_t>(kCalls));
  EXPECT_EQ(*posted.begin(), 1);
  EXPECT_EQ(*posted.rbegin(), kCalls);
  EXPECT_EQ(posted, answered);
}

// Redaction goes by key name: "password", "apiKey" and "Authorization" lose their values, while
// "fs", "srcRemote" and the nested "_config" stay readable. The call has to fail, because the
// error reply is what brings the params back.
TEST_F(RcloneTest, SecretsAreRedactedInRequestAndEchoedReply) {
  telemetry::set_debug_log_enabled(true);
  // rclone answers a missing folder with 404 and echoes these params under "input".
  const Json params = {
      {"fs", alias_fs()},   {"remote", "missing"},          {"password", "hunter2"},        {"apiKey", "k-123"},
      {"srcRemote", "a/b"}, {"Authorization", "Basic xyz"}, {"_config", {{"Transfers", 2}}}};
  auto reply = client().call<Json>("operations/list", params);
  ASSERT_FALSE(reply);
  const auto lines = rc_lines();
  // Asserted, not just expected, since the lines are indexed from here on: short request, request
  // with URL, reply with body.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            R"(POST #1 operations/list params: {"Authorization":"<redacted>","_config":{"Transfers":2},)"
            R"("apiKey":"<redacted>","fs":"alias:","password":"<redacted>","remote":"missing","srcRemote":"a/b"})");
  EXPECT_THAT(lines[2], HasSubstr(R"("password":"<redacted>")"));
  EXPECT_THAT(lines[2], HasSubstr("directory not found"));
  EXPECT_THAT(reply.error().message(), HasSubstr("directory not found"));
  // The raw values are searched for as well, so a secret that turned up under another key or in
  // another format would still be caught. This is also the only check of the URL line.
  for (const auto& text : {lines[0], lines[1], lines[2], reply.error().message()}) {
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
    EXPECT_EQ(text.find("k-123"), std::string::npos) << text;
    EXPECT_EQ(text.find("Basic xyz"), std::string::npos) << text;
  }
}

// For config/listremotes both params and reply are replaced as a whole, not key by key, so even an
// empty params object is not shown. fscache/clear shows its params as they are.
TEST_F(RcloneTest, ConfigMethodsAreRedactedButOthersLoggedInFull) {
  telemetry::set_debug_log_enabled(true);
  auto remotes = client().list_remotes();
  ASSERT_TRUE(remotes) << remotes.error().message();
  ASSERT_TRUE(client().clear_fs_cache());
  const std::string base = rclone_->base_url();
  EXPECT_EQ(rc_lines(), (std::vector<std::string>{
                            "POST #1 config/listremotes params: <redacted: config parameters>",
                            "POST #1 " + base + "/config/listremotes params: <redacted: config parameters>",
                            "RESP #1 " + base + "/config/listremotes status: 200 OK body: <redacted: config response>",
                            "POST #2 fscache/clear (void) params: {}",
                            "POST #2 " + base + "/fscache/clear (void) params: {}",
                            "RESP #2 fscache/clear (void) status: 200 OK",
                            "RESP #2 " + base + "/fscache/clear (void) status: 200 OK",
                        }));
  // This message is logged under a different target from the request lines, so it does not appear
  // in rc_lines().
  EXPECT_EQ(log_->messages("tolvaren_lib::sidecar::rc_client"), std::vector<std::string>{"Clearing rclone fs cache"});
}

// The limit is tested from both sides: 987 characters make a reply of exactly 1000 bytes, which is
// logged whole, and 988 make 1001, which is cut and marked.
TEST_F(RcloneTest, LoggedBodiesAreCutAtThousandBytes) {
  telemetry::set_debug_log_enabled(true);
  const std::string exact(1000 - kNoopEchoOverhead, 'x');
  const std::string longer(1001 - kNoopEchoOverhead, 'y');
  // "é" starts at byte 999 of the reply and so does not fit.
  const std::string straddling = std::string(999 - kNoopEchoPrefix, 'z') + "\xC3\xA9" + "tail";
  for (const auto& text : {exact, longer, straddling}) ASSERT_TRUE(client().call<Json>("rc/noop", Json{{"x", text}}));

  std::vector<std::string> bodies;
  for (const auto& line : rc_lines()) {
    // The marker " body: " is seven characters long. Lines without a body, such as the short
    // request lines, are skipped.
    if (auto pos = line.find(" body: "); pos != std::string::npos) bodies.push_back(line.substr(pos + 7));
  }
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies[0], "{\n\t\"x\": \"" + exact + "\"\n}\n");
  const std::string longer_body = "{\n\t\"x\": \"" + longer + "\"\n}\n";
  // Checks the test's own arithmetic, so that a wrong overhead constant is not mistaken for a
  // wrong cut.
  ASSERT_EQ(longer_body.size(), 1001u);
  EXPECT_EQ(bodies[1], longer_body.substr(0, 1000) + "... (truncated)");
  // The two-byte character would occupy bytes 999 and 1000, so the cut moves back to 999 bytes and
  // the logged text stays valid UTF-8.
  EXPECT_EQ(bodies[2], "{\n\t\"x\": \"" + std::string(999 - kNoopEchoPrefix, 'z') + "... (truncated)");
}

// This refusal has a plain text body, which is appended to the status as it is, including the
// final newline. Both call forms must report it alike.
TEST_F(RcloneTest, WrongPasswordIsAnApiError) {
  RcClient wrong(rclone_->port(), rclone_->user(), "not-the-password", make_rc_channel());
  auto typed = wrong.call<Json>("rc/noop", Json::object());
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error().kind(), RcError::Kind::Api);
  EXPECT_EQ(typed.error().message(), "API error: HTTP 401 Unauthorized: Unauthorized\n");
  auto void_call = wrong.noop();
  ASSERT_FALSE(void_call);
  EXPECT_EQ(void_call.error().message(), "API error: HTTP 401 Unauthorized: Unauthorized\n");
}

// One line each: the status and rclone's own error text; the rest of its
// reply (the echoed request) stays in the log.
TEST_F(RcloneTest, RcloneErrorsCarryStatusAndRclonesOwnText) {
  // Typed calls drop their value through map(), so calls with different reply types fit in one
  // table.
  struct Case {
    std::function<Result<void, RcError>()> call;
    std::string text;
  };
  // The expected texts have no "API error: " in front because text() leaves out the kind that
  // message() adds. A 404 can mean a folder or a method that was not found, so only rclone's words
  // tell the two apart.
  const std::vector<Case> cases{
      {[&] { return client().list(alias_fs(), "no/such/folder").map([](auto) {}); },
       "HTTP 404 Not Found: error in ListJSON: directory not found"},
      {[&] { return client().job_status(987654).map([](auto) {}); }, "HTTP 500 Internal Server Error: job not found"},
      {[&] { return client().job_stop(987654); }, "HTTP 500 Internal Server Error: job not found"},
      {[&] { return client().hashsum_file(alias_fs(), "a.txt", "md5").map([](auto) {}); },
       "HTTP 404 Not Found: couldn't find method \"operations/hashsumfile\""},
  };
  for (const auto& c : cases) {
    auto result = c.call();
    ASSERT_FALSE(result);
    // The trace can only be set after the assertion, because error() needs a failed result.
    SCOPED_TRACE(result.error().message());
    EXPECT_EQ(result.error().kind(), RcError::Kind::Api);
    EXPECT_EQ(result.error().text(), c.text);
  }
}

// Comparing the full message shows that nothing of the request is appended to it. The backend type
// may appear, the parameter values may not.
TEST_F(RcloneTest, FailedConfigCreateKeepsSecretsOutOfTheErrorAndLog) {
  telemetry::set_debug_log_enabled(true);
  auto created = client().create_remote("broken", "no-such-backend", {{"pass", "hunter2"}, {"token", "tok-9"}});
  ASSERT_FALSE(created);
  const std::string text = created.error().message();
  EXPECT_EQ(text, "API error: HTTP 500 Internal Server Error: couldn't find backend for type \"no-such-backend\"");
  for (const auto& line : rc_lines()) EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  EXPECT_EQ(text.find("tok-9"), std::string::npos);
}

// The server answers with status 200 and valid JSON, but statistics have no job id, so the failure
// arises on reading the record. The body is quoted in the message to show what came instead.
TEST_F(RcloneTest, UnreadableReplyIsAParseError) {
  auto stats = client().call<JobInfo>("core/stats", Json::object());
  ASSERT_FALSE(stats);
  EXPECT_EQ(stats.error().kind(), RcError::Kind::Parse);
  EXPECT_THAT(stats.error().message(),
              HasSubstr("Parse error: Failed to parse response: missing field `id` \u2014 body: {"));
  EXPECT_THAT(stats.error().message(), HasSubstr("\"transfers\": 0"));
}

TEST_F(RcloneTest, NoServerIsAConnectionErrorWithoutReplyLine) {
  // Once the server is stopped, nothing answers on this port, so the user and password given to
  // the client below are never checked.
  const std::uint16_t port = rclone_->port();
  rclone_->stop();
  RcClient gone(port, "u", "p", make_rc_channel());
  auto reply = gone.call<Json>("rc/noop", Json::object());
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind(), RcError::Kind::Connection);
  const std::string prefix =
      "Connection error: error sending request for url (http://127.0.0.1:" + std::to_string(port) + "/rc/noop)";
  // Only the start is compared exactly, as the rest holds the underlying causes. The refused
  // connection is looked for separately.
  EXPECT_TRUE(reply.error().message().starts_with(prefix)) << reply.error().message();
  EXPECT_THAT(reply.error().message(), HasSubstr("Connection refused"));
  EXPECT_FALSE(gone.noop());
  for (const auto& line : rc_lines()) EXPECT_FALSE(line.starts_with("RESP")) << line;
}

}  // namespace
}  // namespace tolvaren::sidecar
