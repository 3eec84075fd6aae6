// The keyring commands: secrets of the front end under service "veltrane"
// and any account it names (connection secrets "db:<id>" included). Each
// command has one fixed failure text; the store's own error is dropped.
#pragma once

#include <string>

#include "core/result.hpp"
#include "secrets/secrets_store.hpp"

namespace veltrane::util {

Result<void> set_keyring_password(secrets::SecretsStore& store, const std::string& id, const std::string& password);
Result<std::string> load_keyring_password(secrets::SecretsStore& store, const std::string& id);
Result<void> delete_keyring_password(secrets::SecretsStore& store, const std::string& id);

}  // namespace veltrane::util
