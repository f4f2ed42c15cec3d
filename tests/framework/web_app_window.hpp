#pragma once
// The program's two-layer main window as the tests need it: the window `main` with its local
// page, and the web app's view `morvane` inside it showing `url`.

#include <optional>
#include <string>

#include "base/error.hpp"
#include "framework/app.hpp"

namespace morvane::framework::testing {

inline base::Status open_main_with_web_app_view(const AppHandle& app, std::string url,
                                                std::optional<std::string> initialization_script = std::nullopt) {
  WindowDefinition main;
  main.label = "main";
  main.url = "index.html";
  if (auto made = app.create_window(main); !made) return base::fail(std::move(made.error()));
  WebViewDefinition web;
  web.label = "morvane";
  web.url = std::move(url);
  web.initialization_script = std::move(initialization_script);
  auto window = app.get_window("main");
  if (!window) return base::fail("the window main went away");
  if (auto added = window->add_webview(web); !added) return base::fail(std::move(added.error()));
  return {};
}

}  // namespace morvane::framework::testing
