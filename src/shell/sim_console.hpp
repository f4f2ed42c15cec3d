#pragma once
// The simulated desktop's console: the running program reads one request per line on standard
// input and acts as the desktop would. "quit" asks for exit code 0 (as the tray's quit item
// does), "exit N" for code N, "close LABEL" presses a window's close button, "destroy LABEL"
// destroys a window, "visible LABEL" reports whether a window is shown, "listen EVENT" reports
// every later event of that name with its payload, "screenshot LABEL FILE" writes a PNG picture of a web view once its page has
// loaded (with a window host that can take one). Unknown lines are reported on standard error; the end of input changes
// nothing.

#include <filesystem>
#include <functional>
#include <istream>
#include <memory>
#include <string_view>

#include "base/error.hpp"

#include "framework/app.hpp"
#include "framework/sim/host.hpp"

namespace morvane::shell {

// Carries out one console line.
void apply_console_line(std::string_view line, const framework::AppHandle& app, framework::SimWindowHost& host);

// The same for a desktop whose windows are not simulated: "destroy LABEL" closes the window
// through the application, "close LABEL" is not available.
void apply_console_line(std::string_view line, const framework::AppHandle& app);

// Reads `in` on a thread of its own until its end, from the moment the loop has run setup (a
// program that ends without setting up reads nothing); the thread never holds the application alive.
// Without a simulated host the lines act through the application alone.
// Takes the picture of a web view and writes it to a file; may wait for the page.
using ScreenshotFn = std::function<base::Status(std::string_view webview_label, const std::filesystem::path& file)>;

void start_sim_console(std::istream& in, const framework::AppHandle& app,
                       std::shared_ptr<framework::SimWindowHost> host, ScreenshotFn screenshot = {});

}  // namespace morvane::shell
