/*
 * Checks the shell side of a platform: folders, autostart entries, URL schemes, the single
 * instance and named threads. The registration cases write under fresh unique names, read the
 * state back after each change and so cover absent, present and replaced entries. The instance
 * case lets a second facility claim an id the first already holds and follows its arguments to the
 * first one's callback.
 */
#include <atomic>
#include <filesystem>
#include <mutex>

#include "contract/host.hpp"
#include "platform/autostart.hpp"
#include "platform/shell.hpp"
#include "platform/single_instance.hpp"
#include "platform/thread.hpp"
#include "platform/url_schemes.hpp"

namespace morvane::contract {
namespace {

TEST_F(Contract, FoldersAreAbsolute) {
  auto roaming = p().shell->roaming_app_data();
  ASSERT_TRUE(roaming) << roaming.error().full();
  EXPECT_TRUE(roaming->is_absolute());
  const auto temp = p().shell->temp_dir();
  EXPECT_TRUE(temp.is_absolute());
  EXPECT_TRUE(std::filesystem::is_directory(temp));
}

TEST_F(Contract, AutostartEntryComesAndGoes) {
  auto& a = *p().autostart;
  const std::string name = unique_name("MorvaneContract");
  // value() unwraps the call's own result, so a failed query is not mistaken for a disabled entry.
  EXPECT_EQ(a.is_enabled(name).value(), false);
  ASSERT_TRUE(a.enable(name, {"--hidden"}));
  EXPECT_EQ(a.is_enabled(name).value(), true);
  // A single disable below must clear the entry, which shows that the second enable did not add
  // another one.
  ASSERT_TRUE(a.enable(name, {}));  // replaced, still one entry
  EXPECT_EQ(a.is_enabled(name).value(), true);
  ASSERT_TRUE(a.disable(name));
  EXPECT_EQ(a.is_enabled(name).value(), false);
  // Disabling an absent entry succeeds, so callers need not ask first.
  EXPECT_TRUE(a.disable(name));
}

TEST_F(Contract, AUrlSchemeIsRegisteredForThisProgramAndReadBack) {
  auto& schemes = *p().url_schemes;
  const std::string scheme = unique_name("morvane-contract");
  // The outer result tells whether the lookup worked, the inner optional whether the scheme
  // exists; that is why the record below is reached by dereferencing twice.
  EXPECT_EQ(schemes.registration(scheme).value(), std::nullopt);
  ASSERT_TRUE(schemes.register_scheme(scheme));
  ASSERT_TRUE(schemes.register_scheme(scheme)) << "every start writes it again";
  auto held = schemes.registration(scheme);
  ASSERT_TRUE(held) << held.error().full();
  ASSERT_TRUE(held->has_value());
  const auto& r = **held;
  EXPECT_EQ(r.description, "URL:" + scheme + " protocol");
  // The open command names the executable quoted (a path with blanks starts nothing else) and
  // hands the link over as one quoted argument; the icon is the same executable's.
  ASSERT_TRUE(r.icon.ends_with(",0")) << r.icon;
  // Drops the two characters ",0": an icon of "C:\a b\m.exe,0" gives "C:\a b\m.exe", and the
  // command must then be that path in quotes followed by "%1" in quotes.
  const std::string exe = r.icon.substr(0, r.icon.size() - 2);
  EXPECT_FALSE(exe.empty());
  EXPECT_EQ(r.command, "\"" + exe + "\" \"%1\"");

  // Blanks, slashes and backslashes are refused anywhere in a scheme, and "1digit" fails for its
  // first character alone.
  for (std::string_view bad : {"", "a\\b", "..\\Run", "has space", "1digit", "x/y"}) {
    EXPECT_FALSE(schemes.register_scheme(bad)) << bad;
  }
}

TEST_F(Contract, SecondLaunchReachesTheFirstInstance) {
  const std::string id = unique_name("ai.morvane.contract");
  std::mutex mu;
  std::vector<platform::SecondLaunch> got;
  auto& first = *p().single_instance;
  auto claimed = first.acquire(id, {{"first.exe"}, "C:\\"}, [&](platform::SecondLaunch l) {
    std::lock_guard lock(mu);
    got.push_back(std::move(l));
  });
  ASSERT_TRUE(claimed) << claimed.error().full();
  // Two answers again: the claim worked, and true says this caller is the first instance.
  ASSERT_TRUE(*claimed);

  const platform::SecondLaunch second{{"C:\\Program Files\\Morvane\\morvane.exe", "--hidden", "två ord", ""}, "C:\\Users\\å"};
  auto later = host_->other_launch();
  auto answer = later->acquire(id, second, [](platform::SecondLaunch) { ADD_FAILURE() << "a later launch is never called"; });
  ASSERT_TRUE(answer) << answer.error().full();
  // False is an ordinary answer, not an error: the id is taken and the launch has been handed
  // over.
  EXPECT_FALSE(*answer);
  EXPECT_TRUE(host_->eventually([&] {
    std::lock_guard lock(mu);
    return got.size() == 1;
  }));
  std::lock_guard lock(mu);
  ASSERT_EQ(got.size(), 1u);
  // A path with blanks and a non-ASCII word must arrive as the same separate arguments, neither
  // split nor joined.
  EXPECT_EQ(got[0].args, second.args);
  EXPECT_EQ(got[0].cwd, second.cwd);
}

TEST_F(Contract, ThreadHasItsNameAndStack) {
  struct Case {
    std::string name;
    std::size_t stack;
  };
  for (const Case& c : {Case{"kort", 256 * 1024}, Case{"ett mycket långt trådnamn", 8 * 1024 * 1024}}) {
    std::string name_inside;
    std::size_t stack_inside = 0;
    auto t = platform::spawn_thread(c.name, c.stack, [&] {
      name_inside = platform::current_thread_name();
      stack_inside = platform::current_thread_stack_size();
    });
    ASSERT_TRUE(t) << t.error().full();
    // The closure writes to locals of this iteration, so the join must come before they are read
    // or go out of scope.
    t->join();
    // Compared with the system's form of the name, since a system may shorten it; Linux keeps 15
    // bytes, fewer than the second name has.
    EXPECT_EQ(name_inside, platform::system_thread_name(c.name));
    // At least the requested size, as the system may round a stack up.
    EXPECT_GE(stack_inside, c.stack) << c.name;
  }
}

}  // namespace
}  // namespace morvane::contract
