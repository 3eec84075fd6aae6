/*
 * Maps full call names to handlers and reads typed arguments out of the JSON that comes with a
 * call. The argument readers throw PluginFailure on a bad value; dispatch catches what a handler
 * throws and sends it as the error reply. That covers only the handler's own run, so work it hands
 * to another thread must catch its own exceptions.
 */
#include "shell/plugin_registry.hpp"

namespace veltrane::shell {

void PluginRegistry::add(const std::string& plugin, const std::string& command, PluginCommand fn) {
  commands_["plugin:" + plugin + "|" + command] = std::move(fn);
}

bool PluginRegistry::dispatch(ShellApp& app, const std::string& name, const nlohmann::json& args,
                              const InvokeReply& reply) const {
  auto it = commands_.find(name);
  if (it == commands_.end()) return false;
  try {
    // Anything but an object arrives as an empty one, so handlers can look up keys without
    // checking the type first.
    it->second(app, args.is_object() ? args : nlohmann::json::object(), reply);
  } catch (const std::exception& e) {
    reply_err(reply, e.what());
  }
  return true;
}

namespace {
// JSON null counts as absent, so an optional key may be sent as null. The pointer lives only as
// long as `args`.
const nlohmann::json* member(const nlohmann::json& args, const char* key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() || it->is_null() ? nullptr : &*it;
}
[[noreturn]] void bad(const char* key, const char* why) {
  throw PluginFailure(std::string("invalid args `") + key + "`: " + why);
}
}  // namespace

std::string arg_string(const nlohmann::json& args, const char* key) {
  auto v = arg_opt_string(args, key);
  if (!v) bad(key, "missing required key");
  return *v;
}

std::optional<std::string> arg_opt_string(const nlohmann::json& args, const char* key) {
  auto* m = member(args, key);
  if (!m) return std::nullopt;
  if (!m->is_string()) bad(key, "expected a string");
  return m->get<std::string>();
}

bool arg_bool(const nlohmann::json& args, const char* key, bool fallback) {
  auto* m = member(args, key);
  if (!m) return fallback;
  if (!m->is_boolean()) bad(key, "expected a boolean");
  return m->get<bool>();
}

std::optional<double> arg_opt_number(const nlohmann::json& args, const char* key) {
  auto* m = member(args, key);
  if (!m) return std::nullopt;
  if (!m->is_number()) bad(key, "expected a number");
  return m->get<double>();
}

}  // namespace veltrane::shell
