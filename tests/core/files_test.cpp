// Private directories and durable file replacement on a real file system.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include "core/files/durable_write.hpp"
#include "core/files/private_dir.hpp"
#include "core/files/staged_file.hpp"
#include "core/files/write_all.hpp"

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

TEST(PrivateDir, NewDirectoriesAreTheOwnersOnlyAndExistingOnesKeptAsTheyAre) {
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
  EXPECT_EQ(fs::status(existing).permissions(), fs::perms::all);
  EXPECT_EQ(fs::status(existing / "kept").permissions(), fs::perms::owner_read | fs::perms::group_read);

  // What cannot be used is named, with the reason.
  std::ofstream(root.path / "file") << "x";
  auto below = create_private_dir(root.path / "file" / "below");
  ASSERT_FALSE(below);
  EXPECT_EQ(below.error().display(), (root.path / "file" / "below").string() + " could not be made: Not a directory");
  auto file = create_private_dir(root.path / "file");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().display(), (root.path / "file").string() + " cannot be used: it is not a folder");
}

TEST(DurableWrite, ReplacesTheContentsKeepsThePermissionBitsAndLeavesNoTemporaryFile) {
  TempRoot root;
  const fs::path file = root.path / "settings.json";
  ASSERT_TRUE(write_file_durably(file, "{\"a\": 1}"));
  EXPECT_EQ(slurp(file), "{\"a\": 1}");
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(write_file_durably(file, "{}"));
  EXPECT_EQ(slurp(file), "{}");
  EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(std::distance(fs::directory_iterator(root.path), fs::directory_iterator()), 1);
  // Set-id and sticky bits do not outlive new contents; a given mode is the mode.
  ASSERT_EQ(::chmod(file.c_str(), 06755), 0);
  ASSERT_TRUE(write_file_durably(file, "[]"));
  EXPECT_EQ(fs::status(file).permissions(), fs::perms(0755));
  ASSERT_TRUE(write_file_durably(file, "[1]", 0644));
  EXPECT_EQ(fs::status(file).permissions(), fs::perms(0644));

  // Links at the file's name and at its temporary one lead nowhere: both are
  // replaced, what they point at is left as it was.
  std::ofstream(root.path / "outside") << "kept";
  fs::create_symlink(root.path / "outside", root.path / "linked.json");
  fs::create_symlink(root.path / "outside", root.path / ("linked.json.tmp" + std::to_string(::getpid())));
  ASSERT_TRUE(write_file_durably(root.path / "linked.json", "new"));
  EXPECT_FALSE(fs::is_symlink(root.path / "linked.json"));
  EXPECT_EQ(slurp(root.path / "linked.json"), "new");
  EXPECT_EQ(slurp(root.path / "outside"), "kept");
  fs::remove(root.path / "outside");
  fs::remove(root.path / "linked.json");

  // A failed rename (a directory stands at the name) leaves it and no temporary file.
  fs::create_directory(root.path / "taken");
  fs::create_directory(root.path / "taken" / "inner");
  EXPECT_FALSE(write_file_durably(root.path / "taken", "new"));
  EXPECT_TRUE(fs::is_directory(root.path / "taken" / "inner"));
  EXPECT_EQ(std::distance(fs::directory_iterator(root.path), fs::directory_iterator()), 2);
}

}  // namespace
}  // namespace veltrane

namespace veltrane {
namespace {

// A staged file stays under its hidden temporary name until the commit; an
// uncommitted one goes with its object, and a target that is not a regular
// file is refused at the start and at the commit, and never removed.
TEST(StagedFile, CommitRenamesDiscardRemovesAndOtherNodesAreRefused) {
  TempRoot root;
  const fs::path target = root.path / "result";
  {
    auto staged = StagedFile::create(target);
    ASSERT_TRUE(staged) << staged.error().display();
    EXPECT_EQ(staged->path().parent_path(), root.path);
    EXPECT_TRUE(staged->path().filename().string().starts_with(".result."));
    { std::ofstream(staged->path()) << "rows"; }
    EXPECT_FALSE(fs::exists(target));
    ASSERT_TRUE(staged->commit());
  }
  EXPECT_EQ(slurp(target), "rows");
  { auto dropped = StagedFile::create(target); }
  EXPECT_EQ(std::distance(fs::directory_iterator(root.path), fs::directory_iterator()), 1);

  ASSERT_EQ(::mkfifo((root.path / "fifo").c_str(), 0600), 0);
  auto refused = StagedFile::create(root.path / "fifo");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), (root.path / "fifo").string() + " is not a regular file");
  // A node put at the target while the file was written.
  auto late = StagedFile::create(root.path / "late");
  ASSERT_TRUE(late);
  ASSERT_EQ(::mkfifo((root.path / "late").c_str(), 0600), 0);
  EXPECT_FALSE(late->commit());
  EXPECT_TRUE(fs::is_fifo(root.path / "late"));
  EXPECT_EQ(std::distance(fs::directory_iterator(root.path), fs::directory_iterator()), 3);
}

