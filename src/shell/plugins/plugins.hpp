// Registration of the built-in plug-ins, in the order start-up installs them.
// Each plug-in's calls are listed in BRIDGE.md.
#pragma once

#include "shell/plugin_registry.hpp"

namespace veltrane::shell {

void register_shell_open_plugin(PluginRegistry& r);
void register_deep_link_plugin(PluginRegistry& r);
void register_store_plugin(PluginRegistry& r);
void register_fs_plugin(PluginRegistry& r);
void register_dialog_plugin(PluginRegistry& r);
void register_clipboard_plugin(PluginRegistry& r);
void register_process_plugin(PluginRegistry& r);
void register_updater_plugin(PluginRegistry& r);
void register_log_plugin(PluginRegistry& r);
void register_cli_plugin(PluginRegistry& r);
// The window and application-info calls of the page.
void register_window_plugin(PluginRegistry& r);
void register_app_plugin(PluginRegistry& r);
// Paths of the shipped resources.
void register_path_plugin(PluginRegistry& r);

}  // namespace veltrane::shell
