// The one store of secrets: the desktop's Secret Service (libsecret) in the
// app, an in-memory store behind the same interface for unit tests. Items are
// addressed by two texts, service and account, and hold UTF-8 text. There is
// no plaintext fallback: without a Secret Service every call fails.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.hpp"

namespace veltrane::secrets {

// Refuses a text holding a NUL, which the Secret Service's C interface would
// cut short there (another item's account, a shorter secret):
// GenericError "<what> contained an unexpected NUL byte".
Result<void> refuse_nul(std::string_view text, std::string_view what);

// Where one secret lives. Both texts must be non-empty and free of NUL.
struct SecretEntry {
  std::string service;
  std::string account;

  static Result<SecretEntry> make(std::string service, std::string account);
};

// The service under which the app keeps every secret.
inline constexpr std::string_view kAppService = "veltrane";

class SecretsStore {
 public:
  virtual ~SecretsStore() = default;
  // Replaces the secret of the entry, or adds it. A secret holding a NUL is
  // refused (refuse_nul) here, before any store sees it.
  Result<void> set(const SecretEntry& entry, std::string_view secret);
  // The secret, or nothing when no item exists.
  virtual Result<std::optional<std::string>> get(const SecretEntry& entry) = 0;
  // Removes the item; false when there was none.
  virtual Result<bool> remove(const SecretEntry& entry) = 0;

 protected:
  // The store's own part of set, given a secret free of NUL.
  virtual Result<void> do_set(const SecretEntry& entry, std::string_view secret) = 0;
};

// The Secret Service of the user's session. Calls block while the service
// answers: run them on the blocking pool.
std::shared_ptr<SecretsStore> secret_service_store();

class MemorySecretsStore final : public SecretsStore {
 public:
  Result<std::optional<std::string>> get(const SecretEntry& entry) override;
  Result<bool> remove(const SecretEntry& entry) override;

 private:
  Result<void> do_set(const SecretEntry& entry, std::string_view secret) override;

  std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> items_;
};

}  // namespace veltrane::secrets
