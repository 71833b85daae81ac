/*
 * Reads and writes passwords through libsecret, with service and account as the attributes that
 * identify an item. Both calls are synchronous and block the calling thread until the service
 * answers, which can include a prompt to unlock. GLib errors pass through map_error, so callers
 * see the same error kinds as with the other keychains.
 */
#include "platform/keychain/secret_service_keychain.h"

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <memory>
#include <string>
#include "common/utf8.h"

namespace platform {

namespace {

// The attribute list ends at the entry with the null name. The names "service" and "account" must
// match those passed in lookup and store, since libsecret checks the arguments against this
// schema.
const SecretSchema* schema() {
  // Matched by attributes only, so items written by other tools under the
  // same (service, account) are found too.
  static const SecretSchema kSchema = {"org.velmora.Password",
                                       SECRET_SCHEMA_DONT_MATCH_NAME,
                                       {
                                           {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                           {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                           {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       },
                                       0,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr};
  return &kSchema;
}

// unique_ptr skips its deleter for null, so an ErrorPtr around a call that set no error is fine.
struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

// The access layer's texts: an unreachable, locked or refusing keychain is
// "no access"; everything else is a failure of the keychain itself.
common::Error map_error(const GError* error) {
  std::string message = error->message != nullptr ? error->message : "unknown error";
  // A GLib error code has meaning only within its domain, so SECRET_ERROR_IS_LOCKED is compared
  // only after the domain. D-Bus and I/O errors count as no access whatever their code.
  if (error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR ||
      (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED)) {
    return keychain_no_access(message);
  }
  return keychain_failure(message);
}

}  // namespace

common::Result<std::optional<std::string>> SecretServiceKeychain::lookup(std::string_view service,
                                                                         std::string_view account) {
  // libsecret takes null-terminated strings, which a string_view does not promise, hence the
  // copies.
  const std::string s(service), a(account);
  GError* raw = nullptr;
  // The binary call returns bytes with a length, so the encoding can be checked here. The
  // attributes are variable arguments in name and value pairs, and the final nullptr ends them.
  ValuePtr value(
      secret_password_lookup_binary_sync(schema(), nullptr, &raw, "service", s.c_str(), "account", a.c_str(), nullptr));
  ErrorPtr error(raw);
  if (error) return common::fail(map_error(error.get()));
  // No value and no error means that there is no such item; this test is only right after the
  // error check.
  if (!value) return std::optional<std::string>{};
  gsize length = 0;
  const gchar* data = secret_value_get(value.get(), &length);
  // The bytes belong to value and go away with it, so they are copied. The explicit length keeps
  // zero bytes inside the secret.
  std::string secret(data != nullptr ? data : "", data != nullptr ? length : 0);
  if (!common::is_valid_utf8(secret)) return common::fail(keychain_not_utf8());
  return std::optional<std::string>{std::move(secret)};
}

common::Result<void> SecretServiceKeychain::store(std::string_view service, std::string_view account,
                                                  std::string_view secret) {
  // The label is what a person sees in a keychain manager, such as "mail (anna)"; lookup does not
  // use it.
  const std::string s(service), a(account), label = std::string(service) + " (" + std::string(account) + ")";
  ValuePtr value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
  GError* raw = nullptr;
  // If an item with the same attributes is already in the default collection, libsecret updates it
  // instead of adding a second one.
  gboolean ok = secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(),
                                                  nullptr, &raw, "service", s.c_str(), "account", a.c_str(), nullptr);
  ErrorPtr error(raw);
  if (error) return common::fail(map_error(error.get()));
  // Covers a refusal that comes without a GError.
  if (!ok) return common::fail(keychain_failure("the item could not be stored"));
  return {};
}

}  // namespace platform
