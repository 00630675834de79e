#pragma once
// The application's secrets: one small JSON record, `Secrets`, kept in one
// item of the credential store (service "com.tolvaren.app", user
// "app-secrets"), never in the databases or files. It holds the password with
// which rclone's configuration is encrypted.
//
// `AppSecrets` reads the item once per run into a cache, writes the whole
// record back on every change and serialises all access under one lock, the
// secrets lock, which it holds across the credential-store calls. On the first
// load it also moves a password stored by earlier versions in an item of its
// own (user "rclone-config-password") into the record.
//
// Thread-safe. Every call blocks while the credential store works. The lock is
// not re-entrant: `get_secret`, `set_secret` and `delete_secret` take it
// themselves and must not be called while holding a `Lock`.
//
// One per application, over the platform's credential store; the
// application context owns it and hands it to what needs it.
//
// Typical use:
//   auto password = secrets.get_secret();   // none when unset
//   if (!password) log(password.error().message());
//   secrets.set_secret(new_password);
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "secrets/credential_store.h"

namespace tolvaren::secrets {

inline constexpr std::string_view kService = "com.tolvaren.app";
inline constexpr std::string_view kAppSecretsUser = "app-secrets";
inline constexpr std::string_view kLegacyPasswordUser = "rclone-config-password";

// The record. JSON form: compact, absent fields left out (an empty record is
// "{}"); when read, unknown keys are ignored and a repeated key is an error.
struct Secrets {
  std::optional<std::string> rclone_config_password;

  bool operator==(const Secrets&) const = default;
};

// Fails with the JSON writer's message when a field is not valid UTF-8.
Result<std::string, std::string> secrets_to_json(const Secrets& record);
// Fails with the reader's message, e.g. "duplicate field `rclone_config_password`"
// or "invalid type: ..., expected struct Secrets".
Result<Secrets, std::string> secrets_from_json(std::string_view text);

class SecretsError {
 public:
  enum class Kind { EntryInit, Read, Corrupted, Serialize, Store };

  SecretsError(Kind kind, std::string detail, bool store_unavailable = false)
      : kind_(kind), detail_(std::move(detail)), store_unavailable_(store_unavailable) {}

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  // True when the credential store was not there at all (CredentialError
  // Unavailable), so it cannot hold an item; false when it is there but
  // failed, e.g. a locked keyring, whose items may still exist.
  bool store_unavailable() const { return store_unavailable_; }
  // "Failed to initialize keyring entry: {}", "Failed to read app secrets from
  // keyring: {}", "Corrupted consolidated keychain entry: {}", "Failed to
  // serialize app secrets: {}", "Failed to store app secrets in keyring: {}".
  std::string message() const;

  bool operator==(const SecretsError&) const = default;

 private:
  Kind kind_;
  std::string detail_;
  bool store_unavailable_;
};

template <class T>
using SecretsResult = Result<T, SecretsError>;

// The item's secret text when it exists, can be read and is not blank (the
// text is returned untrimmed); none in every other case, failures included.
// Logs nothing.
std::optional<std::string> read_keyring_entry(CredentialStore& store, std::string_view service, std::string_view user);

class AppSecrets {
 public:
  // Proof that the caller holds the secrets lock of this object.
  using Lock = std::unique_lock<std::mutex>;

  explicit AppSecrets(std::shared_ptr<CredentialStore> store);
  AppSecrets(const AppSecrets&) = delete;
  AppSecrets& operator=(const AppSecrets&) = delete;

  // Takes the secrets lock; hold it only around `load_secrets`/`save_secrets`.
  [[nodiscard]] Lock lock();

  // With the lock held: the cached record, loaded from the store on the first
  // successful call (and migrated from the legacy item when the consolidated
  // one does not exist yet). The caller may change it in place while it holds
  // the lock. A failed load caches nothing, so the next call tries again; a
  // corrupted item fails every load and is never overwritten.
  SecretsResult<Secrets*> load_secrets(const Lock& held);
  // With the lock held: writes the whole record to the consolidated item.
  SecretsResult<void> save_secrets(const Lock& held, const Secrets& record);

  // The stored password; none when unset.
  SecretsResult<std::optional<std::string>> get_secret();
  // Sets the password and saves the record. The cache keeps the new value
  // even when saving fails, so later reads in this run see it.
  SecretsResult<void> set_secret(std::string value);
  // Clears the password and saves; succeeds without writing when it was unset.
  SecretsResult<void> delete_secret();

 private:
  SecretsResult<Secrets*> migrate_legacy(const Lock& held);

  std::shared_ptr<CredentialStore> store_;
  std::mutex mutex_;              // the secrets lock
  std::optional<Secrets> cache_;  // guarded by mutex_
};

}  // namespace tolvaren::secrets
