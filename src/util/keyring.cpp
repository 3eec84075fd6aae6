#include "util/keyring.hpp"

namespace veltrane::util {

namespace {

Result<secrets::SecretEntry> entry_for(const std::string& id) {
  return secrets::SecretEntry::make(std::string(secrets::kAppService), id);
}

// A NUL would reach another item or store a shorter secret: refused with
// its reason after the command's fixed text.
Result<void> refuse_nul(const std::string& text, const char* what, const char* fixed) {
  if (auto refused = secrets::refuse_nul(text, what); !refused) {
    return Error::generic(std::string(fixed) + ": " + refused.error().display());
  }
  return ok();
}

constexpr const char* kCouldNotSet = "Could not set password";
constexpr const char* kCouldNotLoad = "Could not load password";
constexpr const char* kCouldNotDelete = "Could not delete password";

}  // namespace

Result<void> set_keyring_password(secrets::SecretsStore& store, const std::string& id, const std::string& password) {
  VELTRANE_CHECK(refuse_nul(id, "the id", kCouldNotSet));
  VELTRANE_CHECK(refuse_nul(password, "the password", kCouldNotSet));
  auto entry = entry_for(id);
  if (!entry || !store.set(*entry, password)) return Error::generic(kCouldNotSet);
  return ok();
}

Result<std::string> load_keyring_password(secrets::SecretsStore& store, const std::string& id) {
  VELTRANE_CHECK(refuse_nul(id, "the id", kCouldNotLoad));
  auto entry = entry_for(id);
  if (!entry) return Error::generic(kCouldNotLoad);
  auto secret = store.get(*entry);
  if (!secret) return Error::generic(kCouldNotLoad);
  // The page asks for secrets that were never saved (an assistant key, say).
  if (!*secret) return Error::generic(kCouldNotLoad).expected();
  return std::move(**secret);
}

Result<void> delete_keyring_password(secrets::SecretsStore& store, const std::string& id) {
  VELTRANE_CHECK(refuse_nul(id, "the id", kCouldNotDelete));
  auto entry = entry_for(id);
  if (!entry) return Error::generic(kCouldNotDelete);
  auto removed = store.remove(*entry);
  if (!removed || !*removed) return Error::generic(kCouldNotDelete);
  return ok();
}

}  // namespace veltrane::util
