/*
 * Runs the record-system commands directly, without dispatcher or permission layer, against a
 * simulated desk with its windows, files and clock. The fixture builds the platform, then the
 * application, then the Env that refers to both, and run() waits on the test's thread for tasks
 * that execute on the application's runtime. The tests pin down the order of the checks in each
 * command, the difference between a failed call and an answer with success false, and what ends up
 * in the record window, the overlay flags and the field memory.
 */
#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>
#include <thread>

#include "base/panic.hpp"
#include "commands/ehr_commands.hpp"
#include "core/controller.hpp"
#include "ehr/fieldmap.hpp"
#include "ehr/fixture.hpp"
#include "ehr/learn.hpp"
#include "framework/app.hpp"
#include "framework/sim/host.hpp"
#include "platform/sim/credentials.hpp"
#include "platform/sim/env.hpp"
#include "platform/sim/protect.hpp"

namespace morvane::commands::ehr {
namespace {

using namespace std::chrono_literals;

constexpr const char* web_app = "https://app.morvane.ai";

// Dereferences the result without checking it, so it may only be given text that is valid JSON.
json::Value parse(std::string_view text) { return *json::parse(text); }

// The members are initialised in the order written and build on one another: p is made from d, and
// env takes p and a pointer to the runtime inside app. Reordering them would use members before
// they exist, and env must not be used after app is gone.
struct EhrCommands : ::testing::Test {
  morvane::ehr::testing::Desk d;
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  // Takes the desk's platform and replaces the environment, credential store and data protection
  // with simulated ones.
  platform::Platform p = [this] {
    platform::Platform out = d.platform();
    out.env = std::make_shared<platform::sim::SimEnvironment>();
    out.credentials = std::make_shared<platform::sim::SimCredentialStore>();
    out.protect = std::make_shared<platform::sim::SimDataProtection>();
    return out;
  }();
  std::optional<framework::App> app =
      framework::Builder().build(framework::Context{}, std::make_shared<framework::SimWindowHost>()).value();
  Env env{.platform = p, .runtime = &app->handle().runtime(), .web_app_origin = [] {
            return std::optional<std::string>(web_app);
          }};
  Caller web{"morvane", "https://app.morvane.ai/notes/42"};

  base::Result<ControllerRef> core() { return core::load_app_state(app->handle(), p, d.clock); }

