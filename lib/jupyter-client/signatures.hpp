// HMAC-SHA256 signing of Jupyter messages. The key schedule is prepared once
// per kernel connection; every message is signed or checked with a copy of
// that prepared state, so the connection's signer is never fed and copies
// may be used from several threads at once.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

typedef struct evp_mac_ctx_st EVP_MAC_CTX;

namespace jupyter_client {

class Signer {
 public:
  // Keyed with the bytes of `key`; an empty key is a key of length zero.
  explicit Signer(std::string_view key);
  Signer(const Signer& other);
  Signer& operator=(const Signer& other);
  Signer(Signer&& other) noexcept;
  Signer& operator=(Signer&& other) noexcept;
  ~Signer();

  // False only when the crypto library could not prepare the MAC.
  bool valid() const { return ctx_ != nullptr; }
  void update(std::string_view bytes);
  std::array<uint8_t, 32> finish();

 private:
  EVP_MAC_CTX* ctx_ = nullptr;
};

// What a signature is computed over: the parts of a message, in order.
struct SignComputable {
  // The parts fed in order with nothing between them, as 64 lowercase
  // hexadecimal digits. Takes a copy of the signer.
  static std::string signature(const std::vector<std::string>& parts, Signer signer);
};

// Equal length and equal bytes, compared in time independent of the content.
bool signatures_equal(std::string_view a, std::string_view b);

}  // namespace jupyter_client
