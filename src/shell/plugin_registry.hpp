// The plug-in calls the page makes as "plugin:<plugin>|<command>". Each
// plug-in registers its commands here; a call runs on the GTK thread and
// answers through its reply (at once or later, from any thread).
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/command_handler.hpp"

namespace veltrane::shell {

class ShellApp;

// Thrown inside a plug-in command on the GTK thread and turned into the
// call's failure by the registry; never crosses a thread.
struct PluginFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

using PluginCommand = std::function<void(ShellApp&, const nlohmann::json& args, InvokeReply reply)>;

class PluginRegistry {
 public:
  void add(const std::string& plugin, const std::string& command, PluginCommand fn);
  // False when `name` is not a known plug-in command.
  bool dispatch(ShellApp& app, const std::string& name, const nlohmann::json& args, const InvokeReply& reply) const;

 private:
  std::map<std::string, PluginCommand> commands_;
};

inline void reply_ok(const InvokeReply& reply, nlohmann::ordered_json value = nullptr) { reply({true, std::move(value)}); }
inline void reply_err(const InvokeReply& reply, const std::string& message) { reply({false, message}); }

// Argument readers: a missing or mistyped required argument throws
// PluginFailure with "invalid args `KEY`: ...".
std::string arg_string(const nlohmann::json& args, const char* key);
std::optional<std::string> arg_opt_string(const nlohmann::json& args, const char* key);
bool arg_bool(const nlohmann::json& args, const char* key, bool fallback);
std::optional<double> arg_opt_number(const nlohmann::json& args, const char* key);

}  // namespace veltrane::shell
