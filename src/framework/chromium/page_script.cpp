#include "framework/chromium/page_script.hpp"

#include <fmt/format.h>

#include "base/json.hpp"

namespace morvane::framework::chromium {

namespace {
// The page half of the protocol. Calls go out as {"id","cmd","args"} through the binding, which
// the script takes and removes from the page's reach before any page script runs. The host
// answers with __MORVANE_IPC__.reply(id, ok, value) and delivers events with
// __MORVANE_IPC__.event(name, payload), both evaluated in this document's own context.
constexpr std::string_view script_template = R"JS((() => {
  if (window.top !== window || Object.prototype.hasOwnProperty.call(window, "__MORVANE_INTERNALS__")) return;
  const send = window[@BINDING@];
  try { delete window[@BINDING@]; } catch (e) {}
  if (typeof send !== "function") return;
  const pending = new Map();
  const handlers = new Map();
  let next = 1;
  const ipc = {
    reply(id, ok, value) {
      const p = pending.get(id);
      if (!p) return;
      pending.delete(id);
      if (ok) { if (p.before) p.before(value); p.resolve(value); } else p.reject(value);
    },
    event(name, payload) {
      const hs = handlers.get(name);
      if (!hs) return;
      for (const fn of Array.from(hs.values())) {
        try { fn({ event: name, payload }); } catch (e) { setTimeout(() => { throw e; }); }
      }
    },
  };
  Object.defineProperty(window, "__MORVANE_IPC__", { value: Object.freeze(ipc) });
  // A lone surrogate (text no encoding can carry) would make the whole call unreadable to the
  // host, and so never answered: it travels as U+FFFD, as it would in any UTF-8 text.
  const fixable = typeof "".toWellFormed === "function";
  const wellFormed = (key, v) => {
    if (!fixable) return v;
    if (typeof v === "string") return v.toWellFormed();
    if (v && typeof v === "object" && !Array.isArray(v) && Object.keys(v).some((k) => !k.isWellFormed())) {
      const out = {};
      for (const [k, value] of Object.entries(v)) out[k.toWellFormed()] = value;
      return out;
    }
    return v;
  };
  const call = (cmd, args, before) => new Promise((resolve, reject) => {
    const id = next++;
    let text;
    try { text = JSON.stringify({ id, cmd: String(cmd), args: args === undefined ? {} : args }, wellFormed); }
    catch (e) { reject(String(e && e.message || e)); return; }
    pending.set(id, { resolve, reject, before });
    send(text);
  });
  const invoke = (cmd, args) => call(cmd, args);
  const listen = async (event, handler) => {
    let hs = handlers.get(event);
    // Registered the moment the host answers, so that no event sent right after is missed.
    const id = await call("plugin:event|listen", { event, handler: 0 }, (id) => {
      if (!hs) handlers.set(event, hs = new Map());
      hs.set(id, handler);
    });
    return async () => {
      if (!hs || !hs.delete(id)) return;
      await call("plugin:event|unlisten", { event, eventId: id });
    };
  };
  const windowLabel = @WINDOW@, webviewLabel = @WEBVIEW@;
  Object.defineProperty(window, "__MORVANE_INTERNALS__", { value: Object.freeze({
    invoke, listen,
    metadata: Object.freeze({
      currentWindow: Object.freeze({ label: windowLabel }),
      currentWebview: Object.freeze({ label: webviewLabel, windowLabel }),
    }),
  }) });
})();
)JS";

std::string replace_all(std::string s, std::string_view what, std::string_view with) {
  for (auto at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size())) s.replace(at, what.size(), with);
  return s;
}
}  // namespace

std::string framework_script(std::string_view window_label, std::string_view webview_label) {
  std::string s(script_template);
  s = replace_all(std::move(s), "@BINDING@", json::quote(binding_name));
  s = replace_all(std::move(s), "@WINDOW@", json::quote(window_label));
  s = replace_all(std::move(s), "@WEBVIEW@", json::quote(webview_label));
  return s;
}

std::string top_level_only(std::string_view script) {
  // A throw ends the script before any of it runs while keeping its top-level declarations
  // global in the documents where it does run.
  return fmt::format("if (window.top !== window) throw undefined;\n{}", script);
}

}  // namespace morvane::framework::chromium
