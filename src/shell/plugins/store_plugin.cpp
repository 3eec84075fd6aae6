// Settings-store calls of the page over StoreFiles in the data directory.
#include <memory>

#include "core/paths.hpp"
#include "shell/plugins/plugins.hpp"
#include "shell/store_files.hpp"

namespace veltrane::shell {
namespace {

using StoreCall = std::function<nlohmann::json(nlohmann::json& store, const nlohmann::json& args)>;

// Wraps a store call in the steps they share: open the store named by "path", turn a failed open
// into a PluginFailure, and reply with what `call` returns. The call gets the opened store by
// reference, so a change it makes lands in that object and not in a copy.
void add(PluginRegistry& r, std::shared_ptr<StoreFiles> files, const char* name, StoreCall call) {
  r.add("store", name, [files, call = std::move(call)](ShellApp&, const nlohmann::json& args, InvokeReply reply) {
    auto store = files->open(arg_string(args, "path"));
    if (!store) throw PluginFailure(store.error().display());
    reply_ok(reply, call(**store, args));
  });
}

}  // namespace

// All handlers capture the same StoreFiles, which lives as long as one of them does. The calls
// that change a store do not save it themselves; the page asks for that with "save".
void register_store_plugin(PluginRegistry& r) {
  auto files = std::make_shared<StoreFiles>(veltrane::data_dir());
  // The work of "load" is the open done by the wrapper; the reply is just null.
  add(r, files, "load", [](nlohmann::json&, const nlohmann::json&) -> nlohmann::json { return nullptr; });
  // Replies with [value, found], so a stored null ([null, true]) can be told from a missing key
  // ([null, false]).
  add(r, files, "get", [](nlohmann::json& s, const nlohmann::json& a) -> nlohmann::json {
    auto it = s.find(arg_string(a, "key"));
    return it == s.end() ? nlohmann::json::array({nullptr, false}) : nlohmann::json::array({*it, true});
  });
  add(r, files, "set", [](nlohmann::json& s, const nlohmann::json& a) -> nlohmann::json {
    // Without a "value" the key is stored as null, and "has" then reports true for it.
    s[arg_string(a, "key")] = a.contains("value") ? a["value"] : nlohmann::json(nullptr);
    return nullptr;
  });
  add(r, files, "has", [](nlohmann::json& s, const nlohmann::json& a) -> nlohmann::json {
    return s.contains(arg_string(a, "key"));
  });
  add(r, files, "delete", [](nlohmann::json& s, const nlohmann::json& a) -> nlohmann::json {
    // Erasing by key returns the number removed, 0 or 1, so the reply tells whether the key
    // existed.
    return s.erase(arg_string(a, "key")) > 0;
  });
  for (const char* name : {"clear", "reset"})
    add(r, files, name, [](nlohmann::json& s, const nlohmann::json&) -> nlohmann::json {
      s = nlohmann::json::object();
      return nullptr;
    });
  add(r, files, "keys", [](nlohmann::json& s, const nlohmann::json&) -> nlohmann::json {
    nlohmann::json out = nlohmann::json::array();
    for (auto& [k, v] : s.items()) out.push_back(k);
    return out;
  });
  add(r, files, "values", [](nlohmann::json& s, const nlohmann::json&) -> nlohmann::json {
    nlohmann::json out = nlohmann::json::array();
    for (auto& [k, v] : s.items()) out.push_back(v);
    return out;
  });
  add(r, files, "entries", [](nlohmann::json& s, const nlohmann::json&) -> nlohmann::json {
    nlohmann::json out = nlohmann::json::array();
    // Each entry becomes a two-element array: {"a": 1} gives [["a", 1]].
    for (auto& [k, v] : s.items()) out.push_back({k, v});
    return out;
  });
  add(r, files, "length", [](nlohmann::json& s, const nlohmann::json&) -> nlohmann::json { return s.size(); });
  r.add("store", "reload", [files](ShellApp&, const nlohmann::json& args, InvokeReply reply) {
    auto done = files->reload(arg_string(args, "path"));
    if (!done) throw PluginFailure(done.error().display());
    reply_ok(reply);
  });
  r.add("store", "save", [files](ShellApp&, const nlohmann::json& args, InvokeReply reply) {
    auto done = files->save(arg_string(args, "path"));
    if (!done) throw PluginFailure(done.error().display());
    reply_ok(reply);
  });
}

}  // namespace veltrane::shell
