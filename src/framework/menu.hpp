#pragma once
// A menu item handle (tray menus): its id and its text, which may be changed while the menu is
// shown. Copies refer to the same item.

#include <memory>
#include <mutex>
#include <string>

namespace morvane::framework {

class MenuItem {
 public:
  MenuItem(std::string id, std::string text) : state_(std::make_shared<State>()) {
    state_->id = std::move(id);
    state_->text = std::move(text);
  }
  const std::string& id() const { return state_->id; }
  std::string text() const {
    std::lock_guard lock(state_->mu);
    return state_->text;
  }
  void set_text(std::string text) const {
    std::lock_guard lock(state_->mu);
    state_->text = std::move(text);
  }

 private:
  struct State {
    std::string id;
    mutable std::mutex mu;
    std::string text;
  };
  std::shared_ptr<State> state_;
};

}  // namespace morvane::framework
