#pragma once
// The main window and the hosted web app: the web app's address and origin, the window `main`
// with the local view `main` under the web-app view `morvane`, showing and hiding it, links that
// leave the web app for the user's browser, and the web app's microphone grant.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/url.hpp"
#include "framework/app.hpp"
#include "platform/env.hpp"
#include "platform/shell.hpp"

namespace morvane::shell {

inline constexpr std::string_view builtin_app_url = "https://app.morvane.ai";
inline constexpr std::string_view app_url_variable = "MORVANE_APP_URL";
inline constexpr std::string_view main_label = "main";
inline constexpr std::string_view web_app_label = "morvane";
inline constexpr double main_width = 1280;
inline constexpr double main_height = 860;
inline constexpr double main_min_width = 1024;
inline constexpr double main_min_height = 700;

// The web app's address for an override value (the environment variable's, if set): an https
// URL, or an http one on this machine, trimmed and parsed; anything else gives the built-in
// address, silently.
base::Url choose_web_app_url(const std::optional<std::string>& override_value);

// The address fixed for this application: computed from the environment at its first use and
// kept in the application's state, so every later caller sees the same value.
const base::Url& web_app_url(const framework::AppHandle& app, const platform::Environment& env);
// The one already fixed; the built-in address while none is.
base::Url web_app_url(const framework::AppHandle& app);

// The settings-page suffixes by tab (0: dictation, 1: record transfer, 2: the desktop app).
std::optional<std::string_view> settings_suffix(int tab);
// The settings page of `tab` on the web app's own origin, whatever path the address has.
base::Result<std::string> settings_page_url(const base::Url& app_url, int tab);

// A new window asked for by a page of the web app: its own origin gets the view's own new
// window; anything else goes to the browser (commands::open_external_url) and no window opens.
framework::NewWindowDecision decide_new_window(platform::Shell& shell, const std::string& web_app_origin,
                                               std::string_view url);
// The microphone, asked for by the web app's own origin, is granted without a prompt; every
// other request keeps the view's default.
framework::PermissionDecision decide_permission(const std::string& web_app_origin, std::string_view origin,
                                                framework::PermissionKind kind);

// Builds the window `main` (hidden) with the local view `main` showing the embedded page.
base::Result<framework::Window> build_main_window(const framework::AppHandle& app);
// Adds the view `morvane` above the local view, loading the web app with the bridge script of its
// origin (shell/bridge.hpp) and the given handlers.
base::Status add_web_app_view(const framework::Window& window, const base::Url& app_url,
                              const std::string& web_app_origin, std::shared_ptr<platform::Shell> shell);

// Shows, restores, maximises (the first time in the process) and focuses the main window, then
// focuses the web-app view. Failures are dropped.
void show_main_window(const framework::AppHandle& app);
// Close turns into hide for the main window, and a resize or a change of scale lays its web-app
// view out again; other windows and events are left alone.
void on_window_event(const framework::Window& window, const framework::WindowEvent& event);
// Puts the view `morvane` over the whole client area of the window; nothing while the window's
// inner size is unknown or the view does not exist.
void layout_web_app_view(const framework::Window& window);

void open_settings_page(const framework::AppHandle& app, int tab);
base::Status reload_web_app_view(const framework::AppHandle& app);

}  // namespace morvane::shell
