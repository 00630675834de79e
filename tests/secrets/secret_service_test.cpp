// The credential store and the app secrets against a real Secret Service:
// gnome-keyring on a private session bus that this test binary starts.
#include <gtest/gtest.h>

#include "secrets/app_secrets.h"
#include "test_support/log_capture.h"
#include "test_support/private_bus.h"

namespace tolvaren::secrets {
namespace {

using tolvaren::testing::ChildProcess;
using tolvaren::testing::LogCapture;
using tolvaren::testing::SecretServiceSession;

// One keyring session serves the whole binary. The pointer is static so that tests can reach the
// bus, its environment and the lock controls. A fatal failure in SetUp makes GoogleTest skip the
// tests instead of running them without a keyring.
class KeyringEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    try {
      session = std::make_unique<SecretServiceSession>(true);
    } catch (const std::exception& e) {
      FAIL() << e.what();
    }
  }
  // Ends the session while the test program is still running normally, not during static
  // destruction.
  void TearDown() override { session.reset(); }
  static inline std::unique_ptr<SecretServiceSession> session;
};
// The constant exists for its initializer, which registers the environment before the tests run.
// GoogleTest takes ownership of the object and deletes it.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new KeyringEnvironment);

CredentialId id(std::string_view user) { return open_entry(kService, user).value(); }

// Each test starts from a keyring without the application's items.
class SecretService : public ::testing::Test {
 protected:
  // The keyring outlives single tests, so both items are removed. A leftover legacy item would be
  // migrated by the next load. The results are ignored because a missing item gives an error here
  // and is the normal case.
  void SetUp() override {
    for (auto user : {kAppSecretsUser, kLegacyPasswordUser}) (void)store->remove(id(user));
  }

  // What an outside Secret Service client finds under the item's attributes.
  std::pair<int, std::string> secret_tool_lookup(std::string_view user) {
    const auto out = KeyringEnvironment::session->bus().folder() / "secret-tool.out";
    // Removes the output of an earlier lookup, so old text cannot pass as the answer of this one.
    std::filesystem::remove(out);
    ChildProcess tool({"secret-tool", "lookup", "service", std::string(kService), "username", std::string(user)},
                      KeyringEnvironment::session->client_env(), std::nullopt, out.string());
    // The tool must have ended before its output is read. The exit status is returned too, since
    // it separates a found item (0) from a missing one (1).
    const int status = tool.wait();
    return {status, tolvaren::testing::read_file(out)};
  }

  std::shared_ptr<CredentialStore> store = make_platform_credential_store();
};

// Writing twice under the same service and user replaces the secret, as both the store and an
// outside client then find "sécond". The accented letter takes two bytes, so it also checks that
// UTF-8 passes through unchanged. The other user name still has no entry.
TEST_F(SecretService, ItemsAreWrittenReplacedReadAndRemovedByServiceAndUser) {
  EXPECT_EQ(store->read(id("app-secrets")).error(), CredentialError::no_entry());
  EXPECT_EQ(store->remove(id("app-secrets")).error(), CredentialError::no_entry());
  ASSERT_TRUE(store->write(id("app-secrets"), "first"));
  ASSERT_TRUE(store->write(id("app-secrets"), "sécond"));
  EXPECT_EQ(store->read(id("app-secrets")).value(), "sécond");
  EXPECT_EQ(secret_tool_lookup("app-secrets"), (std::pair<int, std::string>{0, "sécond"}));
  EXPECT_EQ(store->read(id("rclone-config-password")).error().kind(), CredentialError::Kind::NoEntry);
  ASSERT_TRUE(store->remove(id("app-secrets")));
  EXPECT_EQ(store->read(id("app-secrets")).error().kind(), CredentialError::Kind::NoEntry);
}

