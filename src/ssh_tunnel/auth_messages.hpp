// The user-facing texts of a failed SSH log-in, chosen from the library's
// error text. The log-in test and a relayed connection word one case
// differently (the relay knows whether a passphrase was given).
#pragma once

#include <optional>
#include <string>

namespace veltrane::ssh_tunnel {

enum class AuthContext { LoginTest, Relay };

// `key_path` is the path as configured (before "~" expansion).
std::string key_auth_failure(const std::string& library_text, const std::string& key_path, AuthContext context,
                             bool has_passphrase);
std::string password_auth_failure(const std::string& library_text, const std::string& user);

}  // namespace veltrane::ssh_tunnel
