/*
 * Turns launch arguments into a link event, and answers that event or a second launch by showing
 * the main window. The links travel as JSON text inside a JSON string, which the listener parses
 * and checks before it acts.
 */
#include "shell/deep_links.hpp"

#include "shell/main_window.hpp"

namespace morvane::shell {

namespace {
bool scheme_char(char c, bool first) {
  bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}
}  // namespace

bool is_absolute_url(std::string_view text) {
  // Only the part before the first colon must look like a scheme: "mailto:x" passes, "1a:x" fails
  // on its first character and ":x" has no scheme at all.
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  for (std::size_t i = 0; i < colon; ++i)
    if (!scheme_char(text[i], i == 0)) return false;
  // Read as unsigned, because bytes of non-ASCII text could be negative as plain char and would
  // then be refused as control characters.
  for (unsigned char c : text)
    if (c <= 0x20 || c == 0x7f) return false;
  return true;
}

bool is_deep_link_payload(const json::Value& payload) {
  const json::Value* array = &payload;
  // Declared outside the branch because array points at it after the branch ends.
  json::Value parsed;
  if (payload.is_string()) {
    auto value = json::parse(payload.as_string());
    if (!value) return false;
    parsed = std::move(*value);
    array = &parsed;
  }
  if (!array->is_array()) return false;
  // One bad entry refuses the whole payload, while an empty array passes.
  for (const auto& item : array->as_array())
    if (!item.is_string() || !is_absolute_url(item.as_string())) return false;
  return true;
}

void on_deep_link(const framework::AppHandle& app, const json::Value& payload) {
  // The links themselves carry no meaning here: a well-formed one only brings the window forward.
  if (is_deep_link_payload(payload)) show_main_window(app);
}

void listen_for_deep_links(const framework::AppHandle& app) {
  // The listener lives as long as the application; a weak handle keeps it from owning it.
  app.listen(std::string(deep_link_event), [weak = app.downgrade()](const json::Value& payload) {
    if (auto a = weak.lock()) on_deep_link(*a, payload);
  });
}

void register_url_schemes(const framework::AppHandle& app, platform::UrlSchemes* schemes) {
  if (!schemes) return;
  for (const auto& scheme : app.config().deep_link_schemes)
    if (!schemes->register_scheme(scheme)) return;
}

void announce_deep_links(const framework::AppHandle& app, const std::vector<std::string>& args) {
  json::Array links;
  // Starts at 1 because the first argument is by convention the program itself.
  for (std::size_t i = 1; i < args.size(); ++i) {
    for (const auto& scheme : app.config().deep_link_schemes) {
      const auto& arg = args[i];
      // The size test keeps the index in range. With the scheme "app", "app:x" matches but
      // "apple:x" does not, having 'l' at index 3. The break adds an argument once even if several
      // configured schemes match it.
      if (arg.size() > scheme.size() && arg.starts_with(scheme) && arg[scheme.size()] == ':') {
        links.emplace_back(arg);
        break;
      }
    }
  }
  if (links.empty()) return;
  (void)app.emit(deep_link_event, json::Value(json::to_compact(json::Value(std::move(links)))));
}

void on_second_instance(const framework::AppHandle& app, std::vector<std::string>, std::string) {
  show_main_window(app);
}

}  // namespace morvane::shell
