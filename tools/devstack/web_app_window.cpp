/*
 * Opens the program's main window on a given web app, with the test rig's platform and controller
 * behind its commands, and lets the caller drive the page. open() builds the application, runs its
 * loop on a thread of its own and returns only when setup has finished or failed. eval() and go()
 * then work from the calling thread through the host and the application's handle, and the
 * destructor ends the loop and joins it.
 */
#include "devstack/web_app_window.hpp"

#include <chrono>
#include <future>

#include "assets/embedded_assets.hpp"
#include "framework/acl.hpp"
#include "manifest/app_config.hpp"
#include "shell/bridge.hpp"
#include "shell/main_window.hpp"

namespace morvane::devstack {

base::Result<std::unique_ptr<WebAppWindow>> WebAppWindow::open(DesktopRig& rig, const std::string& web_app_url,
                                                               commands::WebSession web_session) {
  std::unique_ptr<WebAppWindow> w(new WebAppWindow);
  auto started = framework::chromium::ChromiumHost::start();
  if (!started) return base::fail(std::move(started).error().context("starting the browser"));
  w->host_ = *started;

  const base::Url url = shell::choose_web_app_url(web_app_url);
  w->origin_ = url.origin();
  auto context = manifest::build_app_context(assets::embedded_assets());
  // Made before build takes the context over. The gate and the application share this one object,
  // so both see the same grants.
  auto access = std::make_shared<framework::acl::AccessControl>(context.access);
  commands::CommandEnvironment env;
  env.platform = rig.platform;
  env.clock = rig.options.clock;
  // Replaces whatever origin the caller's session had, so the commands, the bridge's grant and the
  // view all use the chosen address's origin.
  web_session.web_app_origin = [origin = w->origin_] { return std::optional<std::string>(origin); };
  env.web_session = std::move(web_session);

  framework::Builder builder;
  builder.invoke_gate(framework::acl::invoke_gate(access))
      .invoke_handler(commands::make_invoke_handler(std::move(env)))
      .setup([controller = rig.controller, access, url, origin = w->origin_,
              shell = rig.platform.shell](const framework::AppHandle& app) -> base::Status {
        app.manage(controller);
        app.manage(access);
        auto window = shell::build_main_window(app);
        if (!window) return base::fail(std::move(window).error());
        // Comes before the view is added, so the page cannot load and call the bridge ahead of its
        // grant.
        if (auto st = shell::grant_web_app_bridge(app, origin); !st) return st;
        if (auto st = shell::add_web_app_view(*window, url, origin, shell); !st) return st;
        (void)window->show();
        return {};
      });
  auto built = builder.build(std::move(context), w->host_);
  if (!built) return base::fail(std::move(built).error().context("building the web app's window"));
  w->app_.emplace(std::move(*built));
  std::promise<int> ended;
  auto code = ended.get_future();
  // The thread keeps a plain pointer into app_, which stays valid when `w` is returned because the
  // WebAppWindow itself does not move. The loop has to be joined before app_ goes away.
  w->loop_ = std::thread([app = &*w->app_, ended = std::move(ended)]() mutable { ended.set_value(app->run(nullptr)); });
  // Setup has run once the loop carries out what is queued behind it; a failed setup ends it.
  std::promise<void> ran;
  auto set_up = ran.get_future();
  w->app_->handle().run_on_main_thread([&ran] { ran.set_value(); });
  // Both futures are watched, since waiting for set_up alone could last forever once the loop has
  // ended.
  while (set_up.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
    if (code.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      // Joined here, so the destructor finds nothing to stop.
      w->loop_.join();
      return base::failf("the web app's window did not start (exit code {})", code.get());
    }
  }
  return w;
}

WebAppWindow::~WebAppWindow() {
  if (app_ && loop_.joinable()) {
    app_->handle().exit(0);
    loop_.join();
  }
}

// A timeout or a failed evaluation comes back as a string, "<timed out>" or "<error: ...>", so the
// caller sees it where it expected the value.
json::Value WebAppWindow::eval(std::string expression) {
  auto f = host_->evaluate(shell::web_app_label, std::move(expression));
  if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return json::Value("<timed out>");
  auto r = f.get();
  return r ? *r : json::Value("<error: " + r.error().full() + ">");
}

bool WebAppWindow::go(const std::string& url) {
  // Marks the old document. The new page has a fresh window without the mark; otherwise going to
  // the address already shown would succeed at once on the old page. A navigation that kept the
  // same document would keep the mark and end in false.
  eval("window.__leaving = true");
  auto view = app_->handle().get_webview(shell::web_app_label);
  if (!view || !view->navigate(url)) return false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end) {
    auto v = eval("!window.__leaving && document.readyState === 'complete' ? location.href : ''");
    // A prefix is enough, so a page that adds a query or fragment to its address still counts as
    // reached.
    if (v.is_string() && v.as_string().starts_with(url)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace morvane::devstack
