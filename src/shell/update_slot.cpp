/*
 * Guards one process-wide optional version string with a mutex; readers get a copy, so a later set
 * or clear never alters what they hold.
 */
#include "shell/update_slot.hpp"

#include <mutex>

namespace morvane::shell {
namespace {
std::mutex slot_mutex;
std::optional<std::string> slot;
}  // namespace

std::optional<std::string> update_ready() {
  std::lock_guard lock(slot_mutex);
  return slot;
}

void set_update_ready(std::string version) {
  std::lock_guard lock(slot_mutex);
  slot = std::move(version);
}

void clear_update_ready() {
  std::lock_guard lock(slot_mutex);
  slot.reset();
}

}  // namespace morvane::shell
