#pragma once
// The seam to the operating system's credential store: items addressed by a
// service and a user name, each holding one secret text. On Linux this is the
// Secret Service (gnome-keyring, KWallet, ...) reached through libsecret, with
// the service and user stored as the item's attributes `service` and
// `username`, so that any Secret Service client finds the same items.
//
// "No such item" is its own error kind, apart from every other failure, so
// that callers can tell a first run from a broken or missing store; so is a
// store that is not there at all (no session bus, no Secret Service on it),
// which can hold nothing, apart from one that is there but cannot answer (a
// locked keyring, a time-out).
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tolvaren::secrets {

class CredentialError {
 public:
  enum class Kind {
    NoEntry,      // the store answered that no item has these names
    Invalid,      // the names cannot address an item
    BadEncoding,  // the item exists but its secret is not UTF-8 text
    Platform,     // the store is there but failed or refused the call
    Unavailable,  // there is no store to ask: no session bus, or no Secret Service on it
  };

  static CredentialError no_entry() { return {Kind::NoEntry, {}}; }
  static CredentialError invalid(std::string detail) { return {Kind::Invalid, std::move(detail)}; }
  static CredentialError bad_encoding(std::string detail) { return {Kind::BadEncoding, std::move(detail)}; }
  static CredentialError platform(std::string detail) { return {Kind::Platform, std::move(detail)}; }
  static CredentialError unavailable(std::string detail) { return {Kind::Unavailable, std::move(detail)}; }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  // "No matching entry found in secure storage", "Invalid credential name: {}",
  // "Couldn't decode the stored secret: {}", "Platform secure storage failure: {}"
  // (for Platform and Unavailable alike).
  std::string message() const;

  bool operator==(const CredentialError&) const = default;

 private:
  CredentialError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

template <class T>
using CredentialResult = Result<T, CredentialError>;

// The names of one item. Build it with `open_entry`, which checks them.
struct CredentialId {
  std::string service;
  std::string user;
};

// Fails with Invalid when either name is empty or holds a NUL character.
// Touches no store.
CredentialResult<CredentialId> open_entry(std::string_view service, std::string_view user);

// Implementations are thread-safe; every call blocks until the store answers.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // The item's secret text; NoEntry when there is no such item, Platform when
  // it exists but cannot be read now (its keyring is locked).
  virtual CredentialResult<std::string> read(const CredentialId& id) = 0;
  // Creates the item or replaces its secret.
  virtual CredentialResult<void> write(const CredentialId& id, std::string_view secret) = 0;
  // Deletes the item; NoEntry when there was none.
  virtual CredentialResult<void> remove(const CredentialId& id) = 0;
};

// The store of this platform: the Secret Service of the session bus named by
// DBUS_SESSION_BUS_ADDRESS. Creating it connects to nothing; each call does.
std::shared_ptr<CredentialStore> make_platform_credential_store();

}  // namespace tolvaren::secrets
