// UI Automation calls that never return: the transfer and the learning session answer after the
// bound on the clock, and the work given up on types and learns nothing afterwards.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "ehr/fieldmap.hpp"
#include "ehr/learn.hpp"
#include "ehr/transfer_fixture.hpp"
#include "ehr/watched.hpp"

namespace morvane::ehr {
namespace {

using namespace std::chrono_literals;
using platform::sim::SimCall;
using platform::sim::SimClientCall;
using testing::note;
using testing::TransferDesk;

// What a test waits for in real time before it calls a step lost.
constexpr auto real_patience = 5s;

struct HangPoint {
  const char* what;
  // Makes one call of the transfer hang.
  std::function<void(platform::sim::SimAutomation&, const platform::sim::RecordWindow&)> hang;
  // The fields the transfer had written when the call hung.
  std::map<std::string, std::string> written_before;
};

TEST(HangingAutomation, ATransferAnswersAfterTheBoundAndTypesNothingAfterwards) {
  const std::map<std::string, std::string> nothing;
  const HangPoint points[] = {
      {"opening the window's element",
       [](auto& uia, auto&) { uia.hang_client(SimClientCall::element_from_handle); }, nothing},
      {"the search for navigation items", [](auto& uia, auto& tc) { uia.hang(tc.root, SimCall::find); }, nothing},
      {"the walk", [](auto& uia, auto& tc) { uia.hang(tc.at("field.anamnes"), SimCall::next_sibling); }, nothing},
      {"a label read", [](auto& uia, auto& tc) { uia.hang(tc.at("field.status1"), SimCall::labeled_by); }, nothing},
      {"the read before the second section's paste",
       [](auto& uia, auto& tc) { uia.hang(tc.at("field.anamnes"), SimCall::value); },
       {{"field.cause", "K"}}},
      // The write itself: the record system may still carry it out once it wakes.
      {"the second section's write",
       [](auto& uia, auto& tc) { uia.hang(tc.at("field.anamnes"), SimCall::set_value); },
       {{"field.cause", "K"}}},
  };
  for (const HangPoint& point : points) {
    SCOPED_TRACE(point.what);
    TransferDesk d;
    const auto tc = platform::sim::add_local_takecare(*d.sim, *d.uia);
    const auto other = d.sim->add_window(d.sim->add_process(R"(C:\Program Files\Chat\Chat.exe)"), {.title = "Chatt"});
    const auto input = d.sim->add_control(other, {.class_name = "Edit"});
    point.hang(*d.uia, tc);

    auto done = std::async(std::launch::async, [&] {
      return d.transfer("takecare", note({{"Kontaktorsak", "K"}, {"Anamnes", "A"}, {"Plan", "P"}}));
    });
    ASSERT_TRUE(d.uia->wait_for_hanging_call(real_patience)) << "the transfer never made the call";
    d.clock->advance(automation_call_timeout - 1ms);
    EXPECT_EQ(done.wait_for(200ms), std::future_status::timeout) << "answered before the bound";
    d.clock->advance(1ms);
    ASSERT_EQ(done.wait_for(real_patience), std::future_status::ready);
    const TransferResult r = done.get();
    EXPECT_EQ(r, (TransferResult{.success = false,
                                 .error = "TakeCare svarade inte – överföringen avbröts. Kontrollera i journalen vad "
                                          "som kom fram. Hela anteckningen ligger i urklippet."}));
    EXPECT_EQ(d.sim->clipboard_text(), "Kontaktorsak:\nK\n\nAnamnes:\nA\n\nPlan:\nP");

    std::map<std::string, std::string> fields;
    for (const char* key : {"field.cause", "field.anamnes", "field.plan"}) {
      if (const std::string t = d.uia->text_of(tc.at(key)); !t.empty()) fields[key] = t;
    }
    EXPECT_EQ(fields, point.written_before);

    // The clinician goes on in another program; the record system wakes up.
    d.sim->focus(input);
    d.sim->clear_sent_batches();
    d.uia->release_hangs();
    ASSERT_TRUE(wait_for_watched_works(real_patience));
    EXPECT_EQ(d.sim->text_of(input), "");
    EXPECT_TRUE(d.sim->sent_batches().empty());
    EXPECT_EQ(d.uia->text_of(tc.at("field.plan")), "");
    EXPECT_EQ(d.uia->text_of(tc.at("field.cause")), point.written_before.contains("field.cause") ? "K" : "");
    EXPECT_EQ(d.uia->live_elements(), 0u) << "every element of the given-up work is released";
  }
}

TEST(HangingAutomation, AWorkThatEndsInTimeAnswersHereAndItsExceptionIsThrownHere) {
  testing::Desk d;
  const auto window = d.sim->add_window(d.sim->add_process(R"(C:\x\Cosmic.exe)"), {.title = "Cosmic"});
  d.uia->set_call_cost(std::chrono::seconds(9));  // slow, but within the bound
  std::function<int(platform::Automation&, const CallWatch&)> count = [window](platform::Automation& a, const CallWatch&) {
    auto client = a.start();
    if (!client) return -1;
    auto root = (*client)->element_from_handle(window);
    if (!root || !*root) return -2;
    return (*root)->name() ? 1 : -3;
  };
  EXPECT_EQ(run_watched(d.clock, d.platform().automation, count), base::Result<int>(1));

  std::function<int(platform::Automation&, const CallWatch&)> throwing = [](platform::Automation&, const CallWatch&) -> int {
    throw std::runtime_error("broken");
  };
  EXPECT_THROW((void)run_watched(d.clock, d.platform().automation, throwing), std::runtime_error);
}

}  // namespace
}  // namespace morvane::ehr
