#include "shell/bridge_script.hpp"

namespace morvane::shell {

// Runs before the page's own scripts in every top-level document of the web-app view (the host
// keeps it out of frames), right after the framework's script has put its page API in place.
// Everything a remote page could influence is checked here: only this window's own messages of
// the web app's origin are answered, answers go to that origin only, the desktop's requests to
// the web app are sent to its origin spelled out (never resolved against a base the page could
// set), and a document of any other origin gets nothing but the guard flag.
const std::string_view bridge_script_source = R"JS((() => {
  const APP_ORIGIN = __MORVANE_ORIGIN__;
  const EXT_SOURCE = "morvane-extension";
  const WEB_SOURCE = "morvane-web";
  const PROTOCOL_VERSION = 1;
  const BRIDGE_NAME = "morvane-dictate";
  const PAGE_OBJECT_VERSION = 2;
  const CHECK_SPACING_MS = 10000;
  const ACTIVATION_CODE = /^[A-Z0-9-]{4,20}$/;
  const NO_ANSWER = "Morvane Deradez svarar inte.";
  const UNKNOWN_ERROR = "Okänt fel";

  if (window.__morvaneDeradezBridge) return;
  window.__morvaneDeradezBridge = true;
  if (location.origin !== APP_ORIGIN) return;

  // The framework's page API: non-writable and non-configurable, so what is read now stays.
  const ipc = window.__MORVANE_INTERNALS__;
  // The page's own scripts come later: the activation code never passes through a fetch they
  // replaced.
  const request = typeof window.fetch === "function" ? window.fetch.bind(window) : null;

  const invoke = (cmd, args) => {
    if (!ipc || typeof ipc.invoke !== "function") return Promise.reject(new Error(NO_ANSWER));
    try {
      return Promise.resolve(ipc.invoke(String(cmd), args === undefined ? {} : args));
    } catch (e) {
      return Promise.reject(e);
    }
  };

  const listen = (event, callback) => {
    if (!ipc || typeof ipc.listen !== "function") return () => {};
    let subscription;
    try {
      subscription = Promise.resolve(ipc.listen(String(event), (e) => {
        if (typeof callback === "function") callback(e == null || e.payload == null ? undefined : e.payload);
      }));
    } catch (e) {
      return () => {};
    }
    subscription.catch(() => {});
    let ended = false;
    return () => {
      if (ended) return;
      ended = true;
      // Waits for the listener id; the framework's unlisten drops the page-side handler and then
      // ends the subscription with the host.
      subscription
        .then((unlisten) => (typeof unlisten === "function" ? unlisten() : undefined))
        .catch(() => {});
    };
  };

  const activate = (code) => {
    if (typeof code !== "string" || !ACTIVATION_CODE.test(code)) return;
    try {
      request(APP_ORIGIN + "/api/deradez/activate", {
        method: "POST",
        credentials: "same-origin",
        headers: { "content-type": "application/json" },
        body: JSON.stringify({ code }),
      }).catch(() => {});
    } catch (e) {}
  };

  const post = (message) => {
    window.postMessage(
      Object.assign(message, { source: EXT_SOURCE, version: PROTOCOL_VERSION, bridge: BRIDGE_NAME }),
      APP_ORIGIN,
    );
  };

  const errorText = (e) => {
    try {
      if (e === undefined || e === null) return UNKNOWN_ERROR;
      if (typeof e === "string") return e;
      if (e.message) return String(e.message);
      return String(e);
    } catch (_) {
      return UNKNOWN_ERROR;
    }
  };

  const orNull = (v) => (v === undefined ? null : v);

  const getActiveEhr = (requestId, data) => {
    const preferredEhr = typeof data.preferredEhr === "string" ? data.preferredEhr : null;
    invoke("ehr_get_active", { preferredEhr })
      .catch(() => null)
      .then((found) => {
        post({
          type: "GET_ACTIVE_EHR_RESPONSE",
          requestId,
          ehr: found ? orNull(found.ehr) : null,
          displayName: found ? orNull(found.displayName) : null,
          tabId: null,
          url: null,
          title: null,
        });
      })
      .catch(() => {});
  };

  const transferNote = (requestId, data) => {
    const fail = (e) => {
      try {
        post({ type: "TRANSFER_NOTE_RESPONSE", requestId, success: false, error: errorText(e) });
      } catch (_) {}
    };
    let args;
    try {
      args = { targetEhr: data.targetEhr ? String(data.targetEhr) : "", payload: data.payload == null ? {} : data.payload };
    } catch (e) {
      fail(e);
      return;
    }
    invoke("ehr_transfer", args)
      .then((answer) => {
        post({
          type: "TRANSFER_NOTE_RESPONSE",
          requestId,
          success: !!answer && answer.success === true,
          error: answer ? answer.error : undefined,
          details: answer ? answer.details : undefined,
        });
      })
      .catch(fail);
  };

  window.addEventListener("message", (event) => {
    // Only this window's own messages of its own origin: a frame or another window gets nothing.
    if (event.source !== window || event.origin !== APP_ORIGIN) return;
    const data = event.data;
    if (!data || typeof data !== "object" || data.source !== WEB_SOURCE || typeof data.requestId !== "string") return;
    if (data.type === "GET_ACTIVE_EHR") getActiveEhr(data.requestId, data);
    else if (data.type === "TRANSFER_NOTE") transferNote(data.requestId, data);
  });

  Object.defineProperty(window, "morvaneDesktop", {
    value: Object.freeze({ version: PAGE_OBJECT_VERSION, invoke, listen, __activate: activate }),
    writable: false,
    enumerable: false,
    configurable: false,
  });

  // The sign-in follow: the web app's session, asked at most once per spacing and never twice at
  // a time, is reported to the desktop; an answer that cannot be read reports nothing.
  let lastCheck = 0;
  let checking = false;
  const check = () => {
    const now = Date.now();
    if (checking || now - lastCheck < CHECK_SPACING_MS) return;
    checking = true;
    lastCheck = now;
    let answer;
    try {
      answer = request(APP_ORIGIN + "/api/deradez/activate?brief=1", {
        method: "GET",
        credentials: "same-origin",
        cache: "no-store",
      });
    } catch (e) {
      answer = Promise.reject(e);
    }
    answer
      .then((response) => (response.ok ? response.json() : null))
      .then((body) => {
        if (!body || typeof body !== "object" || typeof body.loggedIn !== "boolean") return undefined;
        return invoke("auth_web_session", {
          loggedIn: body.loggedIn,
          email: typeof body.email === "string" ? body.email : null,
        });
      })
      .catch(() => {})
      .finally(() => {
        checking = false;
      });
  };

  for (const name of ["pushState", "replaceState"]) {
    const original = history[name];
    if (typeof original !== "function") continue;
    history[name] = function (...args) {
      const result = original.apply(this, args);
      setTimeout(check, 0);
      return result;
    };
  }
  window.addEventListener("popstate", () => check());
  window.addEventListener("focus", () => check());
  check();

  const announce = () => post({ type: "EXTENSION_READY" });
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", announce, { once: true });
  else announce();
})();
)JS";

}  // namespace morvane::shell
