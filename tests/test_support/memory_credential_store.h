#pragma once
// An in-memory credential store whose calls can be made to fail, for tests of
// code that keeps secrets (the real Secret Service is in the `keyring` tests).
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "secrets/credential_store.h"

namespace tolvaren::testing {

class MemoryCredentialStore final : public secrets::CredentialStore {
 public:
  using CredentialError = secrets::CredentialError;
  using CredentialId = secrets::CredentialId;

  secrets::CredentialResult<std::string> read(const CredentialId& id) override {
    std::lock_guard lock(mutex);
    ++reads;
    if (read_error) return fail(*read_error);
    auto it = items.find(key(id));
    if (it == items.end()) return fail(CredentialError::no_entry());
    return it->second;
  }
  secrets::CredentialResult<void> write(const CredentialId& id, std::string_view secret) override {
    std::lock_guard lock(mutex);
    ++writes;
    if (write_error) return fail(*write_error);
    items[key(id)] = std::string(secret);
    return {};
  }
  secrets::CredentialResult<void> remove(const CredentialId& id) override {
    std::lock_guard lock(mutex);
    if (remove_error) return fail(*remove_error);
    if (items.erase(key(id)) == 0) return fail(CredentialError::no_entry());
    return {};
  }

  // Items are keyed "service/user".
  static std::string key(const CredentialId& id) { return id.service + "/" + id.user; }

  // Tests set these directly; the mutex only orders concurrent store calls.
  std::mutex mutex;
  std::map<std::string, std::string> items;
  int reads = 0;
  int writes = 0;
  std::optional<CredentialError> read_error, write_error, remove_error;
};

}  // namespace tolvaren::testing
