// The Secret Service backend of Keychain. Items carry the attributes "service" and "account"
// under a schema of their own, so that lookups never match another program's items.
#include <libsecret/secret.h>

#include <string>

#include "platform/keychain.h"

namespace platform {
namespace {

// Store, lookup and clear must all pass this schema, or they would not find each other's items.
// The attribute names here must match those in the calls below, and the nullptr entry ends the
// list. The object is static, so the returned pointer stays valid.
const SecretSchema* schema() {
  static const SecretSchema kSchema = {"com.korvi.chat.Password",
                                       SECRET_SCHEMA_NONE,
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

// Takes ownership of `error`.
KeychainError from_gerror(GError* error) {
  // `error` must not be null: it is dereferenced without a check, so callers test it first.
  KeychainError out;
  out.detail = error->message ? error->message : "unknown error";
  // Error codes have meaning only within their domain, so the code is compared only once the
  // domain is known to be SECRET_ERROR. A locked collection thus counts as no access, while other
  // libsecret errors become kPlatformFailure.
  const bool unreachable = error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR ||
                           (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED);
  out.kind =
      unreachable ? KeychainError::Kind::kNoStorageAccess : KeychainError::Kind::kPlatformFailure;
  // `detail` already holds its own copy of the message, so the error can be freed here.
  g_error_free(error);
  return out;
}

// libsecret takes NUL-terminated attributes; one with a NUL inside would silently name another
// item.
std::optional<KeychainError> check_attribute(const char* name, std::string_view value) {
  if (value.find('\0') == std::string_view::npos) return std::nullopt;
  // For "service", to_string() turns this into "Attribute service is invalid: contains a NUL
  // character".
  return KeychainError{KeychainError::Kind::kInvalid, name, "contains a NUL character"};
}

// Holds no state of its own; calls share only the constant schema. Each method checks its
// attributes, makes a blocking libsecret call, and looks at the GError before the result, because
// the result alone cannot tell a failure from a missing item.
class LibsecretKeychain final : public Keychain {
 public:
  std::expected<void, KeychainError> set_password(std::string_view service,
                                                  std::string_view account,
                                                  std::string_view secret) override {
    if (auto bad = check_attributes(service, account)) return std::unexpected(*bad);
    // The secret is handed over as a C string, which would end at the first NUL and store a
    // shortened secret.
    if (secret.find('\0') != std::string_view::npos ||
        !g_utf8_validate(secret.data(), secret.size(), nullptr)) {
      return std::unexpected(KeychainError{KeychainError::Kind::kBadEncoding, {}, {}});
    }
    // A string_view need not end in NUL, so c_str() needs these owned copies, which must outlive
    // the call.
    const std::string s(service), a(account), p(secret);
    // The label is only a readable name for the item, such as "mail: ann"; lookups go by the
    // attributes.
    const std::string label = s + ": " + a;
    GError* error = nullptr;
    // The first nullptr means no cancellable; the last one ends the variable argument list and
    // must stay.
    const gboolean ok = secret_password_store_sync(
        schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), p.c_str(), nullptr, &error, "service",
        s.c_str(), "account", a.c_str(), nullptr);
    if (error) return std::unexpected(from_gerror(error));
    // A failure without a GError is handled apart, since from_gerror needs a real error to read.
    if (!ok)
      return std::unexpected(
          KeychainError{KeychainError::Kind::kPlatformFailure, "the item was not stored", {}});
    return {};
  }

  std::expected<std::string, KeychainError> get_password(std::string_view service,
                                                         std::string_view account) override {
    if (auto bad = check_attributes(service, account)) return std::unexpected(*bad);
    const std::string s(service), a(account);
    GError* error = nullptr;
    gchar* found = secret_password_lookup_sync(schema(), nullptr, &error, "service", s.c_str(),
                                               "account", a.c_str(), nullptr);
    if (error) {
      if (found) secret_password_free(found);
      return std::unexpected(from_gerror(error));
    }
    // With no error set, a null result means that no item matched.
    if (!found) return std::unexpected(KeychainError{KeychainError::Kind::kNoEntry, {}, {}});
    // Copy first, then free with libsecret's own function. Doing both before the encoding check
    // means that neither return below leaks the buffer.
    std::string value(found);
    secret_password_free(found);
    if (!g_utf8_validate(value.data(), value.size(), nullptr)) {
      return std::unexpected(KeychainError{KeychainError::Kind::kBadEncoding, {}, {}});
    }
    return value;
  }

  std::expected<void, KeychainError> delete_password(std::string_view service,
                                                     std::string_view account) override {
    if (auto bad = check_attributes(service, account)) return std::unexpected(*bad);
    const std::string s(service), a(account);
    GError* error = nullptr;
    // FALSE comes back both on failure and when nothing matched, so `error` decides between the
    // two.
    const gboolean removed = secret_password_clear_sync(schema(), nullptr, &error, "service",
                                                        s.c_str(), "account", a.c_str(), nullptr);
    if (error) return std::unexpected(from_gerror(error));
    if (!removed) return std::unexpected(KeychainError{KeychainError::Kind::kNoEntry, {}, {}});
    return {};
  }

 private:
  // An empty optional means both attributes may be passed on. The methods call this before any
  // request, so a rejected attribute never reaches the store.
  static std::optional<KeychainError> check_attributes(std::string_view service,
                                                       std::string_view account) {
    if (auto bad = check_attribute("service", service)) return bad;
    if (!g_utf8_validate(service.data(), service.size(), nullptr) ||
        !g_utf8_validate(account.data(), account.size(), nullptr)) {
      return KeychainError{KeychainError::Kind::kBadEncoding, {}, {}};
    }
    return check_attribute("account", account);
  }
};

}  // namespace

std::unique_ptr<Keychain> make_libsecret_keychain() {
  // Creating the object contacts nothing; an absent Secret Service shows up only as an error from
  // a later call.
  return std::make_unique<LibsecretKeychain>();
}

}  // namespace platform
