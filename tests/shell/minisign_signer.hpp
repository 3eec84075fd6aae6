// Test-side minisign signer: a key pair made with libsodium and .minisig
// files in both forms, so the verifier is checked against fresh keys.
#pragma once

#include <sodium.h>

#include <string>

// Makes a fresh Ed25519 key pair and writes public keys and signatures in minisign's text form.
// The constructor draws the keys and a random key id, which both public_key_file and sign embed so
// that a verifier can match them. sign first signs the data or its hash, then signs that signature
// again together with the trusted comment.
struct TestSigner {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  unsigned char key_id[8];

  TestSigner() {
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(pk, sk);
    randombytes_buf(key_id, sizeof key_id);
  }

  static std::string b64(const std::string& raw) {
    std::string out(sodium_base64_ENCODED_LEN(raw.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(raw.data()), raw.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    // The length macro counts the closing zero byte, which must not stay in the string.
    out.resize(out.size() - 1);
    return out;
  }

  std::string public_key_file() const {
    std::string raw = "Ed" + std::string(reinterpret_cast<const char*>(key_id), 8) +
                      std::string(reinterpret_cast<const char*>(pk), sizeof pk);
    return "untrusted comment: minisign public key\n" + b64(raw) + "\n";
  }

  std::string sign(const std::string& data, bool prehashed = true, const std::string& comment = "timestamp:1") const {
    std::string message = data;
    if (prehashed) {
      unsigned char h[crypto_generichash_BYTES_MAX];
      crypto_generichash(h, sizeof h, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
      // From here the 64-byte hash is what gets signed, and ED in place of Ed tells the verifier
      // so.
      message.assign(reinterpret_cast<char*>(h), sizeof h);
    }
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(), sk);
    std::string sig_str(reinterpret_cast<char*>(sig), sizeof sig);
    std::string blob = std::string(prehashed ? "ED" : "Ed") + std::string(reinterpret_cast<const char*>(key_id), 8) + sig_str;
    // The comment goes in without its "trusted comment: " label; changing either part breaks the
    // second signature.
    std::string global_msg = sig_str + comment;
    unsigned char global[crypto_sign_BYTES];
    crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(global_msg.data()), global_msg.size(), sk);
    return "untrusted comment: signature\n" + b64(blob) + "\ntrusted comment: " + comment + "\n" +
           b64(std::string(reinterpret_cast<char*>(global), sizeof global)) + "\n";
  }
};
