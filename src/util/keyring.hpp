// The keyring commands: secrets of the front end under service "veltrane"
// and any account it names (connection secrets "db:<id>" included). Each
// command has one fixed failure text; the store's own error is dropped. An
// id or password holding a NUL is refused before the store is asked, with
// the reason after that text ("Could not load password: the id contained an
// unexpected NUL byte").
#pragma once

#include <string>

#include "core/result.hpp"
#include "secrets/secrets_store.hpp"

namespace veltrane::util {

Result<void> set_keyring_password(secrets::SecretsStore& store, const std::string& id, const std::string& password);
Result<std::string> load_keyring_password(secrets::SecretsStore& store, const std::string& id);
Result<void> delete_keyring_password(secrets::SecretsStore& store, const std::string& id);

}  // namespace veltrane::util
