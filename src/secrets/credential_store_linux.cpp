// The Secret Service through libsecret. Items carry the attributes `service`
// and `username`; lookups ignore the schema name, so items written by other
// clients with the same two attributes are found too.
#include <libsecret/secret.h>

#include "secrets/credential_store.h"

namespace tolvaren::secrets {
namespace {

const SecretSchema* item_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "com.tolvaren.app.Secret";
    s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"username", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

// Takes ownership of a GError and turns it into the store's error.
CredentialError platform_error(GError* error) {
  CredentialError out = CredentialError::platform(error && error->message ? error->message : "unknown error");
  if (error) g_error_free(error);
  return out;
}

class SecretServiceStore final : public CredentialStore {
 public:
  CredentialResult<std::string> read(const CredentialId& id) override {
    GError* error = nullptr;
    SecretValue* value = secret_password_lookup_binary_sync(item_schema(), nullptr, &error, "service",
                                                            id.service.c_str(), "username", id.user.c_str(), nullptr);
    if (error) {
      if (value) secret_value_unref(value);
      return fail(platform_error(error));
    }
    if (!value) return fail(CredentialError::no_entry());
    gsize length = 0;
    const gchar* data = secret_value_get(value, &length);
    std::string text(data ? data : "", data ? length : 0);
    secret_value_unref(value);
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
      return fail(CredentialError::bad_encoding("the secret is not valid UTF-8"));
    }
    return text;
  }

  CredentialResult<void> write(const CredentialId& id, std::string_view secret) override {
    const std::string label = "Tolvaren secret " + id.user + " for " + id.service;
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    GError* error = nullptr;
    const gboolean stored =
        secret_password_store_binary_sync(item_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr,
                                          &error, "service", id.service.c_str(), "username", id.user.c_str(), nullptr);
    secret_value_unref(value);
    if (error || !stored) return fail(platform_error(error));
    return {};
  }

  CredentialResult<void> remove(const CredentialId& id) override {
    GError* error = nullptr;
    const gboolean removed = secret_password_clear_sync(item_schema(), nullptr, &error, "service", id.service.c_str(),
                                                        "username", id.user.c_str(), nullptr);
    if (error) return fail(platform_error(error));
    if (!removed) return fail(CredentialError::no_entry());
    return {};
  }
};

}  // namespace

std::shared_ptr<CredentialStore> make_platform_credential_store() { return std::make_shared<SecretServiceStore>(); }

}  // namespace tolvaren::secrets
