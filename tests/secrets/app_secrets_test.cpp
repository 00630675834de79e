// The secrets record and its cache over an in-memory credential store whose
// calls can be made to fail; the same paths against a real Secret Service are
// in secret_service_test.cpp.
#include "secrets/app_secrets.h"

#include <gtest/gtest.h>

#include "test_support/log_capture.h"
#include "test_support/memory_credential_store.h"

namespace tolvaren::secrets {
namespace {

using tolvaren::testing::LogCapture;

using MemoryStore = tolvaren::testing::MemoryCredentialStore;

// Keys of the in-memory store have the form service/user. The first names the JSON record in use
// now, the second the older item that held the bare password.
const std::string kConsolidated = "com.tolvaren.app/app-secrets";
const std::string kLegacy = "com.tolvaren.app/rclone-config-password";

// The test and the cache under test share one store, so a test can change items or inject errors
// between two calls. The store must be declared before secrets, which is constructed from it.
class AppSecretsCache : public ::testing::Test {
 protected:
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  AppSecrets secrets{store};
  LogCapture logs;
};

// A missing field and an explicit null both read as no password, and unknown fields are ignored. A
// repeated field or a wrong type is an error, so a damaged record is not mistaken for an empty
// one.
TEST(SecretsRecord, JsonFormsReadAndWritten) {
  struct Case {
    const char* text;
    std::optional<std::string> password;  // none: a parse error is expected
    // Null means the text must parse, and the password is then compared even when it is empty.
    // Otherwise parsing must fail with exactly this message.
    const char* error;
  };
  const Case cases[] = {
      {"{}", std::nullopt, nullptr},
      {R"({"rclone_config_password":"p w"})", "p w", nullptr},
      {R"({"rclone_config_password":null,"other":1})", std::nullopt, nullptr},
      {R"({"rclone_config_password":"a","rclone_config_password":"b"})", std::nullopt,
       "duplicate field `rclone_config_password`"},
      {"[]", std::nullopt, "invalid type: sequence, expected struct Secrets"},
      {R"({"rclone_config_password":5})", std::nullopt, "invalid type: integer `5`, expected a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto record = secrets_from_json(c.text);
    if (c.error) {
      ASSERT_FALSE(record.has_value());
      EXPECT_EQ(record.error(), c.error);
    } else {
      ASSERT_TRUE(record.has_value()) << record.error();
      EXPECT_EQ(record->rclone_config_password, c.password);
    }
  }
  EXPECT_FALSE(secrets_from_json("not json").has_value());
  // An absent password is left out instead of being written as null.
  EXPECT_EQ(secrets_to_json({}).value(), "{}");
  EXPECT_EQ(secrets_to_json({"a\"b"}).value(), R"({"rclone_config_password":"a\"b"})");
  // The byte 0xff is not valid UTF-8, so it cannot go into a JSON string and serializing reports
  // an error.
  EXPECT_FALSE(secrets_to_json({"\xff"}).has_value());
}

TEST(SecretsErrorText, EachKindHasItsPrefix) {
  using K = SecretsError::Kind;
  EXPECT_EQ(SecretsError(K::EntryInit, "x").message(), "Failed to initialize keyring entry: x");
  EXPECT_EQ(SecretsError(K::Read, "x").message(), "Failed to read app secrets from keyring: x");
  EXPECT_EQ(SecretsError(K::Corrupted, "x").message(), "Corrupted consolidated keychain entry: x");
  EXPECT_EQ(SecretsError(K::Serialize, "x").message(), "Failed to serialize app secrets: x");
  EXPECT_EQ(SecretsError(K::Store, "x").message(), "Failed to store app secrets in keyring: x");
}

// The absence of a password is cached like a value. The first call reads two items, and the later
// get and delete leave the count at 2. Deleting what is not there writes nothing either, so the
// store stays empty.
TEST_F(AppSecretsCache, NothingStoredGivesAnEmptyRecordAndLaterCallsUseTheCache) {
  EXPECT_EQ(secrets.get_secret().value(), std::nullopt);
  EXPECT_EQ(store->reads, 2) << "the consolidated item, then the legacy one";
  EXPECT_EQ(secrets.get_secret().value(), std::nullopt);
  EXPECT_TRUE(secrets.delete_secret());
  EXPECT_EQ(store->reads, 2);
  EXPECT_EQ(store->writes, 0);
  EXPECT_TRUE(store->items.empty());
}

// A legacy item holding only whitespace counts as no password. It is neither copied into the
// record nor removed.
TEST_F(AppSecretsCache, BlankLegacyItemIsNotMigrated) {
  store->items[kLegacy] = " \n\t";
  EXPECT_EQ(secrets.get_secret().value(), std::nullopt);
  EXPECT_EQ(store->writes, 0);
  EXPECT_EQ(store->items.at(kLegacy), " \n\t");
}

TEST_F(AppSecretsCache, FailedReadIsReportedAndRetried) {
  store->read_error = CredentialError::platform("bus gone");
  auto first = secrets.get_secret();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().message(),
            "Failed to read app secrets from keyring: Platform secure storage failure: bus gone");
  // With the error gone, the same instance must ask the store again. Had the failure been cached
  // as an empty record, the password added here would not be seen.
  store->read_error.reset();
  store->items[kConsolidated] = R"({"rclone_config_password":"pw"})";
  EXPECT_EQ(secrets.get_secret().value(), "pw");
}

// Migration saves the new record before it deletes the legacy item, so a failed save leaves the
// only copy in place. Nothing is cached, which makes the second call run the whole migration again
// and, this time, remove the old item.
TEST_F(AppSecretsCache, MigrationThatCannotSaveKeepsTheLegacyItemAndCachesNothing) {
  store->items[kLegacy] = "old";
  store->write_error = CredentialError::platform("locked");
  auto r = secrets.get_secret();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Failed to store app secrets in keyring: Platform secure storage failure: locked");
  EXPECT_EQ(store->items.at(kLegacy), "old");
  store->write_error.reset();
  EXPECT_EQ(secrets.get_secret().value(), "old");
  EXPECT_FALSE(store->items.count(kLegacy));
}

// By the time the delete fails the record is already saved, so the caller still gets the password.
// The failure appears only in the log, next to the usual migration message.
TEST_F(AppSecretsCache, FailedLegacyDeleteIsOnlyLogged) {
  store->items[kLegacy] = "old";
  store->remove_error = CredentialError::platform("denied");
  EXPECT_EQ(secrets.get_secret().value(), "old");
  EXPECT_EQ(logs.count("Failed to delete legacy keychain entry com.tolvaren.app/rclone-config-password: "
                       "Platform secure storage failure: denied"),
            1u);
  EXPECT_EQ(logs.count("Migrated legacy keychain entries into consolidated app-secrets item"), 1u);
  EXPECT_EQ(store->items.at(kConsolidated), R"({"rclone_config_password":"old"})");
}

// The new value enters the cache before the write is tried and stays there when the write fails.
// The caller gets a Store error, but this instance goes on answering "fresh".
TEST_F(AppSecretsCache, SetKeepsTheNewValueInTheCacheWhenTheStoreRejectsIt) {
  store->write_error = CredentialError::platform("read-only");
  auto set = secrets.set_secret("fresh");
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().kind(), SecretsError::Kind::Store);
  // Counted after set_secret, which may read the store itself, so the comparison below covers
  // get_secret alone.
  const int reads = store->reads;
  EXPECT_EQ(secrets.get_secret().value(), "fresh");
  EXPECT_EQ(store->reads, reads);
}

