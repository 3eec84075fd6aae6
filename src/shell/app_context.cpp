/*
 * Gathers fixed values and build settings into one AppContext. A build without a version stops at
 * compile time, while the update host, update key and crash-report address fall back to empty
 * text. The crash-report address and the release name can also be had on their own, without
 * building a context.
 */
#include "shell/app_context.hpp"

#ifndef VELTRANE_VERSION
#error "VELTRANE_VERSION must be defined by the build"
#endif
#ifndef VELTRANE_UPDATE_HOST
#define VELTRANE_UPDATE_HOST ""
#endif
#ifndef VELTRANE_UPDATE_PUBKEY
#define VELTRANE_UPDATE_PUBKEY ""
#endif
#ifndef VELTRANE_CRASH_REPORT_DSN
#define VELTRANE_CRASH_REPORT_DSN ""
#endif

namespace veltrane::shell {

AppContext build_app_context() {
  AppContext c;
  c.product_name = "Veltrane";
  c.version = VELTRANE_VERSION;
  c.identifier = "io.veltrane";
  c.window_label = "main";
  c.window_title = "Veltrane";
  c.window_width = 800;
  c.window_height = 650;
  c.cli_description = "Veltrane CLI";
  c.deep_link_schemes = {"veltrane"};
  std::string host = VELTRANE_UPDATE_HOST;
  // Without a host the endpoint stays empty instead of becoming a bare path. The {{...}} parts are
  // left in the text as placeholders.
  if (!host.empty())
    c.update_endpoint =
        host + "/api/version-update?target={{target}}&arch={{arch}}&current_version={{current_version}}";
  c.update_public_key = VELTRANE_UPDATE_PUBKEY;
  c.crash_report_dsn = VELTRANE_CRASH_REPORT_DSN;
  c.fs_scope = {
      "$APPDATA/.external-sources/**/*",
      "$APPDATA/chdb/**/*",
      "$APPCACHE/data-previews/**/*",
      "$APPCACHE/results/**/*",
      "$RESOURCE/resources/**/*",
      "$TEMP/**/*",
  };
  for (const char* dir : {"$APPCONFIG", "$APPDATA", "$APPLOCALDATA", "$APPCACHE", "$APPLOG"}) {
    c.fs_scope.push_back(dir);
    c.fs_scope.push_back(std::string(dir) + "/*");
    c.fs_scope.push_back(std::string(dir) + "/**");
  }
  c.assets = &embedded_assets();
  return c;
}

std::string configured_crash_report_dsn() { return VELTRANE_CRASH_REPORT_DSN; }

const std::string& RELEASE() {
  static const std::string release = std::string("veltrane@") + VELTRANE_VERSION;
  return release;
}

}  // namespace veltrane::shell
