/*
 * Checks what a platform's window service reports about windows of another process: the foreground
 * window, its thread, image and focus, visibility, and the monitors. A case usually opens a window
 * with `target`, queries `p().windows`, and compares the answers with what the target says about
 * itself. Changes that reach the target's thread late are waited for through `host_`, which can
 * also name a reason to skip a case. Handles that belong to no window must give a failure or an
 * empty text.
 */
#include <algorithm>
#include <cctype>

#include "base/unicode.hpp"
#include "contract/host.hpp"
#include "platform/clipboard.hpp"
#include "platform/windows.hpp"

namespace morvane::contract {
namespace {

using platform::ShowCommand;
using platform::WindowHandle;

std::string lower(std::string_view s) { return unicode::ascii_lower(s); }

TEST_F(Contract, ForegroundWindowIsTheTargetsWithItsProcess) {
  const Target t = target("Förgrundsmål ✓");
  auto& w = *p().windows;
  ASSERT_EQ(w.foreground_window(), t.window);
  auto thread = w.window_thread(t.window);
  ASSERT_TRUE(thread);
  EXPECT_EQ(thread->process_id, t.pid);
  EXPECT_NE(thread->process_id, w.current_process_id());
  EXPECT_EQ(w.window_thread(t.edit)->process_id, t.pid);

  auto image = w.process_image_path(t.pid);
  ASSERT_TRUE(image);
  const std::string path = lower(*image);
  const std::string name = lower(t.image_name);
  // Guards the subtraction below, which would wrap around if the path were shorter than the name.
  // Only the end of the path is compared, in lower case, because the folder is not known here.
  ASSERT_GE(path.size(), name.size());
  EXPECT_EQ(path.substr(path.size() - name.size()), name);

  EXPECT_EQ(w.title(t.window), "Förgrundsmål ✓");
  EXPECT_EQ(lower(w.class_name(t.edit)), "edit");
  auto all = w.top_level_windows();
  EXPECT_NE(std::find(all.begin(), all.end(), t.window), all.end());
}

TEST_F(Contract, FocusOfTheTargetsThread) {
  const Target t = target("Fokusmål");
  if (auto why = host_->unsupported(Capability::other_process_focus); !why.empty()) GTEST_SKIP() << why;
  auto& w = *p().windows;
  const auto thread = w.window_thread(t.window);
  ASSERT_TRUE(thread);
  // The target's thread moves its focus into the edit when the activation reaches it, a moment
  // after the window came to the foreground.
  decltype(w.gui_thread_focus(thread->thread_id)) focus;
  // The result of the wait is not used: the last answer stays in `focus`, so the checks below show
  // what was actually there.
  host_->eventually([&] {
    focus = w.gui_thread_focus(thread->thread_id);
    return focus && focus->focus == t.edit && focus->active == t.window;
  });
  ASSERT_TRUE(focus);
  EXPECT_EQ(focus->focus, t.edit);
  EXPECT_EQ(focus->active, t.window);
}

TEST_F(Contract, MissingWindowsAreReportedNotGuessed) {
  auto& w = *p().windows;
  const WindowHandle gone{0x7FFF0000};
  EXPECT_FALSE(w.window_thread(gone));
  EXPECT_EQ(w.class_name(gone), "");
  EXPECT_EQ(w.title(gone), "");
  EXPECT_FALSE(w.send_paste(gone, std::chrono::milliseconds(100)));
  EXPECT_FALSE(w.post_paste(gone));
  EXPECT_FALSE(w.show_async(gone, ShowCommand::hide));
  EXPECT_FALSE(w.monitor_for_window(gone));
  EXPECT_FALSE(w.process_image_path(0x7FFFFFF0));
}

TEST_F(Contract, ShowAsyncHidesAndRestores) {
  const Target t = target("Visningsmål");
  auto& w = *p().windows;
  ASSERT_TRUE(w.is_visible(t.window));
  ASSERT_TRUE(w.show_async(t.window, ShowCommand::hide));
  // The helper answers with the visibility it saw, not with whether the wait succeeded, so false
  // is the wanted result here and true after the restore.
  EXPECT_FALSE(host_->wait_for_visible(t, false));
  ASSERT_TRUE(w.show(t.window, ShowCommand::restore));
  EXPECT_TRUE(host_->wait_for_visible(t, true));
  EXPECT_FALSE(w.is_minimized(t.window));
}

TEST_F(Contract, MonitorsHaveAreasAndAScale) {
  const Target t = target("Skärmmål");
  auto& w = *p().windows;
  auto all = w.monitors();
  ASSERT_FALSE(all.empty());
  for (const auto& m : all) {
    EXPECT_GT(m.area.width, 0);
    EXPECT_GT(m.area.height, 0);
    EXPECT_GT(m.scale, 0.0);
  }
  auto mine = w.monitor_for_window(t.window);
  ASSERT_TRUE(mine);
  EXPECT_GT(mine->work_area.width, 0);
}

}  // namespace
}  // namespace morvane::contract
