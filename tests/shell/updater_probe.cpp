// The native updater driven over stdin for the page's browser tests: one JSON
// request per line, one JSON answer per line. It makes the signed package of
// a test (with a key pair of its own), then checks, downloads, verifies and
// installs through the same Updater the application's plug-in uses.
//   {"op":"fixture","dir":D,"version":V}  -> {"ok":{"package","publicKey","signature","foreignSignature"}}
//     (both signatures name version V in their trusted comments)
//   {"op":"configure","endpoint","publicKey","currentVersion","installDir"} -> {"ok":null}
//   {"op":"check"}  -> {"ok":<offer as the page gets it>} or {"error":text}
//   {"op":"download_and_install"} -> {"ok":null} or {"error":text}
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "minisign_signer.hpp"
#include "shell/updater.hpp"
#include "test_package.hpp"

using namespace veltrane::shell;
namespace fs = std::filesystem;

namespace {

nlohmann::json fixture(const TestSigner& signer, const fs::path& dir, const std::string& version) {
  fs::create_directories(dir / "app");
  std::ofstream(dir / "app/veltrane") << "old executable";
  std::string package = tar({{"veltrane", "new executable", '0'}});
  std::ofstream(dir / "package.tar", std::ios::binary) << package;
  TestSigner intruder;
  const std::string comment = "timestamp:1\tversion:" + version;
  return {{"package", (dir / "package.tar").string()},
          {"publicKey", TestSigner::b64(signer.public_key_file())},
          {"signature", TestSigner::b64(signer.sign(package, true, comment))},
          {"foreignSignature", TestSigner::b64(intruder.sign(package, true, comment))}};
}

}  // namespace

int main() {
  TestSigner signer;
  std::unique_ptr<Updater> updater;
  std::optional<UpdateOffer> offer;
  std::string line;
  while (std::getline(std::cin, line)) {
    nlohmann::json answer;
    try {
      auto req = nlohmann::json::parse(line);
      std::string op = req.at("op");
      if (op == "fixture") {
        answer = {{"ok", fixture(signer, req.at("dir").get<std::string>(), req.at("version").get<std::string>())}};
      } else if (op == "configure") {
        UpdaterConfig c;
        c.endpoint = req.at("endpoint");
        c.public_key = req.at("publicKey");
        c.current_version = req.at("currentVersion");
        c.install_dir = req.at("installDir").get<std::string>();
        updater = std::make_unique<Updater>(c);
        answer = {{"ok", nullptr}};
      } else if (!updater) {
        answer = {{"error", "not configured"}};
      } else if (op == "check") {
        auto r = updater->check();
        if (!r) answer = {{"error", r.error().display()}};
        else answer = {{"ok", update_offer_json(offer = *r)}};
      } else if (op == "download_and_install") {
        if (!offer) {
          answer = {{"error", "no update to download: check first"}};
        } else if (auto bytes = updater->download(*offer); !bytes) {
          answer = {{"error", bytes.error().display()}};
        } else if (auto done = updater->install(*bytes); !done) {
          answer = {{"error", done.error().display()}};
        } else {
          answer = {{"ok", nullptr}};
        }
      } else {
        answer = {{"error", "unknown op " + op}};
      }
    } catch (const std::exception& e) {
      answer = {{"error", e.what()}};
    }
    std::cout << answer.dump() << std::endl;
  }
  return 0;
}