// The store accepts these bytes but refuses to return them as text. If this read as a missing
// item, AppSecrets would go on to the legacy item and could settle on an empty record although a
// secret is stored.
TEST_F(SecretService, SecretThatIsNotUtf8IsAReadErrorNotAMissingItem) {
  ASSERT_TRUE(store->write(id("app-secrets"), "\xff\xfe"));
  auto r = store->read(id("app-secrets"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Couldn't decode the stored secret: the secret is not valid UTF-8");
  auto load = AppSecrets(store).get_secret();
  ASSERT_FALSE(load.has_value());
  EXPECT_EQ(
      load.error().message(),
      "Failed to read app secrets from keyring: Couldn't decode the stored secret: the secret is not valid UTF-8");
}

// Each temporary AppSecrets has its own empty cache and stands for a new run, so the password can
// only travel between them through the keyring.
TEST_F(SecretService, PasswordSurvivesIntoTheNextRun) {
  ASSERT_TRUE(AppSecrets(store).set_secret("tolvaren-pw"));
  EXPECT_EQ(store->read(id("app-secrets")).value(), R"({"rclone_config_password":"tolvaren-pw"})");
  EXPECT_EQ(AppSecrets(store).get_secret().value(), "tolvaren-pw");
  ASSERT_TRUE(AppSecrets(store).delete_secret());
  EXPECT_EQ(store->read(id("app-secrets")).value(), "{}");
}

// The first load moves the password, the second is answered by the same instance, and the third
// comes from a new instance that finds the record. A single migration message across all three
// shows that the move is not repeated.
TEST_F(SecretService, LegacyPasswordMovesIntoTheRecordOnce) {
  ASSERT_TRUE(store->write(id("rclone-config-password"), "legacy-pw"));
  LogCapture logs;
  AppSecrets first_run(store);
  EXPECT_EQ(first_run.get_secret().value(), "legacy-pw");
  EXPECT_EQ(first_run.get_secret().value(), "legacy-pw");
  EXPECT_EQ(AppSecrets(store).get_secret().value(), "legacy-pw") << "a later run reads the record";
  EXPECT_EQ(logs.count("Migrated legacy keychain entries into consolidated app-secrets item"), 1u);
  EXPECT_EQ(store->read(id("app-secrets")).value(), R"({"rclone_config_password":"legacy-pw"})");
  EXPECT_EQ(store->read(id("rclone-config-password")).error().kind(), CredentialError::Kind::NoEntry);
  EXPECT_EQ(secret_tool_lookup("rclone-config-password").first, 1) << "gone for outside clients too";
}

// Loading fails with the same error on both attempts, so a corrupted record is not cached as
// empty. set_secret loads before it writes and therefore fails as well, leaving the stored text
// exactly as it was.
TEST_F(SecretService, CorruptedItemFailsEveryLoadAndIsNotOverwritten) {
  struct Case {
    const char* stored;
    const char* error;
  };
  const Case cases[] = {
      {R"({"rclone_config_password":"a","rclone_config_password":"b"})",
       "Corrupted consolidated keychain entry: duplicate field `rclone_config_password`"},
      {R"("just text")",
       "Corrupted consolidated keychain entry: invalid type: string \"just text\", expected "
       "struct Secrets"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    ASSERT_TRUE(store->write(id("app-secrets"), c.stored));
    AppSecrets secrets(store);
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto r = secrets.get_secret();
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), SecretsError::Kind::Corrupted);
      EXPECT_EQ(r.error().message(), c.error);
    }
    EXPECT_FALSE(secrets.set_secret("new").has_value());
    EXPECT_EQ(store->read(id("app-secrets")).value(), c.stored);
  }
  // For text that is not JSON at all, only the prefix is checked; the rest of the message is left
  // open.
  ASSERT_TRUE(store->write(id("app-secrets"), "{not json"));
  auto r = AppSecrets(store).get_secret();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("Corrupted consolidated keychain entry: ")) << r.error().message();
}

TEST_F(SecretService, ItemOfALockedKeyringIsAReadErrorNotAMissingItem) {
  ASSERT_TRUE(store->write(id("app-secrets"), R"({"rclone_config_password":"kept"})"));
  // The item can still be found while the keyring is locked, but its secret cannot be read. This
  // has to stay distinct from a missing item, which could lead a caller to store a new password
  // over the old one.
  KeyringEnvironment::session->lock_keyring();
  auto r = store->read(id("app-secrets"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), CredentialError::Kind::Platform);
  EXPECT_EQ(r.error().message(), "Platform secure storage failure: the item exists but its keyring is locked");
  EXPECT_EQ(store->read(id("rclone-config-password")).error().kind(), CredentialError::Kind::NoEntry)
      << "a missing item still reads as missing";
  auto load = AppSecrets(store).get_secret();
  ASSERT_FALSE(load.has_value());
  // A locked keyring does not count as an unavailable store, so callers that switch to other
  // storage on that flag do not do so here.
  EXPECT_FALSE(load.error().store_unavailable());
  // The session is shared with other tests, so the keyring is opened again. The following load
  // shows that the failed reads left the record intact.
  KeyringEnvironment::session->unlock_keyring();
  EXPECT_EQ(AppSecrets(store).get_secret().value(), "kept");
}

}  // namespace
}  // namespace tolvaren::secrets
