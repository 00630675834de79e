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

// True when no session bus can be reached at all.
bool no_session_bus() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus) g_object_unref(bus);
  if (!error) return false;
  g_error_free(error);
  return true;
}

// A store that is not there at all, as opposed to one that failed: nobody
// owns the Secret Service's name and none can be activated, or there is no
// session bus to ask (a failed connection is a GIO error, but so is a time-out
// of a store that is there, hence the second look at the bus).
bool store_missing(const GError* error) {
  if (error->domain == G_DBUS_ERROR) {
    return error->code == G_DBUS_ERROR_SERVICE_UNKNOWN || error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER;
  }
  if (error->domain == G_IO_ERROR && error->code != G_IO_ERROR_TIMED_OUT && error->code != G_IO_ERROR_CANCELLED) {
    return no_session_bus();
  }
  return false;
}

// Takes ownership of a GError and turns it into the store's error.
CredentialError platform_error(GError* error) {
  const std::string detail = error && error->message ? error->message : "unknown error";
  const bool missing = error && store_missing(error);
  if (error) g_error_free(error);
  return missing ? CredentialError::unavailable(detail) : CredentialError::platform(detail);
}

// Whether an item with these names exists, locked ones included. A lookup
// finds no item in a locked keyring that it cannot unlock (no prompt can be
// shown, or the user dismissed it), which must not pass for "no such item".
// Asks the service's SearchItems directly: it lists locked items apart and
// needs no item objects.
CredentialResult<bool> item_exists(const CredentialId& id) {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  if (!service) return fail(platform_error(error));
  GVariantBuilder attributes;
  g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_add(&attributes, "{ss}", "service", id.service.c_str());
  g_variant_builder_add(&attributes, "{ss}", "username", id.user.c_str());
  GVariant* reply = g_dbus_proxy_call_sync(G_DBUS_PROXY(service), "SearchItems", g_variant_new("(a{ss})", &attributes),
                                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  g_object_unref(service);
  if (!reply) return fail(platform_error(error));
  GVariant* unlocked = nullptr;
  GVariant* locked = nullptr;
  g_variant_get(reply, "(@ao@ao)", &unlocked, &locked);
  const bool found = g_variant_n_children(unlocked) > 0 || g_variant_n_children(locked) > 0;
  g_variant_unref(unlocked);
  g_variant_unref(locked);
  g_variant_unref(reply);
  return found;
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
    if (!value) {
      auto exists = item_exists(id);
      if (!exists) return fail(exists.error());
      if (*exists) return fail(CredentialError::platform("the item exists but its keyring is locked"));
      return fail(CredentialError::no_entry());
    }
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
