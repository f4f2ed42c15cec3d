/*
 * Builds and drives the main window, which holds a local page and the hosted web app as two web
 * views. A frame object in the application's state carries the web app's address, its origin and
 * the maximise flag. The web_app_url overload that takes an environment creates that frame; until
 * it has run, the other overload answers with the built-in address and showing the window does not
 * maximise it. Comparing origins decides which new windows open inside the application and who
 * gets the microphone without a prompt.
 */
#include "shell/main_window.hpp"

#include <array>
#include <atomic>

#include "base/log.hpp"
#include "base/panic.hpp"
#include "base/unicode.hpp"
#include "commands/commands.hpp"
#include "shell/bridge.hpp"

namespace morvane::shell {

namespace {

constexpr std::string_view shell_target = "morvane_deradez_desktop::shell";

// What the application fixes once: the web app's address, its origin, and whether the main
// window was maximised already.
struct WebAppFrame {
  // Members are initialised in declaration order, so origin is computed from the url already
  // stored. Declaring origin first would read url before it exists.
  explicit WebAppFrame(base::Url u) : url(std::move(u)), origin(url.origin()) {}
  const base::Url url;
  const std::string origin;
  std::atomic<bool> maximized_once{false};
};

// Plain http is accepted only for the hosts a browser treats as this machine's own.
bool local_http_host(std::string_view host) {
  if (host == "localhost" || host == "127.0.0.1" || host == "[::1]") return true;
  // The leading dot is required: "app.localhost" passes and "mylocalhost" does not.
  return host.size() >= 10 && host.ends_with(".localhost");
}

base::Url builtin_url() {
  auto url = base::Url::parse(builtin_app_url);
  // The text is a constant of the program, so a parse failure is a programming error and not
  // something a caller could handle.
  if (!url) base::panic("default app URL is valid");
  return *url;
}

std::shared_ptr<WebAppFrame> frame_of(const framework::AppHandle& app) { return app.try_state<WebAppFrame>(); }

}  // namespace

// An override that is absent, cannot be parsed, has another scheme or uses plain http for a remote
// host falls back to the built-in address without an error. Surrounding blanks are trimmed before
// parsing.
base::Url choose_web_app_url(const std::optional<std::string>& override_value) {
  if (!override_value) return builtin_url();
  auto url = base::Url::parse(unicode::trim(*override_value));
  if (!url) return builtin_url();
  if (url->scheme() == "https") return *url;
  if (url->scheme() == "http" && local_http_host(url->host())) return *url;
  return builtin_url();
}

const base::Url& web_app_url(const framework::AppHandle& app, const platform::Environment& env) {
  // The environment is read only while no frame exists, so a later change of the variable has no
  // effect. The returned reference points into the frame and relies on the application's state
  // keeping it.
  if (auto frame = frame_of(app)) return frame->url;
  app.manage(std::make_shared<WebAppFrame>(choose_web_app_url(env.get(app_url_variable))));
  // The first registration stays: a concurrent first use sees the same value.
  return frame_of(app)->url;
}

// Returns a copy, since the fallback is a temporary, and never creates the frame.
base::Url web_app_url(const framework::AppHandle& app) {
  if (auto frame = frame_of(app)) return frame->url;
  return builtin_url();
}

std::optional<std::string_view> settings_suffix(int tab) {
  static constexpr std::array<std::string_view, 3> suffixes = {
      "/dashboard/settings?tab=desktop-dictation",
      "/dashboard/settings?tab=desktop-journal",
      "/dashboard/settings?tab=desktop-app",
  };
  // Both ends are checked before the cast to an unsigned index: 2 gives the last suffix, while -1
  // and 3 give nullopt.
  if (tab < 0 || tab >= static_cast<int>(suffixes.size())) return std::nullopt;
  return suffixes[static_cast<std::size_t>(tab)];
}

base::Result<std::string> settings_page_url(const base::Url& app_url, int tab) {
  auto suffix = settings_suffix(tab);
  if (!suffix) return base::failf("no settings tab {}", tab);
  // The suffix is an absolute path: it replaces path, query and fragment and keeps the origin.
  auto resolved = base::Url::parse(app_url.origin() + std::string(*suffix));
  if (!resolved) return base::fail(std::move(resolved).error());
  return resolved->text();
}

framework::NewWindowDecision decide_new_window(platform::Shell& shell, const std::string& web_app_origin,
                                               std::string_view url) {
  auto parsed = base::Url::parse(url);
  // An address that cannot be parsed gets the text "null", which equals no http or https origin,
  // so it takes the external path below.
  std::string origin = parsed ? parsed->origin() : std::string("null");
  if (origin == web_app_origin) return framework::NewWindowDecision::allow;
  // The link is handed to the system's shell and the in-app window is denied either way; a failure
  // to open it is only logged.
  if (auto st = commands::open_external_url(&shell, url); !st)
    log::warn(shell_target, "opening an external link failed: {}", st.error().message());
  return framework::NewWindowDecision::deny;
}

framework::PermissionDecision decide_permission(const std::string& web_app_origin, std::string_view origin,
                                                framework::PermissionKind kind) {
  // Other kinds go to the prompt even when the web app itself asks.
  if (kind != framework::PermissionKind::microphone) return framework::PermissionDecision::ask;
  if (origin == web_app_origin) return framework::PermissionDecision::allow;
  // Hosts report the requesting document's origin; a full URL is compared by its origin.
  if (auto parsed = base::Url::parse(origin); parsed && parsed->origin() == web_app_origin)
    return framework::PermissionDecision::allow;
  return framework::PermissionDecision::ask;
}

base::Result<framework::Window> build_main_window(const framework::AppHandle& app) {
  framework::WindowDefinition def;
  def.label = std::string(main_label);
  def.title = app.config().product_name.empty() ? std::string("Morvane") : app.config().product_name;
  def.width = main_width;
  def.height = main_height;
  def.min_width = main_min_width;
  def.min_height = main_min_height;
  def.center = true;
  // Created hidden; show_main_window makes it visible and maximises it on the first show.
  def.visible = false;
  auto window = app.create_window(def);
  if (!window) return base::failf("building the main window: {}", window.error().message());
  framework::WebViewDefinition local;
  local.label = std::string(main_label);
  local.url = "index.html";
  if (auto view = window->add_webview(local); !view)
    return base::failf("adding the app webview: {}", view.error().message());
  return *window;
}

base::Status add_web_app_view(const framework::Window& window, const base::Url& app_url,
                              const std::string& web_app_origin, std::shared_ptr<platform::Shell> shell) {
  framework::WebViewDefinition def;
  def.label = std::string(web_app_label);
  def.url = app_url.text();
  // The script does nothing useful on a page whose origin differs from the one written in, so
  // web_app_origin must be the origin of app_url. The matching capability comes separately from
  // grant_web_app_bridge.
  def.initialization_script = bridge_script(web_app_origin);
  // This view does not follow the window by itself: it is laid out on every resize.
  def.size = window.inner_size().value_or(framework::LogicalSize{main_width, main_height});
  // The handler can run long after this function has returned, so it shares ownership of the shell
  // and keeps its own copy of the origin. Without a shell every new window is denied, including
  // those of the web app.
  def.on_new_window = [shell, web_app_origin](std::string_view url) {
    if (!shell) return framework::NewWindowDecision::deny;
    return decide_new_window(*shell, web_app_origin, url);
  };
  if (auto view = window.add_webview(def); !view)
    return base::failf("adding the Morvane webview: {}", view.error().message());
  return {};
}

void show_main_window(const framework::AppHandle& app) {
  if (auto window = app.get_window(main_label)) {
    (void)window->show();
    (void)window->unminimize();
    auto frame = frame_of(app);
    // The exchange returns the old value, so exactly one call sees false and maximises, even with
    // concurrent callers. Later shows leave the size the user chose. Without a frame the flag is
    // untouched, and a later show can still maximise.
    bool first = frame ? !frame->maximized_once.exchange(true) : false;
    if (first) (void)window->maximize();
    (void)window->set_focus();
  }
  // Comes after the window's own focus call, so that the web app's view is the last to ask for
  // focus.
  if (auto view = app.get_webview(web_app_label)) (void)view->set_focus();
}

void layout_web_app_view(const framework::Window& window) {
  auto size = window.inner_size();
  // With no known size the view keeps its previous bounds.
  if (!size) return;
  for (const auto& view : window.webviews())
    if (view.label() == web_app_label) (void)view.set_bounds({0, 0}, *size);
}

void on_window_event(const framework::Window& window, const framework::WindowEvent& event) {
  if (window.label() != main_label) return;
  // The window stays with its views and pages; only its visibility changes.
  if (event.kind == framework::WindowEventKind::close_requested) (void)window.hide();
  // The size is in logical units, so a scale change alters it even when the pixels stay the same:
  // 1200 pixels are 1200 units at scale 1 but 800 at 1.5.
  if (event.kind == framework::WindowEventKind::resized || event.kind == framework::WindowEventKind::scale_factor_changed)
    layout_web_app_view(window);
}

void open_settings_page(const framework::AppHandle& app, int tab) {
  // Shown first, so the user gets the window even when the view is absent or the tab number is out
  // of range.
  show_main_window(app);
  auto view = app.get_webview(web_app_label);
  if (!view) return;
  auto url = settings_page_url(web_app_url(app), tab);
  if (!url) {
    log::warn(shell_target, "settings URL: {}", url.error().message());
    return;
  }
  if (auto st = view->navigate(*url); !st) log::warn(shell_target, "opening the settings failed: {}", st.error().message());
}

base::Status reload_web_app_view(const framework::AppHandle& app) {
  auto view = app.get_webview(web_app_label);
  // No view means nothing to reload, which counts as success.
  if (!view) return {};
  if (auto st = view->reload(); !st) return base::failf("reloading Morvane: {}", st.error().message());
  return {};
}

}  // namespace morvane::shell
