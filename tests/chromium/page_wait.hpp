#pragma once
// Reading a page in the Chromium host from a test: an expression's value (or a text saying why
// there is none), and waiting for a view's document to have loaded.

#include <chrono>
#include <future>
#include <string>
#include <string_view>
#include <thread>

#include "base/json.hpp"
#include "framework/chromium/host.hpp"

namespace morvane::testing {

// The expression's value in the view's top-level document, or "<timed out>" / "<error: …>".
inline json::Value page_eval(framework::chromium::ChromiumHost& host, std::string_view view, std::string expr,
                             std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto f = host.evaluate(view, std::move(expr));
  if (f.wait_for(limit) != std::future_status::ready) return json::Value("<timed out>");
  auto r = f.get();
  return r ? *r : json::Value("<error: " + r.error().full() + ">");
}

// Waits (at most 20 s) until the view's document has loaded at a URL starting with `url_start`.
inline bool page_loaded(framework::chromium::ChromiumHost& host, std::string_view view, std::string_view url_start = {}) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end) {
    auto url = host.url(view);
    if (host.loaded(view) && url && url->starts_with(url_start)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace morvane::testing
