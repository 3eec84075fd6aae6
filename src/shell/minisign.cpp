/*
 * Checks a minisign signature over a block of data with libsodium and reads the version from its
 * trusted comment. verify_minisign unwraps the key and signature texts, compares their sizes and
 * key ids, then verifies two signatures: one over the data and one that ties the comment to the
 * first. The comment is returned only when both hold, so signed_version should be given that
 * result and not text read straight from a signature.
 */
#include "shell/minisign.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <sstream>
#include <vector>

#include <sodium.h>

#include "core/ascii_trim.hpp"

namespace veltrane::shell {
namespace {

// Decoded data is never longer than its base64 text, so a buffer of the input's size is enough.
// With a null end pointer libsodium rejects trailing characters it cannot decode.
std::optional<std::string> b64(std::string_view text) {
  const std::string_view t = ascii_trim(text);
  std::string out(t.size(), '\0');
  size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), t.data(), t.size(), " \r\n", &len,
                        nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  out.resize(len);
  return out;
}

std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line))
    if (const std::string_view t = ascii_trim(line); !t.empty()) out.emplace_back(t);
  return out;
}

// Accepts the file text itself or its base64 encoding.
std::string file_text(std::string_view given) {
  if (ascii_trim(given).rfind("untrusted comment:", 0) == 0) return std::string(given);
  if (auto decoded = b64(given); decoded && decoded->rfind("untrusted comment:", 0) == 0) return *decoded;
  return std::string(given);
}

}  // namespace

Result<std::string> verify_minisign(std::string_view public_key, std::string_view signature, std::string_view data) {
  if (sodium_init() < 0) return Error::generic("libsodium could not start");
  auto refuse = [](const char* why) { return Error::generic(std::string("update signature verification failed: ") + why); };

  auto key_lines = lines(file_text(public_key));
  if (key_lines.empty()) return refuse("no public key");
  // The last line holds the key, so a bare key without its comment line works too.
  auto key = b64(key_lines.back());
  // 42 bytes are 2 of algorithm, 8 of key id and 32 of Ed25519 key.
  if (!key || key->size() != 42 || key->compare(0, 2, "Ed") != 0) return refuse("malformed public key");

  auto sig_lines = lines(file_text(signature));
  if (sig_lines.size() < 4 || sig_lines[0].rfind("untrusted comment:", 0) != 0 ||
      sig_lines[2].rfind("trusted comment: ", 0) != 0)
    return refuse("malformed signature");
  auto sig = b64(sig_lines[1]);
  auto global = b64(sig_lines[3]);
  // 74 bytes are the same 10-byte head and a 64-byte signature.
  if (!sig || sig->size() != 74 || !global || global->size() != 64) return refuse("malformed signature");
  std::string algorithm = sig->substr(0, 2);
  if (algorithm != "Ed" && algorithm != "ED") return refuse("unknown signature algorithm");
  if (std::memcmp(sig->data() + 2, key->data() + 2, 8) != 0) return refuse("signed with another key");

  const auto* pk = reinterpret_cast<const unsigned char*>(key->data() + 10);
  const auto* sig_bytes = reinterpret_cast<const unsigned char*>(sig->data() + 10);
  std::string message(data);
  // "ED" signs the 64-byte BLAKE2b hash of the data, "Ed" the data itself.
  if (algorithm == "ED") {
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
    message.assign(reinterpret_cast<char*>(hash), sizeof hash);
  }
  if (crypto_sign_verify_detached(sig_bytes, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                  pk) != 0)
    return refuse("bad signature");
  const std::string comment = sig_lines[2].substr(std::strlen("trusted comment: "));
  // The second signature covers the first one's 64 bytes followed by the comment, so a comment
  // taken from another signature fails.
  std::string trusted = sig->substr(10, 64) + comment;
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(trusted.data()), trusted.size(), pk) != 0)
    return refuse("bad trusted comment signature");
  return comment;
}

// In "timestamp:1 version:1.2.3" the first field is passed over, the next starts at 12 and "1.2.3"
// is returned. The first match wins; without one the result is empty.
std::string signed_version(std::string_view trusted_comment) {
  constexpr std::string_view kField = "version:";
  size_t at = 0;
  while (at < trusted_comment.size()) {
    // With no separator left, find_first_of gives npos and min cuts it to the end of the text.
    const size_t end = std::min(trusted_comment.find_first_of(" \t", at), trusted_comment.size());
    const std::string_view field = trusted_comment.substr(at, end - at);
    if (field.starts_with(kField)) return std::string(field.substr(kField.size()));
    at = end + 1;
  }
  return {};
}

}  // namespace veltrane::shell
