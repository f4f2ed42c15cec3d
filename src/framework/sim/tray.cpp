/*
 * Keeps tray icons in a map by identifier and turns a test's clicks and menu choices into events
 * for the attached sink. Map and sink share one mutex, which is released before the sink runs, so
 * that a handler may create or remove icons itself.
 */
#include "framework/sim/tray.hpp"

namespace morvane::framework {

void SimTray::attach(std::function<void(TrayEvent)> sink) {
  std::lock_guard lock(mu_);
  sink_ = std::move(sink);
}

// An existing icon is not replaced: to change its definition, remove it first.
base::Status SimTray::create(const TrayDefinition& def) {
  std::lock_guard lock(mu_);
  if (def.id.empty()) return base::fail("a tray icon needs an identifier");
  if (icons_.contains(def.id)) return base::failf("a tray icon with the id `{}` already exists", def.id);
  icons_.emplace(def.id, def);
  return {};
}

base::Status SimTray::remove(std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = icons_.find(id);
  if (it == icons_.end()) return base::failf("tray icon not found: {}", id);
  icons_.erase(it);
  return {};
}

bool SimTray::has(std::string_view id) const {
  std::lock_guard lock(mu_);
  return icons_.contains(id);
}

std::optional<TrayDefinition> SimTray::icon(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = icons_.find(id);
  if (it == icons_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> SimTray::menu_texts(std::string_view id) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  auto it = icons_.find(id);
  if (it == icons_.end()) return out;
  // Asks the item for its text on each call; no copy of the texts is kept here.
  for (auto& item : it->second.menu) out.push_back(item.text());
  return out;
}

void SimTray::send(TrayEvent ev) {
  std::function<void(TrayEvent)> sink;
  {
    std::lock_guard lock(mu_);
    sink = sink_;
  }
  if (sink) sink(std::move(ev));
}

// A click on an unknown icon sends nothing.
void SimTray::click(std::string_view id) {
  if (!has(id)) return;
  send(TrayEvent{std::string(id), TrayEventKind::click, {}});
}

bool SimTray::choose(std::string_view id, std::string_view item_id) {
  {
    std::lock_guard lock(mu_);
    auto it = icons_.find(id);
    if (it == icons_.end()) return false;
    bool found = false;
    for (auto& item : it->second.menu) found = found || item.id() == item_id;
    if (!found) return false;
  }
  // Sent outside the block above, since send takes the same mutex.
  send(TrayEvent{std::string(id), TrayEventKind::menu, std::string(item_id)});
  return true;
}

}  // namespace morvane::framework
