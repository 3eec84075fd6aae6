// Page side of the bridge. Kept small: every rule (origin, answers exactly
// once, listener ids) is enforced natively; this only shapes the calls.
#include "shell/bridge_script.hpp"

namespace veltrane::shell {
namespace {

// The script installs its API once, in the top frame only, and does nothing where the message
// handler is absent. Every call goes through post, which adds the token and turns a failed answer
// into a rejected promise. A listener enters the map only after the native side has returned its
// id. Delivery walks a copy of the map, so handlers may add or remove listeners; a once listener
// is removed before it runs, and a handler that throws does not stop the rest.
constexpr const char* kScript = R"JS((function () {
  "use strict";
  if (window.__VELTRANE__ || window.top !== window) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.veltrane;
  if (!handler) return;
  const token = __TOKEN__;
  const facts = __FACTS__;
  const listeners = new Map();  // id -> {event, handler, once}

  async function post(message) {
    message.token = token;
    const answer = await handler.postMessage(message);
    if (answer && answer.ok) return answer.value;
    throw answer ? answer.error : "no answer";
  }

  async function listen(event, fn, once) {
    if (typeof fn !== "function") throw "listen needs a handler";
    const id = await post({ kind: "listen", event: String(event) });
    listeners.set(id, { event: String(event), handler: fn, once: !!once });
    return id;
  }

  function unlisten(event, id) {
    if (!listeners.delete(id)) return;
    post({ kind: "unlisten", event: String(event), id }).catch(() => {});
  }

  const api = {
    invoke(name, args) {
      const isBytes = args instanceof ArrayBuffer || ArrayBuffer.isView(args);
      return post({
        kind: "invoke",
        name: String(name),
        args: isBytes ? null : args === undefined ? {} : args,
        isBytes,
      });
    },
    listen: (event, fn) => listen(event, fn, false),
    once: (event, fn) => listen(event, fn, true),
    unlisten,
    emit: (event, payload) => post({ kind: "emit", event: String(event), payload: payload === undefined ? null : payload }),
    os: Object.freeze(facts.os),
    cli: Object.freeze(facts.cli),
    app: Object.freeze(facts.app),
    windowLabel: "main",
    __deliver(event, payload) {
      for (const [id, l] of [...listeners]) {
        if (l.event !== event) continue;
        if (l.once) unlisten(event, id);
        try { l.handler({ event, id, payload }); } catch (e) { console.error(e); }
      }
    },
  };
  Object.defineProperty(window, "__VELTRANE__", { value: Object.freeze(api), writable: false, configurable: false });
})();
)JS";

// Replaces the first occurrence only, which is enough because each placeholder stands once in the
// script. A missing placeholder leaves the text unchanged.
void replace(std::string& s, const std::string& what, const std::string& with) {
  auto at = s.find(what);
  if (at != std::string::npos) s.replace(at, what.size(), with);
}

}  // namespace

std::string bridge_script(const std::string& token, const nlohmann::json& facts) {
  std::string s = kScript;
  auto literal = [](const nlohmann::json& j) { return j.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace); };
  replace(s, "__TOKEN__", literal(token));
  replace(s, "__FACTS__", literal(facts));
  return s;
}

}  // namespace veltrane::shell
