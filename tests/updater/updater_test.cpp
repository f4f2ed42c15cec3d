// The self-update facility against the update-service peer: what it refuses to be built from,
// the requests it makes, and where the package goes before the installer starts.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file_size_limit.hpp"
#include "base/fs.hpp"
#include "fixture.hpp"
#include "framework/semver.hpp"

namespace morvane::framework {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::package_bytes;

// Adds nothing to the shared fixture; it only gives these tests a suite name of their own.
class UpdaterFacility : public testing::UpdaterTest {};

TEST_F(UpdaterFacility, IsNotBuiltFromAConfigurationItCannotTrust) {
  // Each case spoils one thing in an otherwise usable configuration, and error is a part of the
  // full message that must name it.
  struct Case {
    const char* name;
    UpdaterConfig config;
    std::string version;
    const char* error;
  };
  auto key = service.key().configured_key();
  const Case cases[] = {
      {"no endpoint", {{}, key}, "0.3.2", "no update endpoint is configured"},
      {"plain http to another host",
       {{"http://updates.example/v1/update/stable/{{target}}/{{arch}}/{{current_version}}"}, key},
       "0.3.2",
       "invalid update endpoint http://updates.example/v1/update/stable/{{target}}/{{arch}}/{{current_version}}: "
       "plain http is allowed only to this machine; use https"},
      {"another scheme", {{"ftp://updates.example/x"}, key}, "0.3.2", "unsupported scheme ftp"},
      {"credentials in the endpoint", {{"https://user:pw@updates.example/x"}, key}, "0.3.2", "credentials"},
      {"a key that is not Base64", {{service.endpoint()}, "RWSTh55WXTcWEl4+Jg7S1W"}, "0.3.2",
       "invalid update public key: invalid base64"},
      {"no key", {{service.endpoint()}, ""}, "0.3.2", "invalid update public key"},
      {"a running version that is no version", {{service.endpoint()}, key}, "0.3", "invalid running version"},
  };
  for (const auto& c : cases) {
    // Building alone has to refuse: check() is never called, so no request is needed to find a bad
    // configuration.
    auto u = Updater::build(c.config, c.version, {net, shell, {}}, staying_options());
    ASSERT_FALSE(u) << c.name;
    EXPECT_THAT(u.error().full(), HasSubstr(c.error)) << c.name;
  }
  // Everything else is valid here, so it is the null network client that must be refused.
  EXPECT_FALSE(Updater::build(config(), "0.3.2", {nullptr, shell, {}}));
  // The same address that was refused above with plain http is accepted with https.
  EXPECT_TRUE(Updater::build(
      {{"https://updates.example/v1/update/stable/{{target}}/{{arch}}/{{current_version}}"}, key}, "0.3.2",
      {net, shell, {}}));
}

TEST_F(UpdaterFacility, FillsThePlaceholdersAndAsksForJson) {
  UpdaterConfig c{{"https://updates.example/v1/update/stable/{{target}}/{{arch}}/{{current_version}}"},
                  service.key().configured_key()};
  // This updater only fills in its endpoint and sends nothing; the requests below come from a
  // second one aimed at the local service.
  auto u = Updater::build(c, "0.3.2", {net, shell, {}});
  ASSERT_TRUE(u);
  EXPECT_EQ(u->endpoint_url(c.endpoints[0]), "https://updates.example/v1/update/stable/windows/x86_64/0.3.2");

  auto local = Updater::build(config(), "0.3.2", {net, shell, {}}, staying_options());
  ASSERT_TRUE(local);
  // The result has two layers: the outer one says whether the check worked, the inner one whether
  // there is an update. "No update" is therefore a success holding nothing.
  auto none = run(local->check());
  ASSERT_TRUE(none) << none.error().full();
  EXPECT_FALSE(*none) << "204 is no update";
  auto checks = service.checks();
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].method, "GET");
  EXPECT_EQ(checks[0].path, "/v1/update/stable/windows/x86_64/0.3.2");
  EXPECT_EQ(checks[0].header("Accept"), "application/json");
}

TEST_F(UpdaterFacility, ReadsTheOfferAndTriesTheNextEndpointWhenOneIsDown) {
  auto bytes = package_bytes();
  auto url = offer("0.4.0-beta.1", bytes);
  UpdaterConfig c = config();
  // Goes in front of the working endpoint and is expected to refuse the connection, so the offer
  // can only come from the second entry.
  c.endpoints.insert(c.endpoints.begin(), "http://127.0.0.1:9/v1/update/stable/{{target}}/{{arch}}/{{current_version}}");
  auto u = Updater::build(c, "0.3.2", {net, shell, {}}, staying_options());
  ASSERT_TRUE(u);
  auto offered = run(u->check());
  ASSERT_TRUE(offered) << offered.error().full();
  ASSERT_TRUE(*offered);
  // Refers into offered, which must stay alive as long as up is used.
  const Update& up = **offered;
  EXPECT_EQ(up.version, "0.4.0-beta.1");
  EXPECT_EQ(to_string(up.semver), "0.4.0-beta.1");
  EXPECT_EQ(up.current_version, "0.3.2");
  EXPECT_EQ(up.notes, "Bug fixes.");
  EXPECT_EQ(up.date, "2026-12-20T10:00:00Z");
  EXPECT_EQ(up.download_url, url);
  // The offer carries the signature in Base64 and the update holds the decoded text. The
  // comparison needs signing the same bytes to give the same text each time.
  EXPECT_EQ(up.signature, service.key().sign(bytes));
  EXPECT_TRUE(shell->started_processes().empty()) << "checking installs nothing";
  EXPECT_TRUE(service.downloads().empty()) << "checking downloads nothing";
}

