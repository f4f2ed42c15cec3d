#include "devstack/web_app.hpp"

#include <fmt/format.h>

namespace morvane::devstack {

namespace {

std::string page(std::string_view name, std::string_view title, std::string_view body) {
  return fmt::format(R"(<!doctype html>
<html lang="sv"><head><meta charset="utf-8"><title>{1}</title>
<style>body {{ font-family: sans-serif; margin: 2rem; }} nav a {{ margin-right: 1rem; }}</style>
</head><body>
<nav><a href="/">Översikt</a>
<a href="/dashboard/settings?tab=desktop-dictation">Diktering</a>
<a href="/dashboard/settings?tab=desktop-journal">Journalöverföring</a>
<a href="/dashboard/settings?tab=desktop-app">Inställningar</a></nav>
<h1>{1}</h1>
{2}
<script>window.webAppPage = {0:?};</script>
</body></html>)",
                     std::string(name), title, body);
}

peers::Reply html(std::string body) {
  peers::Reply r;
  r.body = std::move(body);
  r.content_type = "text/html; charset=utf-8";
  return r;
}

}  // namespace

WebAppPeer::WebAppPeer() {
  const std::string dashboard = page("dashboard", "Morvane – översikt", fmt::format(R"html(
<p>Välkommen. Skrivbordsappen visar den här sidan i sitt huvudfönster.</p>
<p><a id="external" href="{}" target="_blank" rel="noopener">Guide på en annan webbplats</a></p>
<p><button id="popup" onclick="window.ownWindow = window.open('/popup', '_blank')">Öppna ett eget fönster</button></p>)html",
                                                                                    external_link));
  server_.route("GET", "/", [dashboard](const peers::RecordedRequest&) { return html(dashboard); });
  server_.route("GET", "/dashboard", [dashboard](const peers::RecordedRequest&) { return html(dashboard); });
  const std::pair<const char*, const char*> tabs[] = {
      {"desktop-dictation", "Inställningar – diktering"},
      {"desktop-journal", "Inställningar – journalöverföring"},
      {"desktop-app", "Inställningar – skrivbordsappen"},
  };
  for (const auto& [tab, title] : tabs) {
    auto body = page(fmt::format("settings:{}", tab), title, "<p>Inställningarna för skrivbordsappen.</p>");
    server_.route("GET", fmt::format("/dashboard/settings?tab={}", tab),
                  [body](const peers::RecordedRequest&) { return html(body); });
  }
  auto popup = page("popup", "Morvane – eget fönster", "<p>Ett fönster som webbappen själv öppnade.</p>");
  server_.route("GET", "/popup", [popup](const peers::RecordedRequest&) { return html(popup); });
  add_note_page();
}

void WebAppPeer::add_note_page() {
  // What a web app does with the bridge: it asks for the open record system when the desktop
  // announces itself, and posts the note with a request id whose response it waits for. Only
  // messages of this window and origin are taken as the bridge's.
  auto body = page("note", "Morvane – anteckning", R"html(
<p>Journalsystem: <strong id="ehr-indicator">okänt</strong>
<button type="button" id="ehr-refresh">Uppdatera</button></p>
<form id="note" onsubmit="return false">
<p><label>Överför till <select id="target">
<option value="takecare">TakeCare</option><option value="cosmic">Cosmic</option></select></label></p>
<p><label>Kontaktorsak<br><textarea data-heading="Kontaktorsak" rows="2" cols="70">Hosta sedan en vecka.</textarea></label></p>
<p><label>Anamnes<br><textarea data-heading="Anamnes" rows="3" cols="70">Patienten mår bra och har inga besvär.</textarea></label></p>
<p><label>Status<br><textarea data-heading="Status" rows="2" cols="70">AT gott. Pulm: normala andningsljud.</textarea></label></p>
<p><label>Bedömning<br><textarea data-heading="Bedömning" rows="2" cols="70">Trolig virusinfektion.</textarea></label></p>
<p><label>Plan<br><textarea data-heading="Plan" rows="2" cols="70">Åter vid försämring.</textarea></label></p>
<p><label>Diagnoser, en per rad<br><textarea id="diagnoses" rows="2" cols="20">J06.9</textarea></label></p>
<p><button type="button" id="transfer">Överför till journalen</button></p>
</form>
<h2>Svar</h2>
<pre id="transfer-result"></pre>
<script>
(() => {
  const indicator = document.getElementById("ehr-indicator");
  const target = document.getElementById("target");
  const result = document.getElementById("transfer-result");
  const waiting = new Map();
  let next = 1;
  window.bridgeMessages = [];
  const ask = (message) => new Promise((resolve) => {
    const requestId = "note-" + next++;
    waiting.set(requestId, resolve);
    window.postMessage(Object.assign({ source: "morvane-web", requestId }, message), location.origin);
  });
  const refreshEhr = async () => {
    const answer = await ask({ type: "GET_ACTIVE_EHR", preferredEhr: target.value });
    window.activeEhr = answer;
    indicator.textContent = answer.displayName || "inget journalsystem är öppet";
    if (answer.ehr && [...target.options].some((o) => o.value === answer.ehr)) target.value = answer.ehr;
    return answer;
  };
  window.refreshEhr = refreshEhr;
  window.transferNote = async () => {
    const parsedSections = [...document.querySelectorAll("textarea[data-heading]")]
      .map((t) => ({ heading: t.dataset.heading, content: t.value }))
      .filter((s) => s.content.trim() !== "");
    const diagnoses = document.getElementById("diagnoses").value.split("\n").map((d) => d.trim()).filter(Boolean);
    result.textContent = "Överför …";
    const answer = await ask({ type: "TRANSFER_NOTE", targetEhr: target.value, payload: { parsedSections, diagnoses } });
    window.lastTransfer = answer;
    result.textContent = JSON.stringify(answer, null, 2);
    return answer;
  };
  window.addEventListener("message", (event) => {
    if (event.source !== window || event.origin !== location.origin) return;
    const data = event.data;
    if (!data || data.source !== "morvane-extension") return;
    window.bridgeMessages.push(data);
    if (data.type === "EXTENSION_READY") {
      refreshEhr();
      return;
    }
    const done = waiting.get(data.requestId);
    if (done) {
      waiting.delete(data.requestId);
      done(data);
    }
  });
  document.getElementById("ehr-refresh").onclick = () => refreshEhr();
  document.getElementById("transfer").onclick = () => window.transferNote();
  if (!window.morvaneDesktop) indicator.textContent = "skrivbordsappen saknas";
})();
</script>)html");
  server_.route("GET", note_path, [body](const peers::RecordedRequest&) { return html(body); });
}

std::vector<peers::RecordedRequest> WebAppPeer::recorded_requests() const { return server_.requests(); }

void WebAppPeer::script(std::string method, std::string target, peers::Reply reply) {
  server_.script(std::move(method), std::move(target), std::move(reply));
}

std::vector<std::string> WebAppPeer::requests() const {
  std::vector<std::string> targets;
  for (const auto& r : server_.requests()) targets.push_back(r.path);
  return targets;
}

}  // namespace morvane::devstack
