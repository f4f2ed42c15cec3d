/*
 * Exercises replace_file, read_file, create_dirs and display against the real file system. Each
 * case works in its own scratch folder, made before the body runs and deleted after it. Failures
 * are provoked with real obstacles, and the cases then check the old bytes and the number of
 * entries left in the folder.
 */
#include "base/fs.hpp"

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/file_size_limit.hpp"

namespace morvane::fs {
namespace {

namespace stdfs = std::filesystem;

class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    // Two random draws make it unlikely that runs sharing the temporary directory pick the same
    // folder, which TearDown deletes with everything in it.
    dir_ = stdfs::temp_directory_path() / ("morvane-fs-" + std::to_string(rd()) + std::to_string(rd()));
    stdfs::create_directories(dir_);
  }
  void TearDown() override { stdfs::remove_all(dir_); }

  static void write_raw(const stdfs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }
  // Counts direct children only: a stray temporary beside the target adds one, while the contents
  // of a subfolder do not.
  std::size_t entries() const {
    return static_cast<std::size_t>(std::distance(stdfs::directory_iterator(dir_), stdfs::directory_iterator()));
  }

  stdfs::path dir_;
};

TEST_F(FsTest, ReplaceThenReadRoundTripsBytes) {
  const stdfs::path p = dir_ / "settings.json";
  // The length is spelled out because a plain literal would end at the NUL and leave just "a".
  const std::string bytes("a\0b\r\n\xFF", 6);
  ASSERT_TRUE(replace_file(p, "old"));
  ASSERT_TRUE(replace_file(p, bytes));
  auto back = read_file(p);
  ASSERT_TRUE(back) << back.error().full();
  EXPECT_EQ(*back, bytes);
  EXPECT_EQ(entries(), 1u);  // no temporary left behind
  ASSERT_TRUE(replace_file(p, ""));
  EXPECT_EQ(read_file(p).value(), "");
}

TEST_F(FsTest, NewFilesArePrivateAndExistingModeIsKept) {
  const stdfs::path fresh = dir_ / "auth.json";
  ASSERT_TRUE(replace_file(fresh, "{}"));
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const stdfs::path shared = dir_ / "shared.txt";
  write_raw(shared, "x");
  // Set explicitly, since the mode that write_raw leaves depends on the umask.
  ASSERT_EQ(::chmod(shared.c_str(), 0644), 0);
  ASSERT_TRUE(replace_file(shared, "y"));
  ASSERT_EQ(::stat(shared.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(FsTest, FailuresKeepTheOldFileAndLeaveNoTemporary) {
  // Tests run as root, so permissions cannot force a failure: a parent that is a regular
  // file, and a target that is a non-empty folder, can.
  const stdfs::path blocker = dir_ / "blocker";
  write_raw(blocker, "keep");
  auto r = replace_file(blocker / "settings.json", "new");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Not a directory");
  EXPECT_EQ(read_file(blocker).value(), "keep");

  const stdfs::path folder = dir_ / "target";
  stdfs::create_directories(folder / "inner");
  auto r2 = replace_file(folder, "new");
  ASSERT_FALSE(r2);
  EXPECT_TRUE(stdfs::is_directory(folder / "inner"));
  EXPECT_EQ(entries(), 2u);  // blocker and target only

  EXPECT_FALSE(replace_file(dir_ / "missing" / "x.json", "new"));  // the folder is not created
  EXPECT_FALSE(stdfs::exists(dir_ / "missing"));
}

TEST_F(FsTest, FailedWriteMidwayKeepsTheOldFile) {
  // A file-size limit makes the write itself fail after the temporary exists.
  const stdfs::path p = dir_ / "settings.json";
  ASSERT_TRUE(replace_file(p, "previous"));
  // The limit covers the whole process, so the lambda ends it before the assertions, whose output
  // may itself go to a file. The return value is computed while the guard still lives: 4096 bytes
  // against a limit of 16.
  auto r = [&] {
    const morvane::testing::FileSizeLimit full(16);
    EXPECT_TRUE(full.ok());
    return replace_file(p, std::string(4096, 'x'));
  }();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "File too large");
  EXPECT_EQ(read_file(p).value(), "previous");
  EXPECT_EQ(entries(), 1u);
}

TEST_F(FsTest, ReadErrorsAreTheSystemsText) {
  auto missing = read_file(dir_ / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "No such file or directory");
  // On Linux a directory can be opened for reading and it is the read that fails, so checking the
  // open alone would miss this.
  auto folder = read_file(dir_);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(), "Is a directory");
}

TEST_F(FsTest, CreateDirs) {
  EXPECT_TRUE(create_dirs(dir_ / "a" / "b" / "c"));
  EXPECT_TRUE(stdfs::is_directory(dir_ / "a" / "b" / "c"));
  EXPECT_TRUE(create_dirs(dir_ / "a"));  // existing is fine
  write_raw(dir_ / "file", "x");
  // An existing path counts as success only if it is a directory.
  EXPECT_FALSE(create_dirs(dir_ / "file"));
  EXPECT_FALSE(create_dirs(dir_ / "file" / "sub"));
  EXPECT_EQ(display(dir_ / "ö.json"), dir_.string() + "/ö.json");
}

}  // namespace
}  // namespace morvane::fs
