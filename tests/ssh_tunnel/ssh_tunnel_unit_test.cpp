// Path expansion and the wording of log-in failures.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "ssh_tunnel/auth_messages.hpp"
#include "ssh_tunnel/expand_tilde.hpp"

using namespace veltrane::ssh_tunnel;

TEST(ExpandTilde, OnlyALeadingTildeSlashIsExpanded) {
  const char* old = std::getenv("HOME");
  // Copied because setenv may invalidate the pointer from getenv; after this, old is only compared
  // with null.
  const std::string saved = old ? old : "";
  ::setenv("HOME", "/home/tester", 1);
  // Expansion needs both characters at the very start. "~/" alone gives the home with its slash,
  // while a bare "~", another user's "~tester/" and a "~" further in stay as entered, as does an
  // empty path.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"~/.ssh/id_ed25519", "/home/tester/.ssh/id_ed25519"},
      {"~/", "/home/tester/"},
      {"~", "~"},
      {"~tester/.ssh/key", "~tester/.ssh/key"},
      {"/keys/~/key", "/keys/~/key"},
      {"keys/~/key", "keys/~/key"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(expand_tilde(c.in), c.out) << c.in;
  ::setenv("HOME", "/home/t\xff", 1);
  // The byte ff is not valid UTF-8, so it comes out as the replacement character U+FFFD, which is
  // ef bf bd in UTF-8.
  EXPECT_EQ(expand_tilde("~/k"), "/home/t\xef\xbf\xbd/k");
  // An unset HOME is unset again and not left as an empty string, so later tests in this process
  // see the environment they started with.
  if (old) {
    ::setenv("HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

TEST(AuthMessages, LibraryTextPicksTheMessage) {
  const std::string path = "~/.ssh/id";
  // One library text can lead to several messages. "Unable to extract public key from private key
  // file" gives the general hint in a log-in test, but in a relay it blames the passphrase if one
  // was given and suggests an encrypted key if none was. The addition "bad decrypt" settles it as
  // a wrong passphrase, even with the passphrase flag false.
  const struct {
    const char* library;
    AuthContext context;
    bool passphrase;
    const char* expected;
  } key_cases[] = {
      {"[Session(-16)] Wrong passphrase or invalid/unrecognized private key file format", AuthContext::LoginTest, true,
       "SSH key authentication failed: Wrong passphrase for private key '~/.ssh/id'"},
      {"[Session(-16)] Unable to extract public key from private key file: bad decrypt", AuthContext::Relay, false,
       "SSH key authentication failed: Wrong passphrase for private key '~/.ssh/id'"},
      {"[Session(-16)] Unable to extract public key from private key file", AuthContext::LoginTest, false,
       "SSH key authentication failed: Unable to extract public key from '~/.ssh/id'. Ensure the private key path and "
       "passphrase are correct."},
      {"[Session(-16)] Unable to extract public key from private key file", AuthContext::Relay, true,
       "SSH key authentication failed: Unable to decrypt key '~/.ssh/id'. The passphrase is likely incorrect."},
      {"[Session(-16)] Unable to extract public key from private key file", AuthContext::Relay, false,
       "SSH key authentication failed: Unable to extract public key from '~/.ssh/id'. The key may be encrypted "
       "(passphrase required), invalid, or corrupted."},
      {"[Session(-18)] Authentication failed (publickey)", AuthContext::Relay, false,
       "SSH key authentication failed: The private key '~/.ssh/id' was rejected by the server. Please verify the key "
       "is authorized on the server."},
      {"[Session(-43)] Socket disconnected", AuthContext::LoginTest, false,
       "SSH key authentication failed: [Session(-43)] Socket disconnected"},
  };
  // The path is passed as the user entered it, and the messages show it with its "~" unexpanded.
  for (const auto& c : key_cases) {
    EXPECT_EQ(key_auth_failure(c.library, path, c.context, c.passphrase), c.expected) << c.library;
  }
  // A rejected password becomes a message that names the user and drops the library's text.
  EXPECT_EQ(password_auth_failure("[Session(-18)] Authentication failed (username/password)", "bob"),
            "SSH password authentication failed: Wrong password for user 'bob'");
  // A failure that is not about the credentials keeps the library's text after the prefix, so a
  // dropped connection is not reported as a wrong password.
  EXPECT_EQ(password_auth_failure("[Session(-43)] Socket disconnected", "bob"),
            "SSH password authentication failed: [Session(-43)] Socket disconnected");
}
