/*
 * Runs learning sessions against a simulated desktop whose clock the tests step by hand. A test
 * starts a session, moves the focus, ends the session's pending sleep with tick, and calls
 * wait_sleeping before it reads the latest status, because by then the pass it let through is
 * over. Statuses arrive from the session's thread and are kept under a mutex. The session is one
 * for the whole process, so the fixture ends whatever is still running before the next test. The
 * last test needs no session and checks the status queries.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/log.hpp"
#include "ehr/fieldmap.hpp"
#include "ehr/fixture.hpp"
#include "ehr/learn.hpp"
#include "ehr/status.hpp"
#include "ehr/transfer.hpp"
#include "ehr/watched.hpp"

namespace morvane::ehr {
namespace {

using namespace std::chrono_literals;

// A manual clock whose blocking sleeps wait for the test; the test sees when one waits.
class StepClock : public base::ManualClock {
 public:
  void sleep_blocking(base::Duration d) override {
    // The deadline is fixed before the sleep is made known to the test. With a 200 ms sleep begun
    // at 0, a tick that moves time to 200 ms before the base class is called leaves 0 ms to wait;
    // passing d on would wait until 400 ms and hang the test.
    const base::SteadyTime deadline = now() + d;
    {
      std::lock_guard lock(mu_);
      waiting_.push_back(deadline);
    }
    cv_.notify_all();
    // Time the test moved on before this point counts: the wait is to the deadline.
    base::ManualClock::sleep_blocking(deadline - now());
  }
  // Waits (real time) until a sleep is pending, then moves time to its end.
  bool tick() {
    base::SteadyTime deadline;
    {
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, 5s, [&] { return !waiting_.empty(); })) return false;
      // The entry is taken out here, so a later wait_sleeping is met only by another sleep than
      // this one.
      deadline = waiting_.front();
      waiting_.erase(waiting_.begin());
    }
    // The test may have advanced past the deadline itself; time then stays where it is and the
    // tick only drops the entry.
    if (deadline > now()) advance(deadline - now());
    return true;
  }
  bool wait_sleeping() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return !waiting_.empty(); });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<base::SteadyTime> waiting_;
};

// Polls in real time for about 5 s (500 tries, 10 ms apart), for changes the session's thread
// makes without sleeping on the clock.
bool eventually(const std::function<bool()>& f) {
  for (int i = 0; i < 500; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

struct LearnTest : ::testing::Test {
  testing::Desk d;
  std::shared_ptr<StepClock> clock = std::make_shared<StepClock>();
  platform::sim::RecordWindow tc = platform::sim::add_local_takecare(*d.sim, *d.uia);
  // What the session published; shared with the session's thread, which may outlive the test.
  struct Seen {
    std::mutex mu;
    std::vector<LearnStatus> published;
    std::atomic<int> emptied{0};
  };
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();

  LearnEnv env() {
    // The callbacks hold their own reference to seen rather than to the fixture, so a late call
    // from the session's thread does not touch a destroyed test.
    return {.platform = d.platform(),
            .clock = clock,
            .published = [seen = seen](const LearnStatus& s) {
              std::lock_guard lock(seen->mu);
              seen->published.push_back(s);
            },
            .slot_emptied = [seen = seen] { ++seen->emptied; },
            .start_thread = {}};
  }
  std::optional<LearnStatus> last() {
    std::lock_guard lock(seen->mu);
    if (seen->published.empty()) return std::nullopt;
    return seen->published.back();
  }
  void click(std::string_view key) { d.sim->focus(d.uia->control_of(tc.at(key))); }

  // Starts a session and lets it reach its first poll.
  void start(std::vector<std::string> headings) {
    // A field has the focus before the session begins, so a test can tell a click made during the
    // session from the focus it started with.
    click("field.cause");
    ASSERT_TRUE(ehr_learn_start(env(), "takecare", std::move(headings)));
    ASSERT_TRUE(clock->tick());  // the 200 ms after bringing the window forward
    ASSERT_TRUE(clock->wait_sleeping()) << (last() ? json::to_compact(write_learn_status(*last())) : "none");
  }
  void finish() {
    ASSERT_TRUE(eventually([] { return !learn_session_running(); }));
  }
  void TearDown() override {
    ehr_learn_stop();
    // Stopping is only a request, which a sleeping session meets after its sleep, so time is
    // stepped until it has ended. The loop also ends when tick sees no sleep for 5 s.
    while (learn_session_running() && clock->tick()) {
    }
  }
};

// A field is stored for the heading whose turn it is, not for the one it is named after:
// field.anamnes clicked at index 0 goes under Kontaktorsak. The index counts headings passed and
// learned counts fields stored, so a field, a skip and another field end at 3 and 2.
TEST_F(LearnTest, FieldsClickedInTurnAreLearnedAndSkipMovesOn) {
  start({"Kontaktorsak", "Anamnes", "Status"});
  EXPECT_EQ(last(), (LearnStatus{.active = true, .ehr = "takecare", .display_name = "TakeCare",
                                 .headings = {"Kontaktorsak", "Anamnes", "Status"}}));
  // The field focused at the start is not taken.
  ASSERT_TRUE(clock->tick());
  ASSERT_TRUE(clock->wait_sleeping());
  EXPECT_EQ(last()->index, 0u);

  click("field.anamnes");
  ASSERT_TRUE(clock->tick());
  ASSERT_TRUE(clock->wait_sleeping());
  EXPECT_EQ(last()->index, 1u);
  EXPECT_EQ(last()->learned, 1u);
  // Still in the same field: nothing more.
  ASSERT_TRUE(clock->tick());
  ASSERT_TRUE(clock->wait_sleeping());
  EXPECT_EQ(last()->index, 1u);

  ehr_learn_skip();
  ehr_learn_skip();  // two skips before the loop takes one count once
  ASSERT_TRUE(clock->tick());
  ASSERT_TRUE(clock->wait_sleeping());
  EXPECT_EQ(last()->index, 2u);
  EXPECT_EQ(last()->learned, 1u);

  click("field.patient");  // read-only
  ASSERT_TRUE(clock->tick());
  ASSERT_TRUE(clock->wait_sleeping());
  // The read-only field is passed over and the heading keeps its turn.
  EXPECT_EQ(last()->index, 2u);

  log::Capture capture;
  click("field.treatment");
  // The last heading is filled in this pass and the session ends by itself, so no new sleep
  // follows and wait_sleeping would time out.
  ASSERT_TRUE(clock->tick());
  finish();
  EXPECT_EQ(last(), (LearnStatus{.active = false, .ehr = "takecare", .display_name = "TakeCare",
                                 .headings = {"Kontaktorsak", "Anamnes", "Status"}, .index = 3, .learned = 2}));
  EXPECT_TRUE(capture.contains("ehr fields learned ehr=takecare learned=2"));
  const FieldMaps memory = load_field_memory(*ehr_fields_path(*d.shell));
  const auto& fields = memory.systems.at("takecare");
  EXPECT_EQ(fields.at("Kontaktorsak"), (FieldLocator{.class_name = "Edit", .control_type = "Edit", .ordinal = 1,
                                                     .nav = "Journalanteckning"}));
  EXPECT_EQ(fields.at("Status").automation_id, "txtBehandling");
  EXPECT_FALSE(fields.contains("Anamnes"));

  // The status query shows the final status and what was learned.
  const json::Value status = collect_ehr_status(d.platform());
  EXPECT_EQ(json::to_compact(*status.find("learn")),
            R"({"active":false,"ehr":"takecare","displayName":"TakeCare","headings":["Kontaktorsak","Anamnes",)"
            R"("Status"],"index":3,"learned":2})");
}

TEST_F(LearnTest, ARecordSystemThatStopsAnsweringEndsTheSessionAfterTheBound) {
  start({"Kontaktorsak", "Anamnes"});
  d.uia->hang_client(platform::sim::SimClientCall::focused_element);
  click("field.anamnes");
  ASSERT_TRUE(clock->tick());
  // The call must be pending before time moves, or the bound would be counted from a later start
  // and the 1 ms steps below would prove nothing.
  ASSERT_TRUE(d.uia->wait_for_hanging_call());
  clock->advance(automation_call_timeout - 1ms);
  // Real time in which the session's thread could give up too early; the clock alone cannot show
  // that nothing happened.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(learn_session_running()) << "given up before the bound";
  clock->advance(1ms);
  finish();
  EXPECT_EQ(last(), (LearnStatus{.active = false, .ehr = "takecare", .display_name = "TakeCare",
                                 .headings = {"Kontaktorsak", "Anamnes"}, .index = 0, .learned = 0,
                                 .error = "TakeCare svarade inte – inlärningen avbröts."}));
  // The given-up session, once its call returns, tells and learns nothing; a new one starts.
  const std::size_t told = [&] {
    std::lock_guard lock(seen->mu);
    return seen->published.size();
  }();
  d.uia->release_hangs();
  // Only when the released work has run to its end can the count of statuses show that it
  // published none.
  ASSERT_TRUE(wait_for_watched_works(5s));
  {
    std::lock_guard lock(seen->mu);
    EXPECT_EQ(seen->published.size(), told);
  }
  EXPECT_FALSE(load_field_memory(*ehr_fields_path(*d.shell)).systems.contains("takecare"));
  EXPECT_EQ(d.uia->live_elements(), 0u);
  start({"Plan"});
  EXPECT_TRUE(learn_session_running());
  ehr_learn_stop();
  ASSERT_TRUE(clock->tick());
  finish();
}

TEST_F(LearnTest, ASecondStartIsRefusedAndStopEndsTheSession) {
  start({"Anamnes", "Status"});
  EXPECT_EQ(ehr_learn_start(env(), "takecare", {"X"}).error().message(), learn_running_text);
  click("field.anamnes");
  ASSERT_TRUE(clock->tick());
  ASSERT_TRUE(clock->wait_sleeping());
  ehr_learn_stop();
  ASSERT_TRUE(clock->tick());
  finish();
  EXPECT_EQ(last(), (LearnStatus{.active = false, .ehr = "takecare", .display_name = "TakeCare",
                                 .headings = {"Anamnes", "Status"}, .index = 1, .learned = 1}));
  EXPECT_EQ(seen->emptied.load(), 0);  // the inactive status emptied the slot
}

TEST_F(LearnTest, TheSessionEndsAfterThreeHundredSeconds) {
  start({"Anamnes"});
  clock->advance(learn_session_limit);  // exactly 300 s at the end of this pass: not yet
  // The advance has already ended the pending sleep, so this tick moves no time and only drops the
  // old entry. Without it, wait_sleeping would return for that entry before the pass was done.
  ASSERT_TRUE(clock->tick());
  ASSERT_TRUE(clock->wait_sleeping());
  EXPECT_TRUE(last()->active);
  ASSERT_TRUE(clock->tick());
  finish();
  EXPECT_EQ(last(), (LearnStatus{.active = false, .ehr = "takecare", .display_name = "TakeCare",
                                 .headings = {"Anamnes"}}));
}

TEST_F(LearnTest, FocusMovedByATransferIsNotLearned) {
  start({"Anamnes", "Status"});
  {
    // Holding the slot is what makes a transfer look under way. The pass must finish inside this
    // scope, as wait_sleeping ensures, or it could find the slot free and take the click as an
    // ordinary one.
    const TransferSlot transfer;
    ASSERT_TRUE(transfer.taken());
    click("field.anamnes");
    ASSERT_TRUE(clock->tick());
    ASSERT_TRUE(clock->wait_sleeping());
  }
  ASSERT_TRUE(clock->tick());  // the transfer has ended; the field it left focused is passed over
  ASSERT_TRUE(clock->wait_sleeping());
  EXPECT_EQ(last()->index, 0u);
  click("field.status1");
  ASSERT_TRUE(clock->tick());
  ASSERT_TRUE(clock->wait_sleeping());
  EXPECT_EQ(last()->index, 1u);
  EXPECT_EQ(last()->learned, 1u);
}

TEST_F(LearnTest, OnlyLocalWindowsCanBeLearned) {
  platform::sim::add_remote_cosmic(*d.sim, *d.uia);
  ASSERT_TRUE(ehr_learn_start(env(), "cosmic", {"Anamnes"}));
  // No tick is needed: the session ends on finding only a remote window, before it sleeps.
  finish();
  EXPECT_EQ(last(), (LearnStatus{.active = false, .ehr = "cosmic", .display_name = "Cosmic", .headings = {"Anamnes"},
                                 .error = "Öppna Cosmic på datorn först. Via Citrix går fälten inte att lära in – "
                                          "där används stegvis inklistring."}));
  const json::Value status = collect_ehr_status(d.platform());
  EXPECT_EQ(json::to_compact(*status.find("windows")),
            R"([{"ehr":"takecare","displayName":"TakeCare","remote":false},)"
            R"({"ehr":"cosmic","displayName":"Cosmic","remote":true}])");
}

TEST_F(LearnTest, AnUnknownSystemPublishesNothingAndEmptiesTheSlot) {
  ASSERT_TRUE(ehr_learn_start(env(), "nosuch", {"Anamnes"}));
  finish();
  EXPECT_TRUE(eventually([&] { return seen->emptied.load() == 1; }));
  EXPECT_FALSE(last());
}

TEST_F(LearnTest, AThreadThatCannotStartLeavesTheSlotEmpty) {
  LearnEnv failing = env();
  failing.start_thread = [](std::function<void()>) { return false; };
  EXPECT_EQ(ehr_learn_start(failing, "takecare", {"Anamnes"}).error().message(), learn_thread_failed_text);
  EXPECT_FALSE(learn_session_running());
  // A normal start succeeds only if the failed one gave the slot back.
  start({"Anamnes"});
  EXPECT_TRUE(learn_session_running());
}

TEST(EhrStatusQuery, SystemsWindowsAndTheActiveOne) {
  testing::Desk d;
  const platform::Platform p = d.platform();
  EXPECT_TRUE(find_active_ehr(p, std::nullopt).is_null());
  json::Value status = collect_ehr_status(p);
  EXPECT_EQ(json::to_compact(*status.find("windows")), "[]");
  EXPECT_EQ(json::to_compact(*status.find("systems")),
            R"([{"ehr":"cosmic","displayName":"Cosmic","learned":[]},{"ehr":"takecare","displayName":"TakeCare",)"
            R"("learned":[]},{"ehr":"millennium","displayName":"Millennium","learned":[]},{"ehr":"melior",)"
            R"("displayName":"Melior","learned":[]}])");

  FieldMaps memory;
  // The names test the order of the learned list, which goes by UTF-8 bytes: capitals come before
  // small letters, so Anamnes and anamnes stay apart, and Ä (C3 84) comes before Å (C3 85), unlike
  // in the Swedish alphabet.
  for (const char* h : {"Status", "Anamnes", "Bedömning", "anamnes", "Åtgärd", "Ärende"}) {
    memory.systems["takecare"][h] = {.ordinal = 1};
  }
  save_field_memory(*d.shell, memory);
  platform::sim::add_large_cosmic(*d.sim, *d.uia, 12);
  auto tc = platform::sim::add_local_takecare(*d.sim, *d.uia);
  (void)tc;
  status = collect_ehr_status(p);
  const json::Value* takecare = nullptr;
  for (const json::Value& system : status.find("systems")->as_array()) {
    if (system.find("ehr")->as_string() == "takecare") takecare = &system;
  }
  ASSERT_TRUE(takecare);
  EXPECT_EQ(json::to_compact(*takecare->find("learned")),
            R"(["Anamnes","Bedömning","Status","anamnes","Ärende","Åtgärd"])");

  // A null ehr means that the preference finds no window and the answer must equal the one given
  // without a preference: TakeCare is a display name, not a key, and melior has no open window.
  struct Row {
    std::optional<std::string> preferred;
    const char* ehr;
  };
  const std::string first = json::to_compact(find_active_ehr(p, std::nullopt));
  for (const Row& row : {Row{"takecare", "takecare"}, Row{"cosmic", "cosmic"}, Row{"TakeCare", nullptr},
                         Row{"melior", nullptr}}) {
    const json::Value active = find_active_ehr(p, row.preferred);
    if (row.ehr) {
      EXPECT_EQ(active.find("ehr")->as_string(), row.ehr);
    } else {
      EXPECT_EQ(json::to_compact(active), first) << *row.preferred;
    }
  }
}

}  // namespace
}  // namespace morvane::ehr
