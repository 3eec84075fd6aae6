// OpenSSL 3 EVP_MAC backs the signer: the keyed context is duplicated for
// every message instead of keying again.
#include "jupyter-client/signatures.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

namespace jupyter_client {

namespace {

// Builds an HMAC-SHA256 context that already holds the key. The caller owns the result and must
// free it; null means a step failed, and whatever was allocated before it has been released.
EVP_MAC_CTX* keyed_context(std::string_view key) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (!mac) return nullptr;
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  // The new context holds its own reference to the algorithm, so the fetched handle can be
  // released here.
  EVP_MAC_free(mac);
  if (!ctx) return nullptr;
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_END};
  // A non-null pointer even for the empty key: null would mean "keep the old key".
  static const unsigned char kEmpty = 0;
  const auto* bytes = key.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(key.data());
  if (EVP_MAC_init(ctx, bytes, key.size(), params) != 1) {
    EVP_MAC_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

}  // namespace

Signer::Signer(std::string_view key) : ctx_(keyed_context(key)) {}

// Duplicates the running MAC state, including bytes already fed to `other`. An invalid signer, or
// a failed duplication, gives an invalid copy.
Signer::Signer(const Signer& other) : ctx_(other.ctx_ ? EVP_MAC_CTX_dup(other.ctx_) : nullptr) {}

Signer& Signer::operator=(const Signer& other) {
  if (this != &other) {
    // The duplicate is made before the old context is freed and does not depend on it.
    EVP_MAC_CTX* copy = other.ctx_ ? EVP_MAC_CTX_dup(other.ctx_) : nullptr;
    EVP_MAC_CTX_free(ctx_);
    ctx_ = copy;
  }
  return *this;
}

// The source is left null, so its destructor frees nothing and its valid() turns false.
Signer::Signer(Signer&& other) noexcept : ctx_(other.ctx_) { other.ctx_ = nullptr; }

Signer& Signer::operator=(Signer&& other) noexcept {
  if (this != &other) {
    EVP_MAC_CTX_free(ctx_);
    ctx_ = other.ctx_;
    other.ctx_ = nullptr;
  }
  return *this;
}

Signer::~Signer() { EVP_MAC_CTX_free(ctx_); }

void Signer::update(std::string_view bytes) {
  if (ctx_ && !bytes.empty()) EVP_MAC_update(ctx_, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::array<uint8_t, 32> Signer::finish() {
  std::array<uint8_t, 32> out{};
  size_t len = 0;
  if (ctx_) EVP_MAC_final(ctx_, out.data(), &len, out.size());
  return out;
}

// The signer comes by value: feeding and finishing it uses up this copy, while the caller's keyed
// state stays ready for the next message.
std::string SignComputable::signature(const std::vector<std::string>& parts, Signer signer) {
  for (const auto& part : parts) signer.update(part);
  const auto mac = signer.finish();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(64);
  for (uint8_t b : mac) {
    // High half first, so the byte 0xa3 becomes "a3" and 32 bytes give 64 digits.
    hex += kHex[b >> 4];
    hex += kHex[b & 0x0f];
  }
  return hex;
}

bool signatures_equal(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads a.size() bytes from both sides, so unequal lengths must be turned away
  // first.
  if (a.size() != b.size()) return false;  // the length is no secret: it is always 64
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace jupyter_client
