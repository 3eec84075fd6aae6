// The page's file-access scope and the settings-store files.
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "shell/app_context.hpp"
#include "shell/fs_scope.hpp"
#include "shell/scoped_file.hpp"
#include "shell/store_files.hpp"

using namespace veltrane::shell;
namespace fs = std::filesystem;

namespace {

using veltrane::testing::TempDir;

}  // namespace

// Checks which paths the page may touch and how settings stores map names to files, all inside
// throwaway directories. A scope is built from patterns and a table of variable directories;
// allows() judges a path string, while resolve() splits an accepted path into a base and
// components that open_scoped() and open_parent_dir() then walk. That split lets a test change the
// tree between the decision and the open. The store tests go from name checks to open, save and
// reload on one root.
TEST(FsScope, AppScopeTable) {
  TempDir t;
  std::map<std::string, fs::path> dirs = {
      {"APPDATA", t.path() / "data"}, {"APPLOCALDATA", t.path() / "data"}, {"APPCACHE", t.path() / "cache"},
      {"APPCONFIG", t.path() / "config"}, {"APPLOG", t.path() / "log"}, {"TEMP", t.path() / "tmp"},
      {"RESOURCE", t.path() / "bundle"},
  };
  // The patterns come from the application's own context, not from a list made here, so a change
  // to the shipped scope has to agree with this table.
  FsScope scope(build_app_context().fs_scope, dirs);
  std::string d = (t.path() / "data").string(), c = (t.path() / "cache").string(), b = (t.path() / "bundle").string();
  // datax begins with the text of the data directory yet is its sibling, so comparing by string
  // prefix would wrongly allow it. Dot components are refused even where they stay inside, as in
  // /./.settings, but doubled slashes pass. The explicit length 4 keeps the NUL byte in the
  // string.
  struct Case {
    std::string path;
    bool allowed;
  } cases[] = {
      {d, true},
      {d + "/.settings", true},
      {d + "/.external-sources/conn1", true},
      {d + "/chdb/db1/data/file.bin", true},
      {d + "/any/depth/below", true},
      {c + "/results/op.parquet", true},
      {c + "/data-previews/x.json", true},
      {(t.path() / "tmp" / "export.csv").string(), true},
      {b + "/resources/veltrane_python_bin/main", true},
      {b + "/veltrane", false},
      {b + "/resources", false},
      {(t.path() / "datax" / "file").string(), false},
      {t.path().string(), false},
      {"/etc/passwd", false},
      {"relative/path", false},
      {"", false},
      {d + "/../secret", false},
      {d + "/chdb/../../etc", false},
      {d + "/./.settings", false},
      {d + std::string("/a\0b", 4), false},
      {d + "//double//slash", true},
  };
  for (auto& c2 : cases) EXPECT_EQ(scope.allows(c2.path), c2.allowed) << c2.path;
}

TEST(FsScope, LinksBelowTheScopeAreRefused) {
  TempDir t;
  fs::create_directories(t.path() / "data" / "chdb");
  fs::create_directories(t.path() / "outside");
  fs::create_directory_symlink(t.path() / "outside", t.path() / "data" / "chdb" / "link");
  std::ofstream(t.path() / "outside" / "f") << "x";
  fs::create_symlink(t.path() / "outside" / "f", t.path() / "data" / "chdb" / "filelink");
  // Both patterns cover the link paths as text, so the refusals below can only come from looking
  // at the file system.
  FsScope scope({"$APPDATA/chdb/**/*", "$APPDATA/**"}, {{"APPDATA", t.path() / "data"}});
  EXPECT_FALSE(scope.allows((t.path() / "data/chdb/link/f").string()));
  EXPECT_FALSE(scope.allows((t.path() / "data/chdb/link").string()));
  EXPECT_FALSE(scope.allows((t.path() / "data/chdb/filelink").string()));
  EXPECT_TRUE(scope.allows((t.path() / "data/chdb/new/file").string()));  // not there yet
  // Unknown variables and patterns without one allow nothing.
  FsScope odd({"$NOPE/**", "/etc/**"}, {{"APPDATA", t.path() / "data"}});
  EXPECT_FALSE(odd.allows("/etc/passwd"));
}

