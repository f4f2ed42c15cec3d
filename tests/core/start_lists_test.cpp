// What a dictation start takes from the list caches: the key terms and snippets of the cached
// documents, read without the network; a damaged cache gives empty lists and the start goes on.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include <fstream>

#include "auth/sync.hpp"
#include "core/dictation.hpp"
#include "devstack/desktop_rig.hpp"
#include "devstack/devstack.hpp"
#include "skipping_clock.hpp"

namespace morvane::core {
namespace {

using devstack::DesktopRig;
using devstack::RigOptions;
using ::testing::HasSubstr;
using ::testing::Not;

// Each test gets its own dev stack, and options() points the rig at that stack's gateway with that
// stack's token.
struct StartLists : ::testing::Test {
  RigOptions options() {
    RigOptions o;
    o.clock = clock;
    o.settings_json = R"({"sounds": false})";
    o.token = stack.options().token;
    o.gateway_url = stack.gateway_url();
    return o;
  }
  // Runs the start on the app's own executor and blocks until it has finished, then waits for the
  // gateway to hold the message on its first connection. Without the message the wait's
  // expectation fails the test; the empty string alone would pass the Not(HasSubstr) checks.
  std::string session_start(DesktopRig& rig) {
    asio::co_spawn(rig.app->handle().runtime().executor(), start_dictation(rig.controller), asio::use_future).get();
    EXPECT_TRUE(stack.gateway().wait_until([](auto& c) { return !c.empty() && !c[0].texts_of("session.start").empty(); }));
    auto texts = stack.gateway().connections().at(0).texts_of("session.start");
    return texts.empty() ? std::string() : texts[0];
  }

  std::shared_ptr<testing::SkippingClock> clock = std::make_shared<testing::SkippingClock>();
  devstack::DevStack stack;
};

TEST_F(StartLists, TheCachedDocumentsTravelWithTheSessionStart) {
  DesktopRig rig(options());
  auth::write_wordlist_cache(rig.config_dir, auth::wordlist_kind, {3, {{"ibuprofen", 1.0}, {"waran", 5.0}}});
  auth::write_snippets_cache(rig.config_dir, auth::snippets_kind, {2, {{"bt", "blodtryck", "vitalt"}}});
  auto start = session_start(rig);
  // The terms come out in another order than they were written: waran with 5.0 goes ahead of
  // ibuprofen with 1.0.
  EXPECT_THAT(start, HasSubstr(R"("keyterms":["waran","ibuprofen"])"));
  EXPECT_THAT(start, HasSubstr(R"("snippets":{"bt":"blodtryck"})"));
}

TEST_F(StartLists, ADamagedCacheGivesEmptyListsAndTheStartGoesOn) {
  DesktopRig rig(options());
  // Both texts are well-formed JSON, so it is their content that must be refused: a null term
  // here, a bare array below.
  std::ofstream(rig.config_dir / "wordlist.json", std::ios::binary) << R"({"version": 3, "data": [{"term": null}]})";
  std::ofstream(rig.config_dir / "snippets.json", std::ios::binary) << R"([{"trigger": "bt", "expansion": "b"}])";
  auto start = session_start(rig);
  EXPECT_THAT(start, Not(HasSubstr("keyterms")));
  EXPECT_THAT(start, Not(HasSubstr("snippets")));
  // Missing lists say nothing about the start itself, so its outcome is checked too.
  EXPECT_TRUE(rig.controller->active.load());
}

}  // namespace
}  // namespace morvane::core
