/*
 * Opens an SSH session step by step and turns a failed step into the text the user sees. The order
 * in open matters: the host-key check reads the key that the handshake delivered, and authenticate
 * comes after it so that no password goes to a server whose key was refused. Once the SshSession
 * object exists it owns both socket and libssh2 session, so every later early return frees them.
 */
#include "ssh_tunnel/ssh_session.hpp"

#include <chrono>
#include <mutex>

#include "core/log/logger.hpp"
#include "ssh_tunnel/expand_tilde.hpp"
#include "ssh_tunnel/host_key_check.hpp"

namespace veltrane::ssh_tunnel {

namespace {

constexpr auto kConnectTimeout = std::chrono::seconds(10);

// Sessions are opened on several threads, and libssh2's global set-up is not thread-safe, so one
// thread runs it while the others wait.
void init_library_once() {
  static std::once_flag once;
  std::call_once(once, [] { libssh2_init(0); });
}

// A configured key decides alone: when it fails, the password is not tried.
Result<void> authenticate(LIBSSH2_SESSION* session, const SshTunnelConfig& config, AuthContext context) {
  if (config.private_key_path) {
    const std::string path = expand_tilde(*config.private_key_path);
    const char* passphrase = config.private_key_passphrase ? config.private_key_passphrase->c_str() : nullptr;
    // The null public key makes libssh2 derive it from the private key file.
    if (libssh2_userauth_publickey_fromfile_ex(session, config.user.c_str(),
                                               static_cast<unsigned int>(config.user.size()), nullptr, path.c_str(),
                                               passphrase) != 0) {
      return Error::generic(key_auth_failure(library_error_text(session), *config.private_key_path, context,
                                             config.private_key_passphrase.has_value()));
    }
    return ok();
  }
  if (config.password) {
    if (libssh2_userauth_password_ex(session, config.user.c_str(), static_cast<unsigned int>(config.user.size()),
                                     config.password->c_str(), static_cast<unsigned int>(config.password->size()),
                                     nullptr) != 0) {
      return Error::generic(password_auth_failure(library_error_text(session), config.user));
    }
    return ok();
  }
  return Error::generic("No SSH authentication method provided (password or private key required)");
}

}  // namespace

std::string library_error_text(LIBSSH2_SESSION* session) {
  char* message = nullptr;
  int length = 0;
  // The final 0 leaves the message buffer with the session, so it is copied and not freed. Ask
  // before another libssh2 call replaces the error. Code -18 gives a text starting "[Session(-18)]
  // ".
  const int code = libssh2_session_last_error(session, &message, &length, 0);
  std::string text = "[Session(" + std::to_string(code) + ")] ";
  if (message && length > 0) text.append(message, static_cast<size_t>(length));
  return text;
}

// A session left in non-blocking mode may refuse to free itself (it would
// have to wait for the socket), so it goes back to blocking, bounded by a
// short time-out, for the clean-up.
void SshSession::release_blocking(LIBSSH2_SESSION* session) {
  libssh2_session_set_timeout(session, 2000);
  libssh2_session_set_blocking(session, 1);
}

// A moved-from object holds no session and skips this. Otherwise it must happen here, before the
// members are destroyed and the session is freed.
SshSession::~SshSession() {
  if (session_) release_blocking(session_.get());
}

Result<SshSession> SshSession::open(const SshTunnelConfig& config, AuthContext context) {
  auto resolved = resolve_first(config.host, config.port);
  if (auto* e = std::get_if<std::string>(&resolved)) return Error::generic(*e);
  auto connected = connect_with_timeout(std::get<ResolvedAddress>(resolved), kConnectTimeout);
  if (auto* e = std::get_if<std::string>(&connected)) {
    if (context == AuthContext::LoginTest) {
      return Error::generic("Failed to connect to SSH server " + config.host + ":" + std::to_string(config.port) +
                            ": " + *e);
    }
    return Error::generic("Failed to connect to SSH server: " + *e);
  }
  init_library_once();
  LIBSSH2_SESSION* raw = libssh2_session_init_ex(nullptr, nullptr, nullptr, nullptr);
  // There is no session to ask for its last error, so the text is written out in the form
  // library_error_text would give.
  if (!raw) return Error::generic("Failed to create SSH session: [Session(-6)] Unable to allocate a session");
  SshSession session(std::move(std::get<Socket>(connected)), raw);

  if (libssh2_session_handshake(raw, session.socket_fd()) != 0) {
    return Error::generic("SSH handshake failed: " + library_error_text(raw));
  }
  VELTRANE_CHECK(verify_host_key(raw, config.host, config.port));
  if (context == AuthContext::Relay) {
    log::debug("veltrane::ssh_tunnel", "SSH Tunnel: Authenticating user " + config.user);
  }
  VELTRANE_CHECK(authenticate(raw, config, context));
  if (!libssh2_userauth_authenticated(raw)) {
    return Error::generic("SSH authentication failed for user '" + config.user + "'");
  }
  return session;
}

}  // namespace veltrane::ssh_tunnel
