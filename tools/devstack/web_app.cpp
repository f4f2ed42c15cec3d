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
}

std::vector<std::string> WebAppPeer::requests() const {
  std::vector<std::string> targets;
  for (const auto& r : server_.requests()) targets.push_back(r.path);
  return targets;
}

}  // namespace morvane::devstack
