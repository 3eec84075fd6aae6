#include "util/keyring.hpp"

namespace veltrane::util {

namespace {
Result<secrets::SecretEntry> entry_for(const std::string& id) {
  return secrets::SecretEntry::make(std::string(secrets::kAppService), id);
}
}  // namespace

Result<void> set_keyring_password(secrets::SecretsStore& store, const std::string& id, const std::string& password) {
  auto entry = entry_for(id);
  if (!entry || !store.set(*entry, password)) return Error::generic("Could not set password");
  return ok();
}

Result<std::string> load_keyring_password(secrets::SecretsStore& store, const std::string& id) {
  auto entry = entry_for(id);
  if (!entry) return Error::generic("Could not load password");
  auto secret = store.get(*entry);
  if (!secret) return Error::generic("Could not load password");
  // The page asks for secrets that were never saved (an assistant key, say).
  if (!*secret) return Error::generic("Could not load password").expected();
  return std::move(**secret);
}

Result<void> delete_keyring_password(secrets::SecretsStore& store, const std::string& id) {
  auto entry = entry_for(id);
  if (!entry) return Error::generic("Could not delete password");
  auto removed = store.remove(*entry);
  if (!removed || !*removed) return Error::generic("Could not delete password");
  return ok();
}

}  // namespace veltrane::util
