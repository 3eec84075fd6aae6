// The updater's native side: asks the update endpoint (with target, arch and
// current_version filled in), downloads the package it names, accepts it only
// when its minisign signature verifies against the configured public key,
// and replaces the installed files. Blocking: call from a worker thread.
//
// Endpoint answer: 204 (or an empty body) for "no update", else JSON
//   {"version", "notes"?, "pub_date"?, "url", "signature"}
// or the same url/signature under "platforms": {"linux-x86_64": {...}}.
// `signature` is a .minisig file, as text or base64, whose trusted comment
// names the package's version ("version:1.5.0"): a package is taken only when
// that version is the offered one and newer than the running one.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace veltrane::shell {

struct UpdaterConfig {
  std::string endpoint;    // with {{target}}, {{arch}}, {{current_version}}
  std::string public_key;  // minisign public key (file text or base64)
  std::string current_version;
  std::string target = "linux";
  std::string arch = "x86_64";
  std::filesystem::path install_dir;  // the folder holding the executable
};

struct UpdateOffer {
  std::string version;
  std::string current_version;
  std::string date;
  std::string body;
  std::string url;
  std::string signature;
};

class Updater {
 public:
  explicit Updater(UpdaterConfig config) : config_(std::move(config)) {}

  std::string check_url() const;
  Result<std::optional<UpdateOffer>> check() const;
  // The package's bytes, verified. `progress(received, total)`.
  Result<std::string> download(const UpdateOffer& offer,
                               const std::function<void(uint64_t, uint64_t)>& progress = {}) const;
  // Unpacks into a staging folder beside the install folder, then swaps each
  // top-level entry in; a failure part-way puts the old entries back.
  Result<void> install(const std::string& package) const;

 private:
  UpdaterConfig config_;
};

// An offer as the page receives it from the updater's check: null for none,
// else {version, currentVersion, date, body} (date and body null when empty).
nlohmann::json update_offer_json(const std::optional<UpdateOffer>& offer);

// Numeric dotted-version comparison ("1.10.0" > "1.9.2"); pre-release
// suffixes sort before the release.
int compare_versions(const std::string& a, const std::string& b);

}  // namespace veltrane::shell
