/*
 * Finds, fetches and installs a newer package in three separate steps. check turns the endpoint's
 * answer into an offer, download fetches that offer's bytes and returns them only after the
 * signature and the signed version pass, and install swaps the unpacked entries into the install
 * folder. The calls share nothing but the configuration, so the caller carries the offer and then
 * the bytes from one step to the next. compare_versions decides what counts as newer, both for the
 * offer and for the signed version.
 */
#include "shell/updater.hpp"

#include <unistd.h>

#include <vector>

#include <nlohmann/json.hpp>

#include "shell/http_client.hpp"
#include "shell/minisign.hpp"
#include "shell/package_archive.hpp"

namespace veltrane::shell {
namespace {

namespace fs = std::filesystem;

void replace_all(std::string& s, const std::string& what, const std::string& with) {
  // The search resumes after the inserted text, so a value that contains the pattern is not
  // expanded again.
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size()))
    s.replace(at, what.size(), with);
}

std::string url_escape(const std::string& s) {
  std::string out;
  // Unsigned, because isalnum needs a non-negative value and %02X must print just two digits:
  // "1.0+b" becomes "1.0%2Bb".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out += static_cast<char>(c);
    else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// A missing key, a value of another type and a non-object all give "", which lets check test
// required fields with empty().
std::string str(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

int compare_versions(const std::string& a, const std::string& b) {
  // Splits "v1.2.0-rc.1" into the numbers 1, 2, 0 and the suffix "rc.1". When "+" comes first,
  // everything from it on is dropped and plays no part in the order.
  auto split = [](const std::string& v, std::string& pre) {
    std::vector<long> parts;
    std::string core = v.rfind('v', 0) == 0 ? v.substr(1) : v;
    auto dash = core.find_first_of("-+");
    if (dash != std::string::npos) {
      if (core[dash] == '-') pre = core.substr(dash + 1);
      core = core.substr(0, dash);
    }
    size_t i = 0;
    // The last part has no dot after it, so j becomes the length and i ends one past it. For
    // "1.10" the parts are 1 (i = 2) and 10 (i = 5), and the loop stops.
    while (i <= core.size()) {
      size_t j = core.find('.', i);
      if (j == std::string::npos) j = core.size();
      parts.push_back(std::strtol(core.substr(i, j - i).c_str(), nullptr, 10));
      i = j + 1;
    }
    return parts;
  };
  std::string pa, pb;
  auto va = split(a, pa), vb = split(b, pb);
  for (size_t i = 0; i < std::max(va.size(), vb.size()); ++i) {
    // Missing parts count as 0, so "1.2" equals "1.2.0".
    long x = i < va.size() ? va[i] : 0, y = i < vb.size() ? vb[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  if (pa == pb) return 0;
  // With equal numbers, the side without a suffix is the release and ranks higher: "1.2.0" is
  // above "1.2.0-rc.1". Two suffixes compare as plain text.
  if (pa.empty()) return 1;
  if (pb.empty()) return -1;
  return pa < pb ? -1 : 1;
}

std::string Updater::check_url() const {
  std::string url = config_.endpoint;
  // Escaping turns braces into %7B and %7D, so an inserted value cannot form a placeholder for the
  // next replacement.
  replace_all(url, "{{target}}", url_escape(config_.target));
  replace_all(url, "{{arch}}", url_escape(config_.arch));
  replace_all(url, "{{current_version}}", url_escape(config_.current_version));
  return url;
}

Result<std::optional<UpdateOffer>> Updater::check() const {
  // The default build sets no update host.
  if (config_.endpoint.empty() || config_.public_key.empty())
    return Error::generic("updater is not configured").expected();
  HttpRequest req;
  req.url = check_url();
  req.timeout = std::chrono::seconds(30);
  req.max_body = 1024 * 1024;
  auto res = http_fetch(req);
  if (!res) return std::move(res).error();
  if (res->status == 204 || (res->status == 200 && res->body.find_first_not_of(" \r\n\t") == std::string::npos))
    return std::optional<UpdateOffer>();
  if (res->status != 200) return Error::generic("update check failed with HTTP status " + std::to_string(res->status));
  auto j = nlohmann::json::parse(res->body, nullptr, false);
  if (!j.is_object()) return Error::generic("update check: the answer is not a JSON object");
  UpdateOffer offer;
  offer.version = str(j, "version");
  offer.current_version = config_.current_version;
  offer.date = str(j, "pub_date");
  offer.body = str(j, "notes");
  // url and signature come from the top level unless "platforms" is an object; then only this
  // platform's entry counts, with no fallback.
  const nlohmann::json* source = &j;
  std::string platform = config_.target + "-" + config_.arch;
  if (j.contains("platforms") && j["platforms"].is_object()) {
    if (!j["platforms"].contains(platform)) return Error::generic("update check: no package for " + platform);
    source = &j["platforms"][platform];
  }
  offer.url = str(*source, "url");
  offer.signature = str(*source, "signature");
  if (offer.version.empty() || offer.url.empty() || offer.signature.empty())
    return Error::generic("update check: the answer lacks version, url or signature");
  // An equal or older version is reported as no update, not as an error.
  if (compare_versions(offer.version, config_.current_version) <= 0) return std::optional<UpdateOffer>();
  return std::optional<UpdateOffer>(std::move(offer));
}

Result<std::string> Updater::download(const UpdateOffer& offer,
                                      const std::function<void(uint64_t, uint64_t)>& progress) const {
  HttpRequest req;
  req.url = offer.url;
  req.timeout = std::chrono::minutes(30);
  req.on_progress = progress;
  auto res = http_fetch(req);
  if (!res) return std::move(res).error();
  if (res->status != 200) return Error::generic("update download failed with HTTP status " + std::to_string(res->status));
  // Checked over the complete body, before any of it reaches the caller.
  auto verified = verify_minisign(config_.public_key, offer.signature, res->body);
  if (!verified) return std::move(verified).error();
  // The offer's version is unsigned: only the signed one may decide, so that
  // an older signed package cannot be offered as new.
  const std::string version = signed_version(*verified);
  if (version.empty()) return Error::generic("update refused: the signature names no version");
  // Compared as text, not by compare_versions: "v1.5.0" and "1.5.0" do not match here.
  if (version != offer.version)
    return Error::generic("update refused: the package is signed as version " + version + ", offered as " +
                          offer.version);
  if (compare_versions(version, config_.current_version) <= 0)
    return Error::generic("update refused: the signed version " + version + " is not newer than " +
                          config_.current_version);
  return std::move(res->body);
}

// Checks no signature itself: pass only bytes that download returned.
Result<void> Updater::install(const std::string& package) const {
  fs::path dir = config_.install_dir;
  if (dir.empty()) return Error::generic("updater: unknown install folder");
  std::string stamp = std::to_string(::getpid());
  // Both folders are siblings of the install folder, normally on the same filesystem, because
  // rename cannot cross filesystems. For "app" and process 42 they are "app.update-42" and
  // "app.backup-42".
  fs::path staging = dir.parent_path() / (dir.filename().string() + ".update-" + stamp);
  fs::path backup = dir.parent_path() / (dir.filename().string() + ".backup-" + stamp);
  std::error_code ec;
  fs::remove_all(staging, ec);
  // Unpacked completely before the install folder is touched, so a bad archive changes nothing
  // there.
  if (auto r = extract_package(package, staging); !r) {
    fs::remove_all(staging, ec);
    return r;
  }
  fs::create_directories(backup, ec);
  if (ec) return Error::io_errno(ec.value());
  // Swap entry by entry; remember what moved so a failure can undo it.
  std::vector<std::string> moved_old, placed_new;
  auto undo = [&] {
    std::error_code e;
    // New entries go first, since they hold the names the old ones return to. Errors are ignored
    // so that the remaining entries are still tried.
    for (auto& n : placed_new) fs::remove_all(dir / n, e);
    for (auto& n : moved_old) fs::rename(backup / n, dir / n, e);
  };
  std::vector<std::string> names;
  // Names are collected first because the loop below moves entries out of the folder being listed.
  for (auto& entry : fs::directory_iterator(staging)) names.push_back(entry.path().filename().string());
  for (auto& name : names) {
    // symlink_status does not follow links, so a dangling link also counts as present and is moved
    // aside.
    if (fs::exists(fs::symlink_status(dir / name))) {
      fs::rename(dir / name, backup / name, ec);
      if (ec) {
        undo();
        return Error::generic("updater: cannot move " + name + " aside: " + ec.message());
      }
      // Recorded before the new entry is placed: if that rename fails, undo already knows to bring
      // this one back.
      moved_old.push_back(name);
    }
    fs::rename(staging / name, dir / name, ec);
    if (ec) {
      undo();
      return Error::generic("updater: cannot install " + name + ": " + ec.message());
    }
    placed_new.push_back(name);
  }
  fs::remove_all(staging, ec);
  // The old entries are deleted only once every new one is in place. Installed entries that the
  // package does not name are left alone.
  fs::remove_all(backup, ec);
  return {};
}

// url and signature are left out of what the page gets.
nlohmann::json update_offer_json(const std::optional<UpdateOffer>& offer) {
  if (!offer) return nullptr;
  auto or_null = [](const std::string& v) { return v.empty() ? nlohmann::json(nullptr) : nlohmann::json(v); };
  return {{"version", offer->version}, {"currentVersion", offer->current_version}, {"date", or_null(offer->date)},
          {"body", or_null(offer->body)}};
}

}  // namespace veltrane::shell
