/*
 * Tests where the app finds its folders and executables, and a cell that is initialized once. The
 * path functions depend on environment variables and the current directory, which belong to the
 * whole process. Each test therefore sets what it needs and puts it back, mostly through EnvGuard,
 * so that later tests start from the same state.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/once_cell.hpp"
#include "core/paths.hpp"

using namespace veltrane;
namespace fs = std::filesystem;

namespace {
// Sets a variable for the life of a scope, or unsets it when given null. The old value is copied
// first because setenv may invalidate the pointer from getenv. Guards on the same name nest, since
// destructors run in reverse order.
struct EnvGuard {
  std::string name;
  std::optional<std::string> old;
  EnvGuard(const char* n, const char* v) : name(n) {
    if (const char* o = std::getenv(n)) old = o;
    if (v) setenv(n, v, 1);
    else unsetenv(n);
  }
  ~EnvGuard() {
    if (old) setenv(name.c_str(), old->c_str(), 1);
    else unsetenv(name.c_str());
  }
};
// The script is never run; the lookup only needs a file with the execute bit, which owner_all
// includes.
fs::path make_exe(const fs::path& dir, const char* name) {
  fs::create_directories(dir);
  const fs::path p = dir / name;
  std::ofstream(p) << "#!/bin/sh\n";
  fs::permissions(p, fs::perms::owner_all);
  return p;
}
}  // namespace

TEST(Paths, DirectoriesFollowXdgAndHome) {
  EnvGuard home("HOME", "/home/tester");
  EnvGuard data("XDG_DATA_HOME", nullptr);
  EnvGuard cache("XDG_CACHE_HOME", nullptr);
  EXPECT_EQ(app_dir(), fs::path("/home/tester/.local/share/io.veltrane"));
  EXPECT_EQ(data_dir(), app_dir());
  EXPECT_EQ(cache_dir(), fs::path("/home/tester/.cache/io.veltrane"));
  EnvGuard data2("XDG_DATA_HOME", "/xdg/data");
  // A relative XDG path is ignored, so the result falls back to the folder under HOME.
  EnvGuard cache2("XDG_CACHE_HOME", "relative/ignored");
  EXPECT_EQ(app_dir(), fs::path("/xdg/data/io.veltrane"));
  EXPECT_EQ(cache_dir(), fs::path("/home/tester/.cache/io.veltrane"));
}

TEST(Paths, RelativeCommandPath) {
  auto p = relative_command_path("../Resources/x");
  ASSERT_TRUE(p) << p.error().display();
  // Compared as strings because the `..` must remain in the result unresolved.
  EXPECT_EQ(*p, fs::canonical("/proc/self/exe").parent_path().string() + "/../Resources/x");
}

TEST(Paths, ExecutableLookup) {
  const fs::path dir = fs::temp_directory_path() / ("veltrane-which-" + std::to_string(getpid()));
  fs::remove_all(dir);
  const fs::path first = make_exe(dir / "a", "python3");
  make_exe(dir / "b", "python3");
  EnvGuard path("PATH", ((dir / "a").string() + ":" + (dir / "b").string()).c_str());
  // Both folders hold a python3, so this shows that the first PATH entry wins.
  EXPECT_EQ(*get_absolute_executable_path("python3"), first.string());
  EXPECT_EQ(get_absolute_executable_path("nothere").error().display(),
            "Could not find executable 'nothere': cannot find binary path");
  EXPECT_EQ(*get_absolute_executable_path(first.string()), first.string());
  const fs::path old = fs::current_path();
  fs::current_path(dir);
  // A name with a slash is resolved against the current directory, not PATH. The old directory is
  // restored before the temporary one is deleted.
  EXPECT_EQ(*get_absolute_executable_path("a/python3"), (dir / "a/python3").string());
  fs::current_path(old);
  {
    EnvGuard nopath("PATH", nullptr);
    EXPECT_EQ(get_absolute_executable_path("python3").error().display(),
              "Could not find executable 'python3': no path to search and provided name is not an absolute path");
  }
  fs::remove_all(dir);
}

TEST(OnceCell, MakesOnce) {
  OnceCell<int> cell;
  int calls = 0;
  const int& a = cell.get_or_init([&] { return ++calls * 10; });
  const int& b = cell.get_or_init([&] { return ++calls * 10; });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(a, 10);
  // Equal addresses show that both calls return the stored object, not a copy.
  EXPECT_EQ(&a, &b);
  // The inner call reaches the same cell while its first initializer is still running. The process
  // must end with this message, so the check runs in a child process.
  EXPECT_DEATH(
      {
        OnceCell<int> c;
        c.get_or_init([&] { return c.get_or_init([] { return 1; }) + 1; });
      },
      "reentrant init");
}
