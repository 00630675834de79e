// The texts the remote-control client writes: redacted params, status lines,
// logged bodies, and the small helpers around the methods.
#include <gtest/gtest.h>

#include "sidecar/rc_client.h"
#include "sidecar/rc_client_internal.h"

namespace tolvaren::sidecar {
namespace {

// Fixes the exact texts the client produces for errors and logs, along with the small rules for
// polling, hash choice and remote names. Redaction runs through much of it: redact_params hides
// secrets in outgoing parameters, while redact_echoed_input, failure_text and body_for_log deal
// with what comes back. Methods under config/ are treated more strictly than the others, so the
// method name is an input to the result. The functions are called directly with literals and need
// no server.
TEST(RcError, DisplayTexts) {
  EXPECT_EQ(RcError::connection("x").message(), "Connection error: x");
  EXPECT_EQ(RcError::api("x").message(), "API error: x");
  EXPECT_EQ(RcError::parse("x").message(), "Parse error: x");
  EXPECT_EQ(RcError::api("").message(), "API error: ");
}

TEST(RedactParams, SecretLookingKeys) {
  const Json params = {{"password", "p"},
                       {"Authorization", 5},
                       {"apiKey", Json::array({1})},
                       {"monkey", "banana"},
                       {"refresh_TOKEN", "t"},
                       {"client_secret", "s"},
                       {"credentials", Json{{"a", 1}}},
                       {"_config", Json{{"pass", "inner"}}},
                       {"srcRemote", "a/b"},
                       {"hashType", "md5"}};
  // The key alone decides, so a number, an array and an object are all replaced by the same
  // string. The match is loose: `monkey` contains `key` and is hidden too. `_config` does not
  // match, so it is entered and only its `pass` is replaced. Keys come out in byte order, with
  // capitals first, then the underscore, then small letters.
  EXPECT_EQ(redact_params("operations/copyfile", params),
            R"({"Authorization":"<redacted>","_config":{"pass":"<redacted>"},"apiKey":"<redacted>",)"
            R"("client_secret":"<redacted>","credentials":"<redacted>","hashType":"md5","monkey":"<redacted>",)"
            R"("password":"<redacted>","refresh_TOKEN":"<redacted>","srcRemote":"a/b"})");
}

TEST(RedactParams, NestedKeysAndConnectionStringsAtAnyDepth) {
  // Covers secrets stored under a key and secrets written inside a connection string, both of
  // which also occur within an array.
  const Json params = {{"fs", ":sftp,host=example.com,pass=hunter2,user=me:backup"},
                       {"opt", {{"password", "p"}, {"recurse", true}}},
                       {"_config", {{"SftpPass", "s"}, {"Transfers", 4}}},
                       {"list", Json::array({{{"token", "t"}}, "gdrive,token='a,b:c':x"})}};
  const std::string text = redact_params("operations/list", params);
  // The one-letter secrets are searched for with their quotes, since a bare `p` would also be
  // found in words such as `password`.
  for (const char* secret : {"hunter2", "\"p\"", "\"s\"", "\"t\"", "a,b"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
  }
  // In a connection string only the value is replaced, so host, user and path stay readable. The
  // quoted token `'a,b:c'` goes as a whole: its comma and colon belong to the value, and the text
  // resumes at `:x` after the closing quote.
  EXPECT_EQ(text, R"({"_config":{"SftpPass":"<redacted>","Transfers":4},)"
                  R"("fs":":sftp,host=example.com,pass=<redacted>,user=me:backup",)"
                  R"("list":[{"token":"<redacted>"},"gdrive,token=<redacted>:x"],)"
                  R"("opt":{"password":"<redacted>","recurse":true}})");
}

TEST(RedactParams, ConfigMethodsAndNonObjects) {
  const Json secret = {{"name", "gdrive"}, {"parameters", {{"token", "t"}}}};
  // For these methods the parameters are not looked into at all; one fixed text replaces them,
  // even for a mere listing.
  for (const char* method : {"config/listremotes", "config/create", "config/delete"}) {
    SCOPED_TRACE(method);
    EXPECT_EQ(redact_params(method, secret), "<redacted: config parameters>");
  }
  EXPECT_EQ(redact_params("fscache/clear", Json::object()), "{}");
  EXPECT_EQ(redact_params("rc/noop", Json::array({1, "a"})), R"([1,"a"])");
  // The word `pass` is a value here, not a key, so it is kept.
  EXPECT_EQ(redact_params("rc/noop", Json("pass")), R"("pass")");
}

TEST(StatusText, StandardPhraseOrUnknown) {
  EXPECT_EQ(detail::status_text(200), "200 OK");
  EXPECT_EQ(detail::status_text(401), "401 Unauthorized");
  EXPECT_EQ(detail::status_text(404), "404 Not Found");
  EXPECT_EQ(detail::status_text(500), "500 Internal Server Error");
  EXPECT_EQ(detail::status_text(599), "599 <unknown status code>");
}

TEST(BodyForLog, CutsAtThousandBytesOnACharacterBoundary) {
  const std::string exact(1000, 'a');
  EXPECT_EQ(detail::body_for_log("core/stats", exact), exact);
  // The limit is inclusive: 1000 bytes pass unchanged, and byte 1001 brings the cut and the
  // marker.
  EXPECT_EQ(detail::body_for_log("core/stats", exact + "b"), exact + "... (truncated)");
  // "é" takes bytes 999 and 1000: it does not fit and is left out whole.
  const std::string straddling = std::string(999, 'a') + "\xC3\xA9" + "tail";
  EXPECT_EQ(detail::body_for_log("core/stats", straddling), std::string(999, 'a') + "... (truncated)");
  // This body is far below the limit, so the method name alone causes the replacement.
  EXPECT_EQ(detail::body_for_log("config/listremotes", R"({"remotes":[]})"), "<redacted: config response>");
  EXPECT_EQ(detail::body_for_log("fscache/clear", "{}"), "{}");
}

TEST(FailureText, RclonesErrorAloneElseTheRedactedBody) {
  // A non-empty string under `error` is returned alone, which also drops the echoed input and any
  // password in it. An empty or numeric `error` says nothing useful, so the body is used instead,
  // with its echo redacted. A body that is not JSON, or is empty, comes back unchanged.
  const struct {
    const char* method;
    std::string body;
    std::string text;
  } cases[] = {
      {"operations/list",
       "{\n\t\"error\": \"directory not found\",\n\t\"input\": {\"fs\": \"a:\"},\n\t\"status\": 404\n}\n",
       "directory not found"},
      {"config/create", R"({"error":"couldn't find backend","input":{"parameters":{"pass":"hunter2"}}})",
       "couldn't find backend"},
      {"rc/noop", R"({"error":"","input":{"password":"hunter2"}})",
       R"({"error":"","input":{"password":"<redacted>"}})"},
      {"rc/noop", R"({"error":3})", R"({"error":3})"},
      {"rc/noop", "Unauthorized\n", "Unauthorized\n"},
      {"rc/noop", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(detail::failure_text(c.method, c.body), c.text);
  }
}

TEST(RedactEchoedInput, RedactsTheEchoOnly) {
  const std::string create_failed =
      "{\n\t\"error\": \"couldn't find backend\",\n\t\"input\": {\"name\": \"x\", \"parameters\": "
      "{\"pass\": \"hunter2\"}},\n\t\"path\": \"config/create\",\n\t\"status\": 500\n}\n";
  // For a config method the entire `input` is replaced, including the harmless name, while the
  // other fields stay. The result is written afresh, so the tabs and line breaks are gone.
  EXPECT_EQ(detail::redact_echoed_input("config/create", create_failed),
            R"({"error":"couldn't find backend","input":"<redacted: config parameters>",)"
            R"("path":"config/create","status":500})");

  const std::string noop = R"({"input": {"password": "hunter2", "fs": "a:"}, "status": 500})";
  // For other methods the echo follows the rules of redact_params, key by key, so `fs` remains.
  EXPECT_EQ(detail::redact_echoed_input("rc/noop", noop),
            R"({"input":{"fs":"a:","password":"<redacted>"},"status":500})");

  // Nothing to hide: the body stays exactly as rclone wrote it.
  const std::string plain = "{\n\t\"error\": \"directory not found\",\n\t\"input\": {\"fs\": \"a:\"}\n}\n";
  // The tabs and line breaks survive, which shows that a body is rewritten only when something in
  // it was replaced.
  EXPECT_EQ(detail::redact_echoed_input("operations/list", plain), plain);
  EXPECT_EQ(detail::redact_echoed_input("config/create", "Unauthorized\n"), "Unauthorized\n");
}

TEST(JobPollDelay, SpreadsByJobId) {
  using std::chrono::milliseconds;
  // The results fit an extra 150 ms for each unit of the job id's last digit: 17 gives 7 * 150 =
  // 1050, 20 gives nothing and 9 gives 1350. The extra is added even to a base of zero.
  EXPECT_EQ(job_poll_delay(17, milliseconds(8000)), milliseconds(9050));
  EXPECT_EQ(job_poll_delay(20, milliseconds(8000)), milliseconds(8000));
  EXPECT_EQ(job_poll_delay(9, milliseconds(0)), milliseconds(1350));
}

TEST(PickCommonHash, FollowsThePreferenceOrder) {
  struct Case {
    std::vector<std::string> a, b;
    std::optional<std::string> expected;
  };
  // A fixed preference decides, not the order of either list: quickxor beats an md5 listed first,
  // and sha1 beats md5. Letter case is ignored and the result is in small letters, but the hyphen
  // counts: `SHA-1` does not match `sha1`, so the second case falls to md5. A shared name outside
  // the preference list, such as whirlpool, gives no result.
  const std::vector<Case> cases{
      {{"md5", "sha1", "quickxor", "sha256"}, {"quickxor", "md5"}, "quickxor"},
      {{"MD5", "SHA-1"}, {"md5", "sha1"}, "md5"},
      {{"md5", "sha1"}, {"SHA1", "MD5", "crc32"}, "sha1"},
      {{"crc32", "xxh3"}, {"xxh3", "crc32"}, "xxh3"},
      {{}, {"md5"}, std::nullopt},
      {{"md5"}, {}, std::nullopt},
      {{"whirlpool"}, {"whirlpool"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.a) + " / " + ::testing::PrintToString(c.b));
    EXPECT_EQ(detail::pick_common_hash(c.a, c.b), c.expected);
  }
}

TEST(RemoteNameLines, TrimsAndSkipsBlankLines) {
  EXPECT_EQ(remote_name_lines("gdrive:\r\n\r\n   onedrive:  \r\n\tdropbox:\n"),
            (std::vector<std::string>{"gdrive:", "onedrive:", "dropbox:"}));
  // The bytes around the word are an em space and a no-break space in UTF-8, so trimming has to
  // know more than ASCII blanks.
  EXPECT_EQ(remote_name_lines("\xE2\x80\x83spaced\xC2\xA0\n"), std::vector<std::string>{"spaced"});
  // Bytes above 127 inside a name must not be mistaken for blanks.
  EXPECT_EQ(remote_name_lines("na\xC3\xAFve:\n"), std::vector<std::string>{"na\xC3\xAFve:"});
  EXPECT_TRUE(remote_name_lines("").empty());
  EXPECT_TRUE(remote_name_lines(" \n\r\n\t").empty());
}

}  // namespace
}  // namespace tolvaren::sidecar
