// Without a Secret Service every call fails as "store unavailable" (shown as
// the store's platform error), never with "no such item". Built twice: once with a session bus on which no
// Secret Service runs or can be activated, once with no session bus at all.
#include <gtest/gtest.h>

#include <cstdlib>

#include "secrets/app_secrets.h"
#include "test_support/private_bus.h"
#include "test_support/temp_dir.h"

namespace tolvaren::secrets {
namespace {

using tolvaren::testing::SecretServiceSession;
using tolvaren::testing::TempDir;

class NoSecretServiceEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
#ifdef TOLVAREN_NO_SESSION_BUS
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (folder.path() / "no-bus").string()).c_str(), 1);
#else
    try {
      session = std::make_unique<SecretServiceSession>(false);
    } catch (const std::exception& e) {
      FAIL() << e.what();
    }
#endif
  }
  void TearDown() override { session.reset(); }
  TempDir folder;
  std::unique_ptr<SecretServiceSession> session;
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new NoSecretServiceEnvironment);

TEST(NoSecretService, StoreCallsFailAsStoreUnavailable) {
  auto store = make_platform_credential_store();
  const CredentialId id = open_entry(kService, kAppSecretsUser).value();
  auto read = store->read(id);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind(), CredentialError::Kind::Unavailable) << read.error().message();
  EXPECT_TRUE(read.error().message().starts_with("Platform secure storage failure: ")) << read.error().message();
  EXPECT_EQ(store->write(id, "x").error().kind(), CredentialError::Kind::Unavailable);
  EXPECT_EQ(store->remove(id).error().kind(), CredentialError::Kind::Unavailable);
  EXPECT_EQ(read_keyring_entry(*store, kService, kLegacyPasswordUser), std::nullopt);
}

TEST(NoSecretService, AppSecretsReportTheReadFailureAndCacheNothing) {
  AppSecrets secrets(make_platform_credential_store());
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto r = secrets.get_secret();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), SecretsError::Kind::Read);
    EXPECT_TRUE(r.error().store_unavailable());
    EXPECT_TRUE(
        r.error().message().starts_with("Failed to read app secrets from keyring: Platform secure storage failure: "))
        << r.error().message();
  }
  auto set = secrets.set_secret("pw");
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().kind(), SecretsError::Kind::Read);
}

}  // namespace
}  // namespace tolvaren::secrets
