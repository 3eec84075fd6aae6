// The script injected at document start into the app's own pages: it defines
// window.__VELTRANE__ (see BRIDGE.md) over the "veltrane" message handler.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace veltrane::shell {

// `token` tags every message so that frames which cannot read this script's
// closure cannot forge calls; `facts` becomes os/cli/app.
std::string bridge_script(const std::string& token, const nlohmann::json& facts);

}  // namespace veltrane::shell