TEST_F(AppSecretsCache, DeleteClearsAndSaves) {
  ASSERT_TRUE(secrets.set_secret("pw"));
  ASSERT_TRUE(secrets.delete_secret());
  // Deleting the password rewrites the record without the field; the item itself stays in the
  // store.
  EXPECT_EQ(store->items.at(kConsolidated), "{}");
  EXPECT_EQ(secrets.get_secret().value(), std::nullopt);
}

TEST_F(AppSecretsCache, CallerCanChangeTheRecordInPlaceUnderTheLock) {
  {
    // The same lock object is passed to the load and the save, so the edit between them belongs to
    // one locked section. The block releases it before get_secret is called.
    auto held = secrets.lock();
    auto record = secrets.load_secrets(held);
    ASSERT_TRUE(record.has_value());
    (*record)->rclone_config_password = "edited";
    // The loaded record is the cached one, changed in place. Saving writes it to the store, which
    // is why the cache and the stored item agree below.
    ASSERT_TRUE(secrets.save_secrets(held, **record));
  }
  EXPECT_EQ(secrets.get_secret().value(), "edited");
  EXPECT_EQ(store->items.at(kConsolidated), R"({"rclone_config_password":"edited"})");
}

// Blank, missing, unaddressable and unreadable items all come back as no value, so a caller cannot
// tell them apart. Blankness is only a test: " padded " is returned with its spaces.
TEST(ReadKeyringEntry, OnlyANonBlankReadableSecretCounts) {
  MemoryStore store;
  store.items["s/blank"] = "  ";
  store.items["s/value"] = " padded ";
  EXPECT_EQ(read_keyring_entry(store, "s", "value"), " padded ");
  EXPECT_EQ(read_keyring_entry(store, "s", "blank"), std::nullopt);
  EXPECT_EQ(read_keyring_entry(store, "s", "missing"), std::nullopt);
  EXPECT_EQ(read_keyring_entry(store, "", "value"), std::nullopt);
  store.read_error = CredentialError::platform("x");
  EXPECT_EQ(read_keyring_entry(store, "s", "value"), std::nullopt);
}

TEST(OpenEntry, RefusesNamesThatCannotAddressAnItem) {
  EXPECT_EQ(open_entry("", "u").error().message(), "Invalid credential name: empty service");
  // The explicit length of 3 keeps the NUL inside the view; built from the plain literal, the view
  // would end after "a".
  EXPECT_EQ(open_entry("s", std::string_view("a\0b", 3)).error().message(),
            "Invalid credential name: user holds a NUL character");
  EXPECT_TRUE(open_entry("s", "u").has_value());
}

}  // namespace
}  // namespace tolvaren::secrets