  template <class T>
  T run(Task<T> task) {
    // get() blocks the calling thread until the task is done, so this belongs on the test's thread
    // and not on one the runtime needs to finish the task.
    return asio::co_spawn(app->handle().runtime().executor(), std::move(task), asio::use_future).get();
  }
  // A call that unexpectedly succeeded gives "(answered ...)" with its value, so comparing it with
  // an error text fails and shows what came back.
  std::string error_of(const base::Result<json::Value>& r) { return r ? "(answered " + json::to_compact(*r) + ")" : r.error().message(); }
};

TEST(WebAppView, LabelAndOrigin) {
  const std::optional<std::string> origin = web_app;
  struct Row {
    Caller caller;
    bool allowed;
  };
  const Row rows[] = {
      {{"morvane", "https://app.morvane.ai/"}, true},
      {{"morvane", "https://app.morvane.ai"}, true},
      {{"morvane", "https://app.morvane.ai?x=1"}, true},
      {{"main", "https://app.morvane.ai/"}, false},
      {{"morvane", "https://app.morvane.ai.evil.test/"}, false},
      {{"morvane", "https://app.morvane.ai@evil.test/"}, false},
      {{"morvane", "https://app.morvane.ai:8443/"}, false},
      {{"morvane", "http://app.morvane.ai/"}, false},
      {{"morvane", ""}, false},
  };
  for (const Row& r : rows) EXPECT_EQ(is_web_app_view(r.caller, origin), r.allowed) << r.caller.url;
  EXPECT_FALSE(is_web_app_view({"morvane", "https://app.morvane.ai/"}, std::nullopt));
}

TEST_F(EhrCommands, GetActiveReadsItsArgumentBeforeTheCallerCheck) {
  // This caller would be refused as well, so getting the argument error shows that the argument is
  // read first. The next call has good arguments and is stopped by the caller check.
  EXPECT_TRUE(error_of(run(ehr_get_active(env, {"main", "https://morvane.localhost/"}, parse(R"({"preferredEhr":5})"))))
                  .starts_with("invalid args `preferredEhr` for command `ehr_get_active`: invalid type: integer `5`, "
                               "expected a string"));
  EXPECT_EQ(error_of(run(ehr_get_active(env, {"morvane", "https://evil.test/"}, parse("{}")))), not_allowed_text);

  auto none = run(ehr_get_active(env, web, parse("{}")));
  ASSERT_TRUE(none) << none.error().message();
  // No record window open is a normal answer, null, and not an error.
  EXPECT_TRUE(none->is_null());

  platform::sim::add_local_takecare(*d.sim, *d.uia);
  // The preference is a wish and not a filter: with just a TakeCare window open, "melior" gives
  // the same answer as null or no preference.
  for (const char* args : {"{}", R"({"preferredEhr":null})", R"({"preferredEhr":"melior"})"}) {
    auto active = run(ehr_get_active(env, web, parse(args)));
    ASSERT_TRUE(active);
    EXPECT_EQ(json::to_compact(*active), R"({"ehr":"takecare","displayName":"TakeCare"})") << args;
  }
  auto status = run(ehr_status(env));
  ASSERT_TRUE(status);
  EXPECT_EQ(json::to_compact(*status->find("windows")), R"([{"ehr":"takecare","displayName":"TakeCare","remote":false}])");
}

TEST_F(EhrCommands, TransferChecksArgumentsThenCallerThenWritesTheNote) {
  // Written before core() loads the application state, so the controller starts with the stepwise
  // method and one Tab between fields.
  d.write_config("settings.json", R"({"ehr":{"systems":{"takecare":{"method":"stepwise","tabsBetweenFields":1}}}})");
  auto c = core();
  ASSERT_TRUE(c) << c.error().message();
  // Has the right label but the wrong origin. The rows with faulty arguments still get their
  // argument error, and only the last one, which is well formed, gets as far as the caller check.
  const Caller page{"morvane", "https://elsewhere.test/"};
  struct Row {
    const char* args;
    const char* error;
  };
  const Row rows[] = {
      {R"({"payload":{}})", "invalid args `targetEhr` for command `ehr_transfer`: command ehr_transfer missing required key targetEhr"},
      {R"({"targetEhr":3,"payload":{}})", "invalid args `targetEhr` for command `ehr_transfer`: invalid type: integer `3`, expected a string"},
      {R"({"targetEhr":"takecare"})", "invalid args `payload` for command `ehr_transfer`: command ehr_transfer missing required key payload"},
      {R"({"targetEhr":"takecare","payload":{"diagnoses":null}})", "invalid args `payload` for command `ehr_transfer`: "},
      {R"({"targetEhr":"takecare","payload":{}})", "not allowed from this window"},
  };
  for (const Row& r : rows) {
    EXPECT_TRUE(error_of(run(ehr_transfer(env, page, *c, parse(r.args)))).starts_with(r.error)) << r.args;
  }
  // The missing state is reported first: the empty arguments would otherwise give a missing
  // targetEhr.
  EXPECT_EQ(error_of(run(ehr_transfer(env, web, base::fail("state not managed"), parse("{}")))), "state not managed");

  // An unknown system and an empty note are not failed calls. Both answer with success false and a
  // text for the user, so a page has to look at success and not just at whether the call returned.
  auto unknown = run(ehr_transfer(env, web, *c, parse(R"({"targetEhr":"","payload":{}})")));
  ASSERT_TRUE(unknown);
  EXPECT_EQ(json::to_compact(*unknown), R"({"success":false,"error":"Okänt journalsystem: "})");
  auto empty = run(ehr_transfer(env, web, *c, parse(R"({"targetEhr":"takecare","payload":{}})")));
  ASSERT_TRUE(empty);
  EXPECT_EQ(json::to_compact(*empty), R"({"success":false,"error":"Anteckningen har inget innehåll att överföra."})");

  auto tc = platform::sim::add_local_takecare(*d.sim, *d.uia);
  // The keyboard method types into the control that has the focus, so the field is focused before
  // the transfer.
  d.sim->focus(d.uia->control_of(tc.at("field.cause")));
  auto done = run(ehr_transfer(env, web, *c, parse(R"({"targetEhr":"takecare","payload":{"parsedSections":[)"
                                                    R"({"heading":"Anamnes","content":"A"},{"heading":"Status","content":"S"}]}})")));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->find("success")->as_bool(), true);
  // The settings of the record system chose the keyboard method with one Tab between sections.
  EXPECT_EQ(d.uia->text_of(tc.at("field.cause")), "A\tS");
}

TEST_F(EhrCommands, BlockingWorkThatPanicsFailsTheCallOnly) {
  // The panic is turned into an error that carries its text and the command's name. The call to
  // ehr_status afterwards shows that the runtime still serves other calls.
  auto r = run(on_blocking_pool(app->handle().runtime(), "ehr_transfer", []() -> base::Result<json::Value> {
    base::panic("the record window went away");
  }));
  EXPECT_EQ(error_of(r), "the blocking task of ehr_transfer panicked: the record window went away");
  auto after = run(ehr_status(env));
  EXPECT_TRUE(after && after->is_object());
}

TEST_F(EhrCommands, LearningCommandsAndForgetting) {
  auto c = core();
  ASSERT_TRUE(c);
  EXPECT_EQ(error_of(ehr_learn_start(*c, parse("{}"))),
            "invalid args `ehr` for command `ehr_learn_start`: command ehr_learn_start missing required key ehr");
  EXPECT_EQ(error_of(ehr_learn_start(base::fail("state not managed"), parse(R"({"ehr":"takecare"})"))),
            "state not managed");

  // Learning runs on the controller's clock; this one only moves when the test moves it.
  auto ctl = core::load_app_state(app->handle(), p, clock);
  ASSERT_TRUE(ctl);
  platform::sim::add_local_takecare(*d.sim, *d.uia);
  auto started = ehr_learn_start(*ctl, parse(R"({"ehr":"takecare"})"));
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_TRUE(started->is_null());
  // A second start is refused while a session runs, also for the same system.
  EXPECT_EQ(error_of(ehr_learn_start(*ctl, parse(R"({"ehr":"takecare"})"))), "Lär in fält pågår redan.");
  // The session works on its own while this loop moves the clock, so each round also sleeps 2 ms
  // to let it run. 500 rounds of 50 ms allow 25 simulated seconds before the checks below fail.
  for (int i = 0; i < 500 && !(*ctl)->learn_overlay.load(); ++i) {
    clock->advance(50ms);
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_TRUE((*ctl)->learn_overlay.load());
  EXPECT_TRUE((*ctl)->overlay_visible.load());
  // The settings name no headings of their own here, so the session asks for the default ones.
  EXPECT_EQ(morvane::ehr::last_learn_status()->headings, settings::default_learn_headings());
  EXPECT_TRUE(ehr_learn_skip().is_null());
  EXPECT_TRUE(ehr_learn_stop().is_null());
  // Stopping is a request, and the session ends later as the clock moves. Its state is reached
  // without a controller and so is shared by the whole process, which is why the test waits for
  // the end before going on.
  for (int i = 0; i < 500 && morvane::ehr::learn_session_running(); ++i) {
    clock->advance(150ms);
    std::this_thread::sleep_for(2ms);
  }
  // Ending the session must also clear both overlay flags, or the overlay would stay up with
  // nothing to show.
  EXPECT_FALSE(morvane::ehr::learn_session_running());
  EXPECT_FALSE((*ctl)->learn_overlay.load());
  EXPECT_FALSE((*ctl)->overlay_visible.load());

  morvane::ehr::FieldMaps memory;
  // Two systems remember the same heading, so the test can tell forgetting one system from
  // forgetting a heading or the whole memory.
  memory.systems["takecare"]["Status"] = {.ordinal = 2};
  memory.systems["cosmic"]["Status"] = {.ordinal = 1};
  morvane::ehr::save_field_memory(*d.shell, memory);
  EXPECT_TRUE(error_of(ehr_forget_fields(*d.shell, parse(R"({"ehr":1})")))
                  .starts_with("invalid args `ehr` for command `ehr_forget_fields`: invalid type: integer `1`"));
  auto forgot = ehr_forget_fields(*d.shell, parse(R"({"ehr":"takecare"})"));
  ASSERT_TRUE(forgot);
  EXPECT_TRUE(forgot->is_null());
  // The memory is read again from its file, so the check covers what was stored: takecare is gone
  // and cosmic is kept.
  const auto left = morvane::ehr::load_field_memory(*morvane::ehr::ehr_fields_path(*d.shell));
  EXPECT_FALSE(left.systems.contains("takecare"));
  EXPECT_TRUE(left.systems.contains("cosmic"));
}

}  // namespace
}  // namespace morvane::commands::ehr
