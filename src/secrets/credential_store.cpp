/*
 * Gives credential errors their text and checks a service and user name before they become the
 * address of an item.
 */
#include "secrets/credential_store.h"

namespace tolvaren::secrets {

std::string CredentialError::message() const {
  switch (kind_) {
    case Kind::NoEntry:
      return "No matching entry found in secure storage";
    case Kind::Invalid:
      return "Invalid credential name: " + detail_;
    case Kind::BadEncoding:
      return "Couldn't decode the stored secret: " + detail_;
    case Kind::Platform:
    case Kind::Unavailable:
      break;
  }
  return "Platform secure storage failure: " + detail_;
}

CredentialResult<CredentialId> open_entry(std::string_view service, std::string_view user) {
  for (auto [what, name] : {std::pair{"service", service}, std::pair{"user", user}}) {
    if (name.empty()) return fail(CredentialError::invalid(std::string("empty ") + what));
    // The libsecret store passes these names on as C strings, so text after a NUL would be cut off
    // and two different names could address one item.
    if (name.find('\0') != std::string_view::npos) {
      return fail(CredentialError::invalid(std::string(what) + " holds a NUL character"));
    }
  }
  return CredentialId{std::string(service), std::string(user)};
}

}  // namespace tolvaren::secrets
