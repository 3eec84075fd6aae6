// Private directories and durable file replacement on a real file system.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/files/durable_write.hpp"
#include "core/files/private_dir.hpp"

namespace veltrane {
namespace {

namespace fs = std::filesystem;

struct TempRoot {
  fs::path path = fs::temp_directory_path() / ("veltrane-files-" + std::to_string(::getpid()));
  TempRoot() { fs::remove_all(path); fs::create_directories(path); }
  ~TempRoot() { fs::remove_all(path); }
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(PrivateDir, NewAndExistingDirectoriesBecomeTheOwnersOnly) {
  TempRoot root;
  const fs::path fresh = root.path / "a" / "b" / "results";
  ASSERT_TRUE(create_private_dir(fresh));
  for (const auto& d : {root.path / "a", root.path / "a" / "b", fresh})
    EXPECT_EQ(fs::status(d).permissions(), fs::perms::owner_all) << d;

  const fs::path existing = root.path / "open";
  fs::create_directory(existing);
  fs::permissions(existing, fs::perms::all);
  std::ofstream(existing / "kept") << "x";
  fs::permissions(existing / "kept", fs::perms::owner_read | fs::perms::group_read);
  ASSERT_TRUE(create_private_dir(existing));
  EXPECT_EQ(fs::status(existing).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(existing / "kept").permissions(), fs::perms::owner_read | fs::perms::group_read);

  std::ofstream(root.path / "file") << "x";
  EXPECT_FALSE(create_private_dir(root.path / "file" / "below"));
}

TEST(DurableWrite, ReplacesTheContentsKeepsTheModeAndLeavesNoTemporaryFile) {
  TempRoot root;
  const fs::path file = root.path / "settings.json";
  ASSERT_TRUE(write_file_durably(file, "{\"a\": 1}"));
  EXPECT_EQ(slurp(file), "{\"a\": 1}");
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(write_file_durably(file, "{}"));
  EXPECT_EQ(slurp(file), "{}");
  EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(std::distance(fs::directory_iterator(root.path), fs::directory_iterator()), 1);

  // A failed rename (a directory stands at the name) leaves it and no temporary file.
  fs::create_directory(root.path / "taken");
  fs::create_directory(root.path / "taken" / "inner");
  EXPECT_FALSE(write_file_durably(root.path / "taken", "new"));
  EXPECT_TRUE(fs::is_directory(root.path / "taken" / "inner"));
  EXPECT_EQ(std::distance(fs::directory_iterator(root.path), fs::directory_iterator()), 2);
}

}  // namespace
}  // namespace veltrane
