// The web app's grant: the capability of its origin added once to the permission layer, and
// what the layer then lets the web-app view do.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framework/acl.hpp"
#include "manifest/permissions.hpp"
#include "shell/bridge.hpp"

namespace morvane::shell {
namespace {

namespace acl = framework::acl;

std::size_t grants_of(const acl::AccessControl& access, const std::string& command) {
  auto data = access.snapshot();
  auto it = data.allows.find(command);
  return it == data.allows.end() ? 0 : it->second.size();
}

TEST(GrantWebAppBridge, AddsTheOriginsCapabilityOnce) {
  EXPECT_EQ(web_app_capability("http://localhost").identifier, "morvane-web-http---localhost");
  acl::AccessControl access(manifest::access_data());
  GrantedOrigins granted;
  const acl::Caller page{"main", "morvane", "http://localhost/notes/7"};
  EXPECT_EQ(access.check("ehr_transfer", page), "Command ehr_transfer not allowed by ACL");

  ASSERT_TRUE(grant_web_app_bridge(granted, access, "http://localhost"));
  EXPECT_TRUE(granted.contains("http://localhost"));
  EXPECT_EQ(access.check("ehr_transfer", page), std::nullopt);
  EXPECT_EQ(access.check("plugin:event|listen", page), std::nullopt);
  EXPECT_EQ(access.check("get_profile", page), "Command get_profile not allowed by ACL");
  EXPECT_EQ(access.check("ehr_transfer", {"main", "main", "http://localhost/notes/7"}),
            "Command ehr_transfer not allowed by ACL")
      << "the view `morvane` only";
  const std::size_t listen_grants = grants_of(access, "plugin:event|listen");

  ASSERT_TRUE(grant_web_app_bridge(granted, access, "http://localhost"));
  EXPECT_EQ(grants_of(access, "ehr_transfer"), 1u) << "a second grant adds nothing";
  EXPECT_EQ(grants_of(access, "plugin:event|listen"), listen_grants);
}

TEST(GrantWebAppBridge, AFailedAddLeavesTheOriginUnrecorded) {
  acl::AccessControl bare(acl::AccessData{});  // knows none of the permissions
  GrantedOrigins granted;
  auto st = grant_web_app_bridge(granted, bare, "http://127.0.0.1:4170");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().full(),
            "granting the bridge to http://127.0.0.1:4170: capability `morvane-web-http---127-0-0-1-4170`: unknown "
            "permission namespace `__app-acl__`");
  EXPECT_FALSE(granted.contains("http://127.0.0.1:4170"));
  EXPECT_TRUE(bare.snapshot().allows.empty());

  // Not recorded, so a later grant into a layer that can take it adds it.
  acl::AccessControl access(manifest::access_data());
  ASSERT_TRUE(grant_web_app_bridge(granted, access, "http://127.0.0.1:4170"));
  EXPECT_EQ(access.check("ehr_get_active", {"main", "morvane", "http://127.0.0.1:4170/"}), std::nullopt);

  // A pattern the layer cannot match is refused whole.
  auto odd = grant_web_app_bridge(granted, access, "app.morvane.ai");
  ASSERT_FALSE(odd);
  EXPECT_THAT(odd.error().full(), ::testing::StartsWith("granting the bridge to app.morvane.ai: "));
  EXPECT_FALSE(granted.contains("app.morvane.ai"));
}

TEST(BridgeScript, CarriesTheOriginAsAJsonString) {
  auto script = bridge_script("https://app.morvane.ai");
  EXPECT_THAT(script, ::testing::HasSubstr("const APP_ORIGIN = \"https://app.morvane.ai\";"));
  EXPECT_THAT(script, ::testing::Not(::testing::HasSubstr("__MORVANE_ORIGIN__")));
  // Whatever the text, it stays one string literal.
  EXPECT_THAT(bridge_script("http://a\"b\\c"), ::testing::HasSubstr(R"(const APP_ORIGIN = "http://a\"b\\c";)"));
}

}  // namespace
}  // namespace morvane::shell