// Allowed at the check, then a component is swapped for a link: the file
// operation must not follow it out of the scope.
TEST(FsScope, ALinkSwappedInAfterTheCheckIsNotFollowed) {
  TempDir t;
  fs::create_directories(t.path() / "data" / "sub");
  fs::create_directories(t.path() / "outside");
  std::ofstream(t.path() / "data" / "sub" / "f") << "inside";
  std::ofstream(t.path() / "outside" / "f") << "outside";
  FsScope scope({"$APPDATA/**"}, {{"APPDATA", t.path() / "data"}});
  auto file = scope.resolve((t.path() / "data/sub/f").string());
  ASSERT_TRUE(file);
  // For data/sub/f the base is the variable's directory and the rest is what lies below it, one
  // entry per component.
  EXPECT_EQ(file->base, (t.path() / "data").string());
  EXPECT_EQ(file->rest, (std::vector<std::string>{"sub", "f"}));
  {
    // The untouched tree has to open first; otherwise the failures after the swap could come from
    // an open that never works.
    veltrane::process::Fd fd(open_scoped(*file, O_RDONLY));
    EXPECT_TRUE(fd.valid());
  }
  // Resolved before the file exists, so that the swap is tried on a last component as well as on a
  // directory in the middle.
  auto target = scope.resolve((t.path() / "data/target").string());
  ASSERT_TRUE(target);
  std::ofstream(t.path() / "data" / "target") << "x";

  // From here on both resolved paths lead to outside/f for anyone who follows links.
  fs::rename(t.path() / "data" / "sub", t.path() / "data" / "moved");
  fs::create_directory_symlink(t.path() / "outside", t.path() / "data" / "sub");
  fs::remove(t.path() / "data" / "target");
  fs::create_symlink(t.path() / "outside" / "f", t.path() / "data" / "target");
  for (const auto* p : {&*file, &*target}) {
    SCOPED_TRACE(p->path);
    EXPECT_LT(open_scoped(*p, O_RDONLY), 0);
    // Opening a link with O_NOFOLLOW gives ELOOP, and Linux gives ENOTDIR when O_DIRECTORY is set
    // too, so either code means that the link was not followed.
    EXPECT_TRUE(errno == ELOOP || errno == ENOTDIR) << errno;
    // O_TRUNC would empty the outside file as soon as a link was followed; the text read back
    // below shows that this did not happen.
    EXPECT_LT(open_scoped(*p, O_WRONLY | O_TRUNC), 0);
  }
  std::ifstream outside(t.path() / "outside" / "f");
  std::string text;
  outside >> text;
  EXPECT_EQ(text, "outside");

  // Missing directories on the way are made on request only.
  auto deep = scope.resolve((t.path() / "data/a/b/c").string());
  ASSERT_TRUE(deep);
  ParentDir parent;
  EXPECT_FALSE(open_parent_dir(*deep, false, parent));
  ASSERT_TRUE(open_parent_dir(*deep, true, parent));
  EXPECT_EQ(parent.name, "c");
  EXPECT_TRUE(fs::is_directory(t.path() / "data" / "a" / "b"));
}

TEST(FsScope, ComponentGlob) {
  // "a*b*c" fails on "axxbyy" because no c is left after the b, and "abcd" shows that the whole
  // name must match. A star also takes an empty name and a leading dot.
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {
      {"*", "", true},       {"*", ".hidden", true}, {"*.json", "a.json", true}, {"*.json", "a.jsonx", false},
      {"a?c", "abc", true},  {"a?c", "ac", false},   {"a*b*c", "axxbyyc", true}, {"a*b*c", "axxbyy", false},
      {"abc", "abc", true},  {"abc", "abcd", false},
  };
  for (auto& c : cases) EXPECT_EQ(match_component(c.pattern, c.name), c.match) << c.pattern << " ~ " << c.name;
}

TEST(StoreFiles, NamesThatCouldLeaveTheRoot) {
  // Stricter than the scope about slashes: a doubled or trailing one is refused here. A leading
  // dot is fine as long as the component is not just "." or "..".
  struct Case {
    std::string name;
    bool valid;
  } cases[] = {
      {".settings", true},        {".external-sources/c1", true}, {".query-history/.c1.json", true},
      {"", false},                {"/abs", false},                {"../up", false},
      {"a/../b", false},          {"a//b", false},                {"dir/", false},
      {"./x", false},             {std::string("a\0b", 3), false},
  };
  for (auto& c : cases) EXPECT_EQ(StoreFiles::valid_name(c.name), c.valid) << c.name;
}

TEST(StoreFiles, SaveReloadAndBadFiles) {
  TempDir t;
  {
    StoreFiles files(t.path());
    auto s = files.open(".external-sources/c1");
    ASSERT_TRUE(s.ok());
    EXPECT_TRUE((*s)->empty());  // missing file: empty store
    (**s)["data"] = {{"a", 1}};
    // Nothing here has made .external-sources, so saving has to create the folder as well.
    ASSERT_TRUE(files.save(".external-sources/c1").ok());
  }
  StoreFiles again(t.path());
  auto s = again.open(".external-sources/c1");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ((**s)["data"]["a"], 1);
  // An edit on disk shows after reload only.
  std::ofstream(t.path() / ".external-sources/c1") << R"({"data":2})";
  EXPECT_EQ((**again.open(".external-sources/c1"))["data"]["a"], 1);
  ASSERT_TRUE(again.reload(".external-sources/c1").ok());
  EXPECT_EQ((**again.open(".external-sources/c1"))["data"], 2);
  // Not an object, or not JSON: an error, and the file is left alone.
  for (const char* text : {"[1,2]", "{broken"}) {
    std::ofstream(t.path() / ".bad") << text;
    // A new instance for each text, so that nothing remembered from the previous round can answer.
    StoreFiles fresh(t.path());
    EXPECT_FALSE(fresh.open(".bad").ok()) << text;
  }
  EXPECT_FALSE(again.open("../escape").ok());
  EXPECT_FALSE(again.save("/etc/x").ok());
  // No temporary files remain after saves.
  for (auto& e : fs::recursive_directory_iterator(t.path()))
    EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << e.path();
}