// A reserved name is only picked, not created: the writer creates the file
// and the commit renames it over the target; a name never written leaves
// nothing to remove, and one a killed writer left is swept as a leftover.
TEST(StagedFile, AReservedNameIsCreatedByTheWriterAndSweptWhenLeft) {
  TempRoot root;
  const fs::path target = root.path / "result";
  std::ofstream(target) << "earlier";
  auto staged = StagedFile::reserve(target);
  ASSERT_TRUE(staged) << staged.error().display();
  const std::string name = staged->path().filename().string();
  EXPECT_EQ(staged->path().parent_path(), root.path);
  EXPECT_TRUE(name.starts_with(".result.") && name.ends_with(".part")) << name;
  EXPECT_FALSE(fs::exists(staged->path()));
  { std::ofstream(staged->path()) << "rows"; }
  ASSERT_TRUE(staged->commit());
  EXPECT_EQ(slurp(target), "rows");
  { auto unwritten = StagedFile::reserve(target); ASSERT_TRUE(unwritten); }
  EXPECT_EQ(std::distance(fs::directory_iterator(root.path), fs::directory_iterator()), 1);

  auto killed = StagedFile::reserve(target);
  ASSERT_TRUE(killed);
  { std::ofstream(killed->path()) << "half"; }
  remove_staged_leftovers(root.path);
  EXPECT_FALSE(fs::exists(killed->path()));
  EXPECT_EQ(slurp(target), "rows");

  ASSERT_EQ(::mkfifo((root.path / "fifo").c_str(), 0600), 0);
  auto refused = StagedFile::reserve(root.path / "fifo");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), (root.path / "fifo").string() + " is not a regular file");
}

TEST(StagedFile, LeftoversOfAKilledWriteAreSweptAndNothingElse) {
  TempRoot root;
  for (const char* name : {".op.Ab12Cd.part", "op", ".hidden", "x.part"}) std::ofstream(root.path / name) << "x";
  fs::create_directories(root.path / ".dir.part");
  ASSERT_EQ(::mkfifo((root.path / ".fifo.part").c_str(), 0600), 0);
  remove_staged_leftovers(root.path);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(root.path)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".dir.part", ".fifo.part", ".hidden", "op", "x.part"}));
  remove_staged_leftovers(root.path / "missing");  // no folder: nothing to do
}

// Parts written gathered arrive whole and in order through a small pipe that
// takes them a little at a time, however many there are (more than one call
// takes) and whatever their sizes, empty ones included.
TEST(WriteAll, GatheredPartsArriveWholeThroughShortWrites) {
  for (const size_t count : {size_t{1}, size_t{3}, size_t{2500}}) {
    SCOPED_TRACE(count);
    std::vector<std::string> texts;
    for (size_t i = 0; i < count; ++i) texts.emplace_back((i * 7919) % 9000 * (i % 5 != 0), static_cast<char>('a' + i % 26));
    std::vector<std::string_view> parts(texts.begin(), texts.end());
    std::string expected;
    for (const auto& t : texts) expected += t;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    (void)fcntl(fds[1], F_SETPIPE_SZ, 4096);
    std::string got;
    std::thread reader([&] {
      char buf[1000];
      for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    });
    const auto written = write_all(fds[1], std::span<const std::string_view>(parts));
    close(fds[1]);
    reader.join();
    close(fds[0]);
    ASSERT_TRUE(written) << written.error().display();
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
  }
}

}  // namespace
}  // namespace veltrane
