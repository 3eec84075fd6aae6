// Secret Service through libsecret: one schema with the attributes "service"
// and "account"; the value is stored as text. libsecret's own error messages
// are dropped by the callers; none of them carries the secret.
#include <libsecret/secret.h>

#include "secrets/secrets_store.hpp"

namespace veltrane::secrets {

namespace {

// The static gives libsecret a pointer that stays valid for the whole run. With SECRET_SCHEMA_NONE
// the schema name is matched along with the attributes, so renaming it would leave items stored
// earlier unfound. The entry with a null name ends the attribute list.
const SecretSchema* schema() {
  static const SecretSchema s = {
      "io.veltrane.Secret",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
  };
  return &s;
}

// Takes ownership of the error: the text is copied into the message before the GError is freed, so
// callers must not touch it afterwards. A null error is accepted and gives "<what>: unknown
// error", which do_set relies on when storing fails without one.
Error from_gerror(GError* error, const char* what) {
  std::string message = std::string(what) + ": " + (error && error->message ? error->message : "unknown error");
  if (error) g_error_free(error);
  return Error::generic(std::move(message));
}

// With an explicit length the check covers the whole buffer and also rejects a NUL inside it. A
// length of 0 passes, so an empty secret counts as valid text.
bool valid_utf8(const char* data, gsize len) { return g_utf8_validate(data, static_cast<gssize>(len), nullptr); }

class SecretServiceStore final : public SecretsStore {
 public:
  Result<void> do_set(const SecretEntry& e, std::string_view secret) override {
    // A string_view need not end in a NUL, so the secret is copied to get a proper C string for
    // libsecret.
    const std::string value(secret);
    const std::string label = "Veltrane: " + e.account;
    GError* error = nullptr;
    // The attributes are passed as name and value pairs closed by a nullptr; without that end mark
    // the call would read past its arguments. The nullptr before &error means no cancellable.
    const gboolean stored = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(),
                                                   nullptr, &error, "service", e.service.c_str(), "account",
                                                   e.account.c_str(), nullptr);
    if (!stored || error) return from_gerror(error, "storing the secret failed");
    return veltrane::ok();
  }

  Result<std::optional<std::string>> get(const SecretEntry& e) override {
    GError* error = nullptr;
    // The binary look-up returns the value with its length, so the bytes can be checked as UTF-8
    // before they are handed on as text. The returned reference is ours and must be released on
    // every path.
    SecretValue* value = secret_password_lookup_binary_sync(schema(), nullptr, &error, "service", e.service.c_str(),
                                                           "account", e.account.c_str(), nullptr);
    if (error) {
      if (value) secret_value_unref(value);
      return from_gerror(error, "looking up the secret failed");
    }
    // Null without an error means that no item matched, which is a normal answer and not a
    // failure.
    if (!value) return std::optional<std::string>();
    gsize len = 0;
    const gchar* data = secret_value_get(value, &len);
    std::optional<std::string> out;
    // The data belongs to the SecretValue, so it has to be copied into out before the unref below.
    if (data && valid_utf8(data, len)) out.emplace(data, len);
    secret_value_unref(value);
    if (!out) return Error::generic("the stored secret is not UTF-8 text");
    return out;
  }

  Result<bool> remove(const SecretEntry& e) override {
    GError* error = nullptr;
    const gboolean removed = secret_password_clear_sync(schema(), nullptr, &error, "service", e.service.c_str(),
                                                        "account", e.account.c_str(), nullptr);
    // The error is tested first because clearing also returns FALSE when nothing matched; only
    // without an error does FALSE mean that there was no item.
    if (error) return from_gerror(error, "removing the secret failed");
    return removed == TRUE;
  }
};

}  // namespace

Result<void> refuse_nul(std::string_view text, std::string_view what) {
  // The search goes by the view's length, so it sees past a NUL: in "ab\0c" it finds the one at
  // index 2, where a C string would end as "ab".
  if (text.find('\0') != std::string_view::npos) {
    return Error::generic(std::string(what) + " contained an unexpected NUL byte");
  }
  return veltrane::ok();
}

Result<SecretEntry> SecretEntry::make(std::string service, std::string account) {
  if (service.empty()) return Error::generic("a secret's service must not be empty");
  if (account.empty()) return Error::generic("a secret's account must not be empty");
  VELTRANE_CHECK(refuse_nul(service, "a secret's service"));
  VELTRANE_CHECK(refuse_nul(account, "a secret's account"));
  return SecretEntry{std::move(service), std::move(account)};
}

std::shared_ptr<SecretsStore> secret_service_store() {
  // Every caller shares this one store; the language makes its first construction safe between
  // threads.
  static const auto store = std::make_shared<SecretServiceStore>();
  return store;
}

// Not virtual, so the NUL check runs ahead of whichever do_set the store supplies.
Result<void> SecretsStore::set(const SecretEntry& e, std::string_view secret) {
  VELTRANE_CHECK(refuse_nul(secret, "the secret"));
  return do_set(e, secret);
}

Result<void> MemorySecretsStore::do_set(const SecretEntry& e, std::string_view secret) {
  std::lock_guard lock(mutex_);
  items_[{e.service, e.account}] = std::string(secret);
  return ok();
}

Result<std::optional<std::string>> MemorySecretsStore::get(const SecretEntry& e) {
  std::lock_guard lock(mutex_);
  const auto it = items_.find({e.service, e.account});
  if (it == items_.end()) return std::optional<std::string>();
  // Returns a copy made under the lock, so the caller holds nothing that a later set or remove
  // could change.
  return std::optional<std::string>(it->second);
}

Result<bool> MemorySecretsStore::remove(const SecretEntry& e) {
  std::lock_guard lock(mutex_);
  return items_.erase({e.service, e.account}) > 0;
}

}  // namespace veltrane::secrets
