#pragma once
// Links of the application's own scheme and second launches. Neither is interpreted: a link or
// a second command line only brings the running instance's main window forward.

#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "framework/app.hpp"
#include "platform/url_schemes.hpp"

namespace morvane::shell {

inline constexpr std::string_view deep_link_event = "deep-link://new-url";

// "scheme:" followed by anything without blanks or control characters.
bool is_absolute_url(std::string_view text);
// Whether a "deep-link://new-url" payload (the JSON text of an array of absolute URLs, or that
// array itself) is well formed.
bool is_deep_link_payload(const json::Value& payload);

// The listener of "deep-link://new-url": a well-formed payload shows the main window; anything
// else is ignored silently.
void on_deep_link(const framework::AppHandle& app, const json::Value& payload);
// Subscribes on_deep_link for the rest of the run.
void listen_for_deep_links(const framework::AppHandle& app);

// Registers each configured scheme for the current user, in configuration order, so that the
// desktop starts this executable for its links. The first failure skips the rest, silently: the
// program runs as well without.
void register_url_schemes(const framework::AppHandle& app, platform::UrlSchemes* schemes);

// The links of the configured schemes among a launch's arguments, announced as one
// "deep-link://new-url" event; nothing when there is none.
void announce_deep_links(const framework::AppHandle& app, const std::vector<std::string>& args);

// A second launch shows the main window; its arguments and folder stay unread here.
void on_second_instance(const framework::AppHandle& app, std::vector<std::string> args, std::string cwd);

}  // namespace morvane::shell
