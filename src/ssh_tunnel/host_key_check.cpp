/*
 * Decides whether the key a server presented may be accepted for a host and port. verify_host_key
 * loads each known-hosts file into a fresh libssh2 store and compares the key with it; a mismatch
 * in either file ends the check at once, while a match is only noted until both have been read.
 * When that leaves no match, record repeats the check on the app's file under a mutex before it
 * appends the key.
 */
#include "ssh_tunnel/host_key_check.hpp"

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>

#include "core/log/logger.hpp"
#include "core/paths.hpp"

namespace veltrane::ssh_tunnel {

namespace {

namespace fs = std::filesystem;

constexpr const char* kTarget = "veltrane::ssh_tunnel";

struct KnownHostsDeleter {
  void operator()(LIBSSH2_KNOWNHOSTS* kh) const { libssh2_knownhost_free(kh); }
};
using KnownHosts = std::unique_ptr<LIBSSH2_KNOWNHOSTS, KnownHostsDeleter>;

// libssh2 numbers key types one way for sessions and another way for known-hosts entries, so the
// session's type is translated before it joins a known-hosts type mask.
int key_type_bits(int hostkey_type) {
  switch (hostkey_type) {
    case LIBSSH2_HOSTKEY_TYPE_RSA:
      return LIBSSH2_KNOWNHOST_KEY_SSHRSA;
    case LIBSSH2_HOSTKEY_TYPE_DSS:
      return LIBSSH2_KNOWNHOST_KEY_SSHDSS;
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_256:
      return LIBSSH2_KNOWNHOST_KEY_ECDSA_256;
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_384:
      return LIBSSH2_KNOWNHOST_KEY_ECDSA_384;
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_521:
      return LIBSSH2_KNOWNHOST_KEY_ECDSA_521;
    case LIBSSH2_HOSTKEY_TYPE_ED25519:
      return LIBSSH2_KNOWNHOST_KEY_ED25519;
    default:
      return LIBSSH2_KNOWNHOST_KEY_UNKNOWN;
  }
}

// Reads line by line so that one entry the library cannot parse (a key type
// it does not know) does not hide the rest of the file.
KnownHosts load(LIBSSH2_SESSION* session, const fs::path& file) {
  KnownHosts kh(libssh2_knownhost_init(session));
  if (!kh) return kh;
  // A file that does not exist gives no lines and so an empty store; a null result means only that
  // libssh2 could not create the store.
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    libssh2_knownhost_readline(kh.get(), line.data(), line.size(), LIBSSH2_KNOWNHOST_FILE_OPENSSH);
  }
  return kh;
}

// The flags describe the arguments: plain host name, raw key bytes, key type. With a port given,
// libssh2 looks for both "[host]:port" and the bare host name.
int check(LIBSSH2_KNOWNHOSTS* kh, const std::string& host, uint16_t port, const char* key, size_t len,
          int key_bits) {
  return libssh2_knownhost_checkp(kh, host.c_str(), port, key, len,
                                  LIBSSH2_KNOWNHOST_TYPE_PLAIN | LIBSSH2_KNOWNHOST_KEYENC_RAW | key_bits, nullptr);
}

Error changed_key(const std::string& host, uint16_t port) {
  return Error::generic("SSH host key verification failed: the host key of " + host + ":" + std::to_string(port) +
                        " differs from the one recorded. The server's key may have changed, or someone may be "
                        "intercepting the connection.");
}

// Relays of one tunnel may meet an unknown host at the same moment.
std::mutex& app_file_mutex() {
  static std::mutex m;
  return m;
}

// Host "db" gives "db" on port 22 and "[db]:2222" on port 2222, the form known_hosts files use for
// other ports.
std::string entry_name(const std::string& host, uint16_t port) {
  return port == 22 ? host : "[" + host + "]:" + std::to_string(port);
}

Result<void> record(LIBSSH2_SESSION* session, const fs::path& file, const std::string& host, uint16_t port,
                    const char* key, size_t len, int key_bits) {
  std::lock_guard<std::mutex> lock(app_file_mutex());
  // Read again under the lock: if two relays both found the host unknown, the second sees the line
  // the first has just written and returns on the match instead of adding a duplicate.
  auto kh = load(session, file);
  if (!kh) return Error::generic("SSH host key check failed: could not read the known hosts");
  const int found = check(kh.get(), host, port, key, len, key_bits);
  if (found == LIBSSH2_KNOWNHOST_CHECK_MATCH) return ok();
  if (found == LIBSSH2_KNOWNHOST_CHECK_MISMATCH) {
    return changed_key(host, port);
  }
  // Will point into the store kh, so it is not freed here and must not outlive kh.
  libssh2_knownhost* added = nullptr;
  const std::string name = entry_name(host, port);
  if (libssh2_knownhost_addc(kh.get(), name.c_str(), nullptr, key, len, nullptr, 0,
                             LIBSSH2_KNOWNHOST_TYPE_PLAIN | LIBSSH2_KNOWNHOST_KEYENC_RAW | key_bits, &added) != 0) {
    return Error::generic("SSH host key check failed: could not record the host key of " + name);
  }
  // The entry has to fit this buffer; if it does not, writeline fails and the file stays
  // untouched.
  std::string line(4096, '\0');
  size_t out_len = 0;
  if (libssh2_knownhost_writeline(kh.get(), added, line.data(), line.size(), &out_len,
                                  LIBSSH2_KNOWNHOST_FILE_OPENSSH) != 0) {
    return Error::generic("SSH host key check failed: could not record the host key of " + name);
  }
  line.resize(out_len);
  // The error code is not looked at: without the directory the file cannot be opened, and the
  // stream test after the flush reports that.
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  std::ofstream out(file, std::ios::app);
  out << line;
  out.flush();
  if (!out) return Error::generic("SSH host key check failed: could not write " + file.string());
  log::info(kTarget, "SSH Tunnel: Recorded the host key of " + name + " (first connection to this host)");
  return ok();
}

}  // namespace

Result<void> verify_host_key(LIBSSH2_SESSION* session, const std::string& host, uint16_t port) {
  size_t len = 0;
  int type = 0;
  // The key bytes belong to the session and are used in place, without a copy.
  const char* key = libssh2_session_hostkey(session, &len, &type);
  if (!key) return Error::generic("SSH host key check failed: the server sent no host key");
  const int key_bits = key_type_bits(type);

  const fs::path app_file = data_dir() / "known_hosts";
  std::vector<fs::path> files;
  if (auto home = home_dir()) files.push_back(*home / ".ssh" / "known_hosts");
  files.push_back(app_file);

  bool matched = false;
  for (const auto& file : files) {
    auto kh = load(session, file);
    if (!kh) return Error::generic("SSH host key check failed: could not read the known hosts");
    const int found = check(kh.get(), host, port, key, len, key_bits);
    if (found == LIBSSH2_KNOWNHOST_CHECK_MISMATCH) {
      log::error(kTarget, "SSH Tunnel: Host key of " + entry_name(host, port) + " does not match " + file.string());
      return changed_key(host, port);
    }
    // No early return here, because the next file may hold a differing key, and that must win.
    if (found == LIBSSH2_KNOWNHOST_CHECK_MATCH) matched = true;
  }
  if (matched) return ok();
  return record(session, app_file, host, port, key, len, key_bits);
}

}  // namespace veltrane::ssh_tunnel
