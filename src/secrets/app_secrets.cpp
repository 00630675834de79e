/*
 * Keeps one record of secrets in the credential store, with a cached copy in memory. Getting,
 * setting and deleting each take the lock, go through `load_secrets` and work on the cached
 * record; the two that change it then write it back whole. The first load that finds no
 * consolidated item goes through `migrate_legacy`, which builds the record from the older item.
 * `load_secrets` and `save_secrets` take the lock as an argument, so a caller can hold it across
 * both.
 */
#include "secrets/app_secrets.h"

#include <cassert>

#include "common/json.h"
#include "telemetry/logger.h"

namespace tolvaren::secrets {
namespace {

constexpr std::string_view kTarget = "tolvaren_lib::secrets";
constexpr const char* kPasswordKey = "rclone_config_password";

// Empty text counts as blank too, since the search then finds nothing.
bool is_blank(std::string_view text) { return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos; }

}  // namespace

Result<std::string, std::string> secrets_to_json(const Secrets& record) {
  OrderedJson j = OrderedJson::object();
  if (record.rclone_config_password) j[kPasswordKey] = *record.rclone_config_password;
  // `dump` throws on text that is not valid UTF-8; the exception is turned into an error result
  // here.
  try {
    return j.dump();
  } catch (const nlohmann::json::exception& e) {
    return fail(std::string(e.what()));
  }
}

Result<Secrets, std::string> secrets_from_json(std::string_view text) {
  auto value = parse_json_strict(text);
  if (!value) return fail(value.error());
  auto reader = RecordReader::open(*value, "struct Secrets");
  if (!reader) return fail(reader.error());
  auto password = reader->optional<std::string>(kPasswordKey);
  if (!password) return fail(password.error());
  return Secrets{std::move(*password)};
}

std::string SecretsError::message() const {
  // Indexed by the kind's number, so the order must match the enumerators of `Kind`: `Corrupted`
  // is 2 and takes the third text. A new kind needs its prefix at the same position.
  static constexpr const char* kPrefixes[] = {
      "Failed to initialize keyring entry: ",     "Failed to read app secrets from keyring: ",
      "Corrupted consolidated keychain entry: ",  "Failed to serialize app secrets: ",
      "Failed to store app secrets in keyring: ",
  };
  return kPrefixes[static_cast<int>(kind_)] + detail_;
}

std::optional<std::string> read_keyring_entry(CredentialStore& store, std::string_view service, std::string_view user) {
  auto id = open_entry(service, user);
  if (!id) return std::nullopt;
  auto text = store.read(*id);
  if (!text || is_blank(*text)) return std::nullopt;
  return std::move(*text);
}

AppSecrets::AppSecrets(std::shared_ptr<CredentialStore> store) : store_(std::move(store)) {}

AppSecrets::Lock AppSecrets::lock() { return Lock(mutex_); }

SecretsResult<Secrets*> AppSecrets::load_secrets(const Lock& held) {
  // Also catches a lock taken from another `AppSecrets`. With `NDEBUG` defined the check is gone,
  // and holding the right lock is up to the caller.
  assert(held.owns_lock() && held.mutex() == &mutex_);
  // The pointer leads into the cache itself, so it may be used only while the lock is held.
  if (cache_) return &*cache_;
  auto id = open_entry(kService, kAppSecretsUser);
  if (!id) return fail(SecretsError(SecretsError::Kind::EntryInit, id.error().message()));
  auto text = store_->read(*id);
  if (text) {
    auto record = secrets_from_json(*text);
    if (!record) return fail(SecretsError(SecretsError::Kind::Corrupted, record.error()));
    cache_ = std::move(*record);
    return &*cache_;
  }
  // Only a store that says the item does not exist leads to migration. After another failure the
  // item may still be there, and migrating would overwrite it.
  if (text.error().kind() == CredentialError::Kind::NoEntry) return migrate_legacy(held);
  return fail(SecretsError(SecretsError::Kind::Read, text.error().message(),
                           text.error().kind() == CredentialError::Kind::Unavailable));
}

SecretsResult<Secrets*> AppSecrets::migrate_legacy(const Lock& held) {
  auto legacy = read_keyring_entry(*store_, kService, kLegacyPasswordUser);
  if (!legacy) {
    // Nothing is written for an empty record; the consolidated item appears with the first save.
    cache_ = Secrets{};
    return &*cache_;
  }
  Secrets record{std::move(*legacy)};
  // The new item is written before the old one is removed, so the password is in at least one of
  // them throughout. If the write fails, the cache stays empty and the next load tries again.
  if (auto saved = save_secrets(held, record); !saved) return fail(saved.error());
  if (auto id = open_entry(kService, kLegacyPasswordUser)) {
    auto removed = store_->remove(*id);
    // A leftover legacy item is only logged: later runs find the consolidated item and do not read
    // the old one.
    if (!removed && removed.error().kind() != CredentialError::Kind::NoEntry) {
      telemetry::warn(kTarget, "Failed to delete legacy keychain entry {}/{}: {}", kService, kLegacyPasswordUser,
                      removed.error().message());
    }
  }
  telemetry::info(kTarget, "Migrated legacy keychain entries into consolidated app-secrets item");
  cache_ = std::move(record);
  return &*cache_;
}

SecretsResult<void> AppSecrets::save_secrets(const Lock& held, const Secrets& record) {
  assert(held.owns_lock() && held.mutex() == &mutex_);
  (void)held;
  auto text = secrets_to_json(record);
  if (!text) return fail(SecretsError(SecretsError::Kind::Serialize, text.error()));
  auto id = open_entry(kService, kAppSecretsUser);
  if (!id) return fail(SecretsError(SecretsError::Kind::EntryInit, id.error().message()));
  if (auto written = store_->write(*id, *text); !written) {
    return fail(SecretsError(SecretsError::Kind::Store, written.error().message()));
  }
  return {};
}

SecretsResult<std::optional<std::string>> AppSecrets::get_secret() {
  Lock held = lock();
  auto record = load_secrets(held);
  if (!record) return fail(record.error());
  // The value is copied out before the lock is released, so the caller holds no reference into the
  // cache.
  return (*record)->rclone_config_password;
}

SecretsResult<void> AppSecrets::set_secret(std::string value) {
  Lock held = lock();
  // Loading first means that a corrupted or unreadable item stops the change before anything is
  // written over it.
  auto record = load_secrets(held);
  if (!record) return fail(record.error());
  (*record)->rclone_config_password = std::move(value);
  return save_secrets(held, **record);
}

SecretsResult<void> AppSecrets::delete_secret() {
  Lock held = lock();
  auto record = load_secrets(held);
  if (!record) return fail(record.error());
  if (!(*record)->rclone_config_password) return {};
  (*record)->rclone_config_password.reset();
  return save_secrets(held, **record);
}

}  // namespace tolvaren::secrets
