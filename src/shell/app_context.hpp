// The compiled-in application context: identity, the window, plug-in
// settings, the file-access scope and the embedded assets. Built once at
// start-up and never changed. Addresses and keys are build settings, empty
// (feature off) unless the build provides them.
#pragma once

#include <string>
#include <vector>

#include "shell/asset_table.hpp"

namespace veltrane::shell {

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string window_label;
  std::string window_title;
  int window_width = 0;
  int window_height = 0;
  std::string cli_description;
  std::vector<std::string> deep_link_schemes;
  // Update endpoint with {{target}}, {{arch}} and {{current_version}}; empty = no updater.
  std::string update_endpoint;
  // Base64 of a minisign public-key file.
  std::string update_public_key;
  // Crash-report service address; empty = crash reporting off.
  std::string crash_report_dsn;
  // Allowed file-system paths, with $APPDATA-style prefixes (see fs_scope.hpp).
  std::vector<std::string> fs_scope;
  const AssetTable* assets = nullptr;
};

AppContext build_app_context();

// The crash-report address of the build (needed before the context exists).
std::string configured_crash_report_dsn();

// The release name sent with crash reports: "veltrane@<version>". Computed once.
const std::string& RELEASE();

}  // namespace veltrane::shell
