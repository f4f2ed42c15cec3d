/*
 * Turns text lines into requests on the running application, so that a desktop's actions can be
 * driven from a stream. start_sim_console starts a detached thread that waits for a main-thread
 * task to signal, then reads lines and passes each to apply_line, which both apply_console_line
 * overloads also use. A null host or an empty screenshot function makes the requests that need it
 * fall through to the unknown-request report, except destroy, which then closes the window through
 * the application.
 */
#include "shell/sim_console.hpp"

#include <charconv>
#include <cstdio>
#include <future>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "base/json.hpp"

namespace morvane::shell {

namespace {
void apply_line(std::string_view line, const framework::AppHandle& app, framework::SimWindowHost* host,
                const ScreenshotFn& screenshot = {}) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
  // The verb ends at the first space and the rest is kept whole: "listen a b" gives the verb
  // "listen" and the event name "a b".
  auto space = line.find(' ');
  std::string_view verb = line.substr(0, space);
  std::string_view rest = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
  if (verb.empty()) return;
  if (verb == "quit") {
    app.exit(0);
  } else if (verb == "exit") {
    int code = 0;
    auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), code);
    // The number must use up the whole rest: "7x" parses as 7 but stops at the x and is refused,
    // as is an empty rest.
    if (ec != std::errc() || p != rest.data() + rest.size()) {
      fmt::print(stderr, "sim console: exit needs a number, got `{}`\n", rest);
      return;
    }
    app.exit(code);
  } else if (verb == "close" && !rest.empty() && host) {
    host->user_close(rest);
  } else if (verb == "destroy" && !rest.empty() && host) {
    host->destroy(rest);
  } else if (verb == "destroy" && !rest.empty()) {
    if (auto w = app.get_window(rest)) (void)w->close();
  } else if (verb == "visible" && !rest.empty()) {
    auto window = app.get_window(rest);
    auto shown = window ? window->is_visible() : base::Result<bool>(base::fail("no such window"));
    if (shown) {
      fmt::print(stderr, "sim console: window {} is {}\n", rest, *shown ? "shown" : "hidden");
    } else {
      fmt::print(stderr, "sim console: window {}: {}\n", rest, shown.error().message());
    }
  } else if (verb == "listen" && !rest.empty()) {
    // Registered on the main thread, where the listeners run.
    app.run_on_main_thread([weak = app.downgrade(), event = std::string(rest)] {
      auto a = weak.lock();
      if (!a) return;
      a->listen(event, [event](const json::Value& payload) {
        fmt::print(stderr, "sim console: {} {}\n", event, json::to_compact(payload));
      });
      fmt::print(stderr, "sim console: listening to {}\n", event);
    });
  } else if (verb == "screenshot" && screenshot && rest.find(' ') != std::string_view::npos) {
    auto label = rest.substr(0, rest.find(' '));
    // Only the first space separates label and file, so the path may itself contain spaces.
    std::filesystem::path file(std::string(rest.substr(rest.find(' ') + 1)));
    if (auto st = screenshot(label, file); !st) {
      fmt::print(stderr, "sim console: screenshot of {} failed: {}\n", label, st.error().message());
    } else {
      fmt::print(stderr, "sim console: screenshot of {} written to {}\n", label, file.string());
    }
  } else {
    fmt::print(stderr, "sim console: unknown request `{}`\n", line);
  }
}
}  // namespace

void apply_console_line(std::string_view line, const framework::AppHandle& app, framework::SimWindowHost& host) {
  apply_line(line, app, &host);
}

void apply_console_line(std::string_view line, const framework::AppHandle& app) { apply_line(line, app, nullptr); }

void start_sim_console(std::istream& in, const framework::AppHandle& app,
                       std::shared_ptr<framework::SimWindowHost> host, ScreenshotFn screenshot) {
  // The desktop acts on a running program: a line read while it is still being built (a "quit"
  // already waiting on standard input) would end it before its setup ever ran. A task queued
  // now runs once setup is done; one the loop drops unrun (no setup at all) ends the console.
  auto running = std::make_shared<std::promise<void>>();
  // The future is taken before the promise moves into the task, which is then its only owner: if
  // the task is destroyed unrun, the promise goes with it and get throws instead of waiting
  // forever.
  auto started = running->get_future();
  app.run_on_main_thread([running = std::move(running)] { running->set_value(); });
  std::thread([&in, weak = app.downgrade(), host = std::move(host), screenshot = std::move(screenshot),
               started = std::move(started)]() mutable {
    try {
      started.get();
    } catch (const std::future_error&) {
      return;
    }
    std::string line;
    while (std::getline(in, line)) {
      // Locked afresh for each line, so no strong handle is held while getline blocks.
      auto app = weak.lock();
      if (!app) return;
      apply_line(line, *app, host.get(), screenshot);
    }
  }).detach();
}

}  // namespace morvane::shell
