/*
 * Checks how raw error text is turned into the sentence shown to the user, and the exact text that
 * SyncError renders for its kinds. The two meet in the last assertion, where a rendered timeout
 * message is fed to the classifier. Classification looks at nothing but the text, so rewording an
 * error can move it to another class or let it through unchanged.
 */
#include <gtest/gtest.h>

#include "sync_engine/core/sync_error.h"

namespace tolvaren::sync_engine {
namespace {

// These sentences are compared in full, punctuation included, so a wording change in the
// classifier has to be repeated here.
const std::string kAuth = "Cloud authentication failed. Please re-connect your account in Settings \u2192 Accounts.";
const std::string kFull = "Cloud storage is full. Free up space in your cloud account, then retry.";
const std::string kMissing = "The remote file or folder could not be found. It may have been moved or deleted.";
const std::string kNetwork = "Could not reach the cloud service. Check your internet connection and try again.";
const std::string kTimeout = "The request timed out. Check your internet connection and try again.";
const std::string kRate =
    "Too many requests \u2014 the cloud service is rate-limiting your account. Wait a moment and retry.";

// Order matters where a text fits two classes: "error 403 while checking quota" must give the
// authentication text, not the storage one. "x-404-y" counts as missing because hyphens end the
// number, while "abc-4041" does not. A bare "file not found" passes through, so "not found" alone
// is no match.
TEST(FriendlyErrorMessage, ClassifiesByPrecedenceAndPassesOthersThrough) {
  struct Case {
    std::string text;
    std::string expected;  // empty: the input comes back unchanged
  } cases[] = {
      {"API error: HTTP 403 Forbidden: access denied", kAuth},
      {"error 403 while checking quota", kAuth},
      {"Failed: HTTP 401", kAuth},
      {"oauth2: invalid_grant", kAuth},
      {"Token Has Been Expired or revoked", kAuth},
      {"Your STORAGE QUOTA was exceeded", kFull},
      {"insufficient storage on server", kFull},
      {"rclone error: object not found", kMissing},
      {"status 404", kMissing},
      {"open /x: no such file or directory", kMissing},
      {"directory NotFound", kMissing},
      {"dial tcp 127.0.0.1:9: connect: connection refused", kNetwork},
      {"read: connection reset by peer", kNetwork},
      {"network is unreachable", kNetwork},
      {"Job timed out after 86400s", kTimeout},
      {"context deadline exceeded (Client.Timeout exceeded)", kTimeout},
      {"rate limit exceeded", kRate},
      {"HTTP 429", kRate},
      {"Too Many Requests", kRate},
      // Whole numbers only: these hold the digits inside other numbers.
      {"connect to 127.0.0.1:40123 failed", ""},
      {"wrote 14045 bytes", ""},
      {"pair 5e4b1d0c-4012-4404f-8a29 missing", ""},
      {"Sync pair abc-4041 is already syncing", ""},
      {"Sync pair x-404-y is already syncing", kMissing},
      {"Sync is paused", ""},
      {"file not found", ""},
      {"", ""},
      {"Ünauthorized ÄÖÜ", ""},
      {"UNAUTHORIZED \u00c9CHEC", kAuth},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(friendly_error_message(c.text), c.expected.empty() ? c.text : c.expected);
  }
}

// The prefixes are part of the contract, since the classifier and the activity log work with
// rendered text rather than with the error's kind.
TEST(SyncError, DisplayTexts) {
  EXPECT_EQ(SyncError::not_found("SyncPair p").message(), "Not found: SyncPair p");
  EXPECT_EQ(SyncError::diff("x").message(), "Diff error: x");
  EXPECT_EQ(SyncError::journal("x").message(), "Journal error: x");
  EXPECT_EQ(SyncError::rclone("x").message(), "rclone error: x");
  EXPECT_EQ(SyncError::config("x").message(), "Config error: x");
  EXPECT_EQ(SyncError::paused().message(), "Sync is paused");
  EXPECT_EQ(SyncError::already_syncing("p1").message(), "Sync pair p1 is already syncing");
  EXPECT_EQ(SyncError::job_timeout(86400).message(), "Job timed out after 86400s");
  EXPECT_EQ(friendly_error_message(SyncError::job_timeout(86400).message()), kTimeout);
}

}  // namespace
}  // namespace tolvaren::sync_engine
