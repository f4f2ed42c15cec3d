#include "shell/run.hpp"

#include <cstdio>
#include <optional>

#include <fmt/format.h>

#include "assets/embedded_assets.hpp"
#include "base/log.hpp"
#include "base/panic.hpp"
#include "commands/commands.hpp"
#include "core/hotkeys.hpp"
#include "framework/acl.hpp"
#include "framework/plugins.hpp"
#include "manifest/app_config.hpp"
#include "platform/thread.hpp"
#include "shell/deep_links.hpp"
#include "shell/main_window.hpp"
#include "shell/setup.hpp"
#include "shell/update_slot.hpp"
#include "shell/web_sign_in.hpp"

namespace morvane::shell {

namespace {

constexpr std::string_view target = log::root_target;

// The single-instance facility's callback: the deep-link facility first announces the links of
// the application's schemes among the second launch's arguments, then the launch itself is
// handled (it only brings the main window forward).
void second_launch(const framework::AppHandle& app, std::vector<std::string> args, std::string cwd) {
  log::debug(target, "second launch handed over ({} arguments)", args.size());
  announce_deep_links(app, args);
  on_second_instance(app, std::move(args), std::move(cwd));
}

// Every global-shortcut event arrives here and goes to the dictation hotkey's registration.
void on_global_shortcut(const framework::AppHandle& app, const platform::Shortcut& shortcut,
                        platform::ShortcutState state) {
  core::on_global_shortcut(app, shortcut, state);
}

// Nullopt when the evaluation panicked (the hook has reported it).
std::optional<framework::Context> evaluate_context(const Desktop& desktop) {
  std::optional<framework::Context> context;
  bool panicked = false;
  auto builder = desktop.build_context ? desktop.build_context : &manifest::build_app_context;
  auto assets = assets::embedded_assets();
  auto thread = platform::spawn_thread(context_thread_name, context_stack_size, [&] {
    if (!base::catch_panics([&] { context = builder(std::move(assets)); })) panicked = true;
  });
  if (!thread) base::panic(fmt::format("unable to create thread with 8MiB stack: {}", thread.error().full()));
  thread->join();
  if (panicked || !context) {
    std::fputs("the generated application context panicked during creation\n", stderr);
    std::fflush(stderr);
    return std::nullopt;
  }
  return context;
}

int run_inner(Desktop desktop) {
  // Steps 1-3: logging from the environment.
  if (!log::install(log::config_from_env())) base::panic("unable to install the logger: one was installed before");
  // Step 4.
  base::install_panic_hook();

  // Steps 5-7: the builder, the plugins in their fixed order, then the handlers.
  framework::Builder builder;
  for (auto& plugin : program_plugins(desktop)) builder.plugin(std::move(plugin));
  commands::CommandEnvironment command_env;
  command_env.platform = desktop.platform;
  command_env.clock = desktop.clock;
  command_env.update_ready = &update_ready;
  // The web app's origin as setup fixes it: the environment does not change while the program runs.
  auto web_origin = std::make_shared<const std::string>(
      choose_web_app_url(desktop.platform.env ? desktop.platform.env->get(app_url_variable) : std::nullopt).origin());
  command_env.web_session.web_app_origin = [web_origin] { return std::optional<std::string>(*web_origin); };
  command_env.web_session.report = web_session_report(*web_origin);
  builder.invoke_handler(commands::make_invoke_handler(std::move(command_env)))
      .setup([platform = desktop.platform, clock = desktop.clock](const framework::AppHandle& app) {
        return setup_app(app, platform, clock);
      })
      .on_window_event(&on_window_event);
  builder.args(desktop.args).relauncher(desktop.relaunch).tray_host(desktop.tray);

  // Step 8.
  auto context = evaluate_context(desktop);
  if (!context) return base::panic_exit_code;

  // Every call passes the permission layer first; it starts from the context's manifest and the
  // local windows' grants, and setup adds the web app's grant to it while the program runs.
  auto access = std::make_shared<framework::acl::AccessControl>(context->access);
  builder.invoke_gate(framework::acl::invoke_gate(access));

  // Step 9.
  auto app = builder.build(std::move(*context), desktop.host);
  if (!app) base::panic(fmt::format("error while building Morvane: {}", app.error().full()));
  app->handle().manage(access);
  if (desktop.on_built) desktop.on_built(app->handle());

  // Step 10.
  return app->run(&on_run_event);
}

}  // namespace

std::vector<std::unique_ptr<framework::Plugin>> program_plugins(const Desktop& desktop) {
  std::vector<std::unique_ptr<framework::Plugin>> plugins;
  plugins.push_back(std::make_unique<framework::SingleInstancePlugin>(desktop.platform.single_instance,
                                                                      &second_launch, desktop.cwd));
  plugins.push_back(std::make_unique<framework::AutostartPlugin>(desktop.platform.autostart,
                                                                 std::vector<std::string>{"--hidden"}));
  plugins.push_back(
      std::make_unique<framework::UpdaterPlugin>(desktop.platform.net, desktop.platform.shell, desktop.updater));
  plugins.push_back(std::make_unique<framework::DeepLinkPlugin>());
  plugins.push_back(std::make_unique<framework::GlobalShortcutPlugin>(desktop.platform.shortcuts, &on_global_shortcut));
  return plugins;
}

std::string debug_exit_code(const std::optional<int>& code) {
  return code ? fmt::format("Some({})", *code) : std::string("None");
}

void on_run_event(const framework::AppHandle& app, const framework::RunEvent& event) {
  // Links the first launch was started with are announced as a later launch's are, once setup
  // has subscribed the listener and the loop is about to deliver them.
  if (std::holds_alternative<framework::RunReady>(event)) announce_deep_links(app, app.args());
  if (auto* req = std::get_if<framework::ExitRequested>(&event)) {
    log::warn(target, "exit requested (code: {})", debug_exit_code(req->code));
  } else if (std::holds_alternative<framework::Exiting>(event)) {
    log::warn(target, "app exiting");
  } else if (auto* w = std::get_if<framework::WindowRunEvent>(&event)) {
    if (w->kind == framework::WindowEventKind::destroyed) log::warn(target, "window destroyed: {}", w->label);
  }
}

int run(Desktop desktop) {
  int code = base::panic_exit_code;
  // A panic that reaches the entry point has been reported by the hook; it ends the process with 101.
  if (!base::catch_panics([&] { code = run_inner(std::move(desktop)); })) return base::panic_exit_code;
  return code;
}

}  // namespace morvane::shell
