// The configuration password in a real Secret Service (gnome-keyring on a
// private session bus), and with a bus on which no Secret Service runs.
// Built twice; TOLVAREN_WITH_KEYRING picks the session.
#include <sys/stat.h>

#include "config_security_fixture.h"
#include "sidecar/config_security_internal.h"
#include "test_support/private_bus.h"

namespace tolvaren::sidecar {
namespace {

#ifdef TOLVAREN_WITH_KEYRING
// Lets shared code such as SetUp ask with an ordinary if which build it is in. The tests
// themselves are chosen by the preprocessor, as each build expects a different outcome.
constexpr bool kWithKeyring = true;
#else
constexpr bool kWithKeyring = false;
#endif

// Both builds get a private session bus; the flag decides whether a keyring runs on it. The static
// pointer gives the tests access to that session.
class SessionEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    try {
      session = std::make_unique<testing::SecretServiceSession>(kWithKeyring);
    } catch (const std::exception& e) {
      FAIL() << e.what();
    }
  }
  void TearDown() override { session.reset(); }
  static inline std::unique_ptr<testing::SecretServiceSession> session;
};
// Registers the environment during static initialization, before the tests run. GoogleTest owns
// the object from then on.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new SessionEnvironment);

class ConfigPasswordStore : public FakeRcloneConfigTest {
 protected:
  // Encryption is switched off so that only the handling of the password is tested. The keyring is
  // shared between tests, so its item is removed first. The fallback file needs no such step,
  // because each test has its own temporary app folder.
  void SetUp() override {
    use_mode("no-support");
    if (kWithKeyring) {
      (void)store_->remove(secrets::open_entry(secrets::kService, secrets::kAppSecretsUser).value());
    }
  }

  // Acts out one launch of the application with a new secrets cache and password slot. Whatever a
  // second call finds must have come from the keyring or the app folder. An init error is passed
  // on as the result.
  Result<std::string, std::string> run() {
    SecurityRun r(store_);
    if (auto done = r.security.init(app_folder()); !done) return fail(done.error());
    return r.security.password();
  }

  // What an outside Secret Service client finds in the app secrets item.
  std::string secret_tool_lookup() {
    const auto out = SessionEnvironment::session->bus().folder() / "lookup.out";
    // Without this, the text of an earlier lookup could be read again if the tool wrote nothing.
    std::filesystem::remove(out);
    testing::ChildProcess tool({"secret-tool", "lookup", "service", "com.tolvaren.app", "username", "app-secrets"},
                               SessionEnvironment::session->client_env(), std::nullopt, out.string());
    tool.wait();
    return testing::read_file(out);
  }

  std::shared_ptr<secrets::CredentialStore> store_ = secrets::make_platform_credential_store();
};

#ifdef TOLVAREN_WITH_KEYRING

TEST_F(ConfigPasswordStore, PasswordIsKeptInTheKeyringAcrossRuns) {
  auto first = run();
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->starts_with("tolvaren-"));
  // The prefix takes 9 of the 82 characters, so 73 follow it. Checking the length catches a
  // shortened or empty generated part.
  EXPECT_EQ(first->size(), 82u);
  EXPECT_EQ(secret_tool_lookup(), R"({"rclone_config_password":")" + *first + "\"}");
  EXPECT_EQ(run().value(), *first);
  // Even the folder of the fallback file is absent, so with a working keyring the password is not
  // also written to disk.
  EXPECT_FALSE(std::filesystem::exists(fallback_file().parent_path()));
}

// A locked keyring may hold a password that an existing configuration depends on. Init therefore
// fails; it neither generates a new password nor falls back to the file. After unlocking, the
// stored item and the next run both still give the first password.
TEST_F(ConfigPasswordStore, LockedKeyringFailsRatherThanReplacingThePassword) {
  const std::string kept = run().value();
  SessionEnvironment::session->lock_keyring();
  auto locked = run();
  ASSERT_FALSE(locked);
  EXPECT_TRUE(
      locked.error().starts_with("Cannot obtain the rclone config password: Failed to read app secrets from "
                                 "keyring: Platform secure storage failure: "))
      << locked.error();
  EXPECT_FALSE(std::filesystem::exists(fallback_file().parent_path()));
  SessionEnvironment::session->unlock_keyring();
  EXPECT_EQ(secret_tool_lookup(), R"({"rclone_config_password":")" + kept + "\"}");
  EXPECT_EQ(run().value(), kept);
}

TEST_F(ConfigPasswordStore, InstanceOverThePlatformStoreInitialisesAndAppliesThePassword) {
  SecurityRun r(secrets::make_platform_credential_store());
  // Before init there is no password to return, and asking for one is an error, not an empty
  // string.
  EXPECT_EQ(r.security.password().error(), "rclone security is not initialized");
  ASSERT_TRUE(r.security.init(app_folder()));
  const std::string password = r.security.password().value();
  EXPECT_EQ(secret_tool_lookup(), R"({"rclone_config_password":")" + password + "\"}");
  platform::ProcessCommand command{.program = rclone_command_path()};
  ASSERT_TRUE(r.security.apply(command));
  // Compares the whole list, so apply adds this one variable and nothing else. The password
  // reaches rclone through the environment and is not placed among its arguments by this check's
  // only expected change.
  EXPECT_EQ(command.env, (std::vector<std::pair<std::string, std::string>>{{"RCLONE_CONFIG_PASS", password}}));
  EXPECT_EQ(r.security.check_encryption(config_file()), false) << "the fake finds no encrypted configuration there";
}

#else

// Here the store is unavailable, not locked, so a password is generated and kept in a file. Later
// runs must get the same one, since a new password would not open a configuration encrypted with
// the old.
TEST_F(ConfigPasswordStore, WithoutASecretServiceTheFallbackFileHoldsThePassword) {
  auto first = run();
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->starts_with("tolvaren-"));
  struct stat st {};
  ASSERT_EQ(::stat(fallback_file().c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions. Only the owner may read or write
  // the file, and its folder is likewise closed to everyone else.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(fallback_file().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // The file's text goes through the same parser before it is compared, so the test does not
  // depend on its exact layout.
  EXPECT_EQ(detail::fallback_file_password(testing::read_file(fallback_file())), *first);
  EXPECT_TRUE(logs_.contains("Failed to read rclone config password from keyring: "));
  EXPECT_EQ(run().value(), *first) << "the next launch reads the same password back";
}

#endif

}  // namespace
}  // namespace tolvaren::sidecar
