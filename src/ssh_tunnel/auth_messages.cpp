/*
 * Turns the SSH library's error text into a sentence the user can act on, by searching it for
 * known phrases. The search is for a case-sensitive part, not the whole text, because
 * library_error_text puts a "[Session(code)] " prefix in front. The first phrase found decides.
 */
#include "ssh_tunnel/auth_messages.hpp"

namespace veltrane::ssh_tunnel {

namespace {

bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

}  // namespace

std::string key_auth_failure(const std::string& library_text, const std::string& key_path, AuthContext context,
                             bool has_passphrase) {
  const std::string quoted = "'" + key_path + "'";
  if (contains(library_text, "Wrong passphrase") || contains(library_text, "bad decrypt")) {
    return "SSH key authentication failed: Wrong passphrase for private key " + quoted;
  }
  // This phrase alone does not tell a wrong passphrase from a bad file, so the relay uses
  // has_passphrase to pick the likelier cause; the log-in test names both.
  if (contains(library_text, "Unable to extract public key")) {
    if (context == AuthContext::LoginTest) {
      return "SSH key authentication failed: Unable to extract public key from " + quoted +
             ". Ensure the private key path and passphrase are correct.";
    }
    if (has_passphrase) {
      return "SSH key authentication failed: Unable to decrypt key " + quoted + ". The passphrase is likely incorrect.";
    }
    return "SSH key authentication failed: Unable to extract public key from " + quoted +
           ". The key may be encrypted (passphrase required), invalid, or corrupted.";
  }
  if (contains(library_text, "Authentication failed")) {
    return "SSH key authentication failed: The private key " + quoted +
           " was rejected by the server. Please verify the key is authorized on the server.";
  }
  // An unrecognised text is passed on whole, so its error code still reaches the user.
  return "SSH key authentication failed: " + library_text;
}

std::string password_auth_failure(const std::string& library_text, const std::string& user) {
  if (contains(library_text, "Authentication failed")) {
    return "SSH password authentication failed: Wrong password for user '" + user + "'";
  }
  return "SSH password authentication failed: " + library_text;
}

}  // namespace veltrane::ssh_tunnel