TEST_F(UpdaterFacility, StoresThePackageInAFreshFolderChecksItAndStartsIt) {
  auto bytes = package_bytes(100'000);
  offer("0.4.0", bytes);
  // Something already in the temporary folder under the package's name is never what starts.
  ASSERT_TRUE(fs::replace_file(temp.path / "morvane-0.4.0-setup.exe", "planted"));
  auto u = Updater::build(config(), "0.3.2", {net, shell, {}}, staying_options());
  ASSERT_TRUE(u);
  auto offered = run(u->check());
  ASSERT_TRUE(offered && *offered);
  // Takes the offer from check() and does not ask the service again, which is why one offer can be
  // installed several times below.
  auto installed = run(u->download_and_install(**offered));
  ASSERT_TRUE(installed) << installed.error().full();
  EXPECT_EQ(*installed, InstallOutcome::installed);

  auto downloads = service.downloads();
  ASSERT_EQ(downloads.size(), 1u);
  EXPECT_EQ(downloads[0].path, "/packages/morvane-0.4.0-setup.exe");
  EXPECT_EQ(downloads[0].header("Accept"), "application/octet-stream");

  auto started = shell->started_processes();
  ASSERT_EQ(started.size(), 1u);
  std::filesystem::path program(started[0].program);
  EXPECT_THAT(started[0].args, IsEmpty());
  EXPECT_EQ(program.filename(), "morvane-0.4.0-setup.exe");
  // The layout is temp / "morvane-update-..." / package, so the parent of the parent is the
  // temporary folder itself.
  EXPECT_EQ(program.parent_path().parent_path(), temp.path);
  EXPECT_TRUE(program.parent_path().filename().string().starts_with("morvane-update-"));
  EXPECT_EQ(fs::read_file(program), bytes);
  EXPECT_EQ(fs::read_file(temp.path / "morvane-0.4.0-setup.exe"), "planted");

  // A second install of the same release gets a folder of its own.
  auto again = run(u->download_and_install(**offered));
  ASSERT_TRUE(again);
  ASSERT_EQ(shell->started_processes().size(), 2u);
  EXPECT_NE(shell->started_processes()[1].program, started[0].program);
}

TEST_F(UpdaterFacility, EndsTheProcessOnceTheInstallerRunsUnlessToldToStay) {
  offer("0.4.0", package_bytes());
  std::vector<int> exits;
  // Without staying_options() the default applies, which ends the process. The callback only
  // records the code, so the test runs on and the updater can be used again.
  auto u = Updater::build(config(), "0.3.2", {net, shell, [&](int code) { exits.push_back(code); }});
  ASSERT_TRUE(u);
  auto offered = run(u->check());
  ASSERT_TRUE(offered && *offered);
  auto installed = run(u->download_and_install(**offered));
  ASSERT_TRUE(installed) << installed.error().full();
  EXPECT_EQ(*installed, InstallOutcome::exiting);
  // Exactly one call with code 0, after the installer was started.
  EXPECT_THAT(exits, ElementsAre(0));
  EXPECT_EQ(shell->started_processes().size(), 1u);

  // An installer that cannot be started ends nothing, and its package is gone.
  shell->fail_start_process(true);
  auto failed = run(u->download_and_install(**offered));
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().full(), HasSubstr("starting the installer: "));
  // Still the one exit from the first installation.
  EXPECT_THAT(exits, ElementsAre(0));
  EXPECT_EQ(temp.entries().size(), 1u) << "only the first, started package is left";
}

TEST_F(UpdaterFacility, AStoreThatFailsAtAnyStepStartsNothingAndLeavesNothing) {
  const auto bytes = package_bytes(100'000);
  offer("0.4.0", bytes);
  auto u = Updater::build(config(), "0.3.2", {net, shell, {}}, staying_options());
  ASSERT_TRUE(u);
  // The offer is fetched before anything is broken, so each step below can fail only while storing
  // the package.
  auto offered = run(u->check());
  ASSERT_TRUE(offered && *offered);

  struct Step {
    const char* what;
    // Sets up its fault, runs the installation and takes the fault away again, so that the steps
    // do not affect each other.
    std::function<base::Result<InstallOutcome>()> install;
    const char* error;
  };
  const Step steps[] = {
      {"the temporary folder is a file, so no folder of our own can be made",
       [&] {
         // A regular file used as the temporary folder makes creating a folder inside it fail.
         const std::filesystem::path blocked = temp.path / "blocked";
         (void)fs::replace_file(blocked, "a file");
         shell->set_temp_dir(blocked);
         auto r = run(u->download_and_install(**offered));
         // The real folder comes back and the blocking file goes before the result is returned;
         // otherwise the check for an empty folder after the step would find that file.
         shell->set_temp_dir(temp.path);
         std::filesystem::remove(blocked);
         return r;
       },
       "creating "},
      {"the disk fills up while the package is written",
       [&] {
         // The package has 100,000 bytes, so the write fails part-way, past 4096. The limit ends
         // with this object, after the installation has returned.
         const morvane::testing::FileSizeLimit full(4096);
         EXPECT_TRUE(full.ok());
         return run(u->download_and_install(**offered));
       },
       "writing the package: File too large"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    auto r = step.install();
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().full(), HasSubstr(step.error));
    // The list covers the whole test, so one installer started by any step would fail the later
    // ones as well.
    EXPECT_THAT(shell->started_processes(), IsEmpty());
    EXPECT_THAT(temp.entries(), IsEmpty()) << "no package or folder is left behind";
  }
  // With room again the same offer installs.
  auto installed = run(u->download_and_install(**offered));
  ASSERT_TRUE(installed) << installed.error().full();
  // One start in total: the failed steps added none.
  EXPECT_EQ(shell->started_processes().size(), 1u);
}

}  // namespace
}  // namespace morvane::framework
