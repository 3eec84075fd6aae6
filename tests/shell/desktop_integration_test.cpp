// The desktop entry that registers the "veltrane" scheme, written into a
// temporary data home as the app writes it into the user's, with the
// system's xdg-mime making it the scheme's handler.
#include "shell/desktop_integration.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "core/process/child.hpp"
#include "support/build_paths.hpp"
#include "support/temp_dir.hpp"

namespace veltrane::shell {
namespace {

namespace fs = std::filesystem;

// Builds the desktop entry's text for awkward paths, then installs it with its icons into a
// temporary data home and reads the result back. install_desktop_entry answers with an error, or
// with whether it wrote anything, and the tests follow that flag through a first start, a repeat
// and a move. The last test first lays links and an odd mode in the way and compares a folder
// outside before and after. The XDG variables are process-wide, so they are set before the
// installs and unset at the end of those tests.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(DesktopIntegration, TheExecLineQuotesAPathThatNeedsIt) {
  const struct {
    const char* path;
    // Escaping has two layers: within quotes $ becomes \$, and the entry's string rule then
    // doubles the backslash, giving \\$. A single backslash thus goes from one to two to four. A
    // percent sign becomes %% so that it is not taken for a field code like %u, and needs no
    // quotes by itself.
    const char* exec;
  } cases[] = {
      {"/opt/veltrane/veltrane", R"(Exec=/opt/veltrane/veltrane %u)"},
      {"/home/a b/Veltrane App/veltrane", R"(Exec="/home/a b/Veltrane App/veltrane" %u)"},
      {"/tmp/$HOME/`x`/\"q\"/veltrane", R"(Exec="/tmp/\\$HOME/\\`x\\`/\\"q\\"/veltrane" %u)"},
      {"/tmp/back\\slash/100%/veltrane", R"(Exec="/tmp/back\\\\slash/100%%/veltrane" %u)"},
      {"/opt/100%/veltrane", R"(Exec=/opt/100%%/veltrane %u)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto text = desktop_entry_text(c.path);
    ASSERT_TRUE(text) << text.error().display();
    // The line breaks on both sides make the whole line match, not a part of it.
    EXPECT_NE(text->find(std::string("\n") + c.exec + "\n"), std::string::npos) << *text;
    EXPECT_NE(text->find("\nMimeType=x-scheme-handler/veltrane;\n"), std::string::npos);
    EXPECT_NE(text->find("\nIcon=io.veltrane\n"), std::string::npos);
    // Starting rfind at 0 makes it a test for a prefix.
    EXPECT_EQ(text->rfind("[Desktop Entry]\n", 0), 0u);
  }
  // A line break in the path would end the Exec line and begin another key, so no text is made.
  EXPECT_FALSE(desktop_entry_text("/tmp/line\nExec=/bin/evil"));
}

TEST(DesktopIntegration, InstallsTheEntryAndIconsAndBecomesTheSchemesHandler) {
  veltrane::testing::TempDir home("desktop-entry");
  const fs::path data_home = home.path() / "data";
  ::setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
  const fs::path icons = fs::path(VELTRANE_SOURCE_DIR) / "resources" / "icons";

  auto first = install_desktop_entry("/opt/veltrane/veltrane", icons, data_home);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_TRUE(*first);
  EXPECT_EQ(read_all(data_home / "applications" / kDesktopEntryName), *desktop_entry_text("/opt/veltrane/veltrane"));
  for (const char* size : {"32x32", "128x128"}) {
    SCOPED_TRACE(size);
    const fs::path installed = data_home / "icons" / "hicolor" / size / "apps" / "io.veltrane.png";
    ASSERT_TRUE(fs::is_regular_file(installed));
    // The source 32x32.png lands as 32x32/apps/io.veltrane.png: the size moves from the file name
    // to the folder, and the new name matches the entry's Icon key.
    EXPECT_EQ(read_all(installed), read_all(icons / (std::string(size) + ".png")));
  }
  // The desktop's own query names the entry as the scheme's handler.
  process::Command query("xdg-mime");
  // The XDG variables set above point the query at the temporary folders rather than the user's
  // own settings.
  query.arg("query").arg("default").arg("x-scheme-handler/veltrane");
  auto answer = query.output();
  ASSERT_TRUE(answer) << answer.error().display();
  EXPECT_EQ(answer->stdout_data, std::string(kDesktopEntryName) + "\n") << answer->stderr_data;

  // A second start finds everything in place and writes nothing.
  auto again = install_desktop_entry("/opt/veltrane/veltrane", icons, data_home);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  // A moved app rewrites the entry.
  auto moved = install_desktop_entry("/srv/veltrane/veltrane", icons, data_home);
  ASSERT_TRUE(moved);
  EXPECT_TRUE(*moved);
  EXPECT_NE(read_all(data_home / "applications" / kDesktopEntryName).find(R"(Exec=/srv/veltrane/veltrane %u)"),
            std::string::npos);
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("XDG_DATA_HOME");
}

// Another user's folder, or one out of the data home, reached through a link
// below it, is never written; what is written is 0644 whatever stood there.
TEST(DesktopIntegration, WritesOnlyIntoRealFoldersOfTheDataHomeWithMode0644) {
  const fs::path icons = fs::path(VELTRANE_SOURCE_DIR) / "resources" / "icons";
  const std::string entry_text = *desktop_entry_text("/opt/veltrane/veltrane");
  const struct {
    const char* name;
    // Prepares the data home; `outside` is a folder out of it.
    void (*prepare)(const fs::path& data_home, const fs::path& outside);
    // A link in place of a folder fails the install; a wrong file at the entry's own place is
    // replaced, and the install succeeds.
    bool installs;
  } cases[] = {
      {"applications is a link",
       [](const fs::path& home, const fs::path& outside) {
         fs::create_directories(home);
         fs::create_directory_symlink(outside, home / "applications");
       },
       false},
      {"a folder of the icons' path is a link",
       [](const fs::path& home, const fs::path& outside) {
         fs::create_directories(home / "icons" / "hicolor");
         fs::create_directory_symlink(outside, home / "icons" / "hicolor" / "32x32");
       },
       false},
      {"the entry is set-user-id",
       [](const fs::path& home, const fs::path&) {
         fs::create_directories(home / "applications");
         std::ofstream(home / "applications" / kDesktopEntryName) << *desktop_entry_text("/opt/veltrane/veltrane");
         // The text is already right, so the mode alone must bring on a change. It is set after
         // the writing, as a write can clear the set-user-id bit.
         fs::permissions(home / "applications" / kDesktopEntryName, fs::perms(04755));
       },
       true},
      {"the entry is a link to a file out of the data home",
       [](const fs::path& home, const fs::path& outside) {
         fs::create_directories(home / "applications");
         std::ofstream(outside / "other.desktop") << "[Desktop Entry]\n";
         fs::create_symlink(outside / "other.desktop", home / "applications" / kDesktopEntryName);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    veltrane::testing::TempDir home("desktop-entry-links");
    const fs::path data_home = home.path() / "data";
    const fs::path outside = home.path() / "outside";
    fs::create_directories(outside);
    ::setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
    c.prepare(data_home, outside);
    std::set<fs::path> outside_before;
    for (const auto& e : fs::recursive_directory_iterator(outside)) outside_before.insert(e.path());

    auto installed = install_desktop_entry("/opt/veltrane/veltrane", icons, data_home);
    std::set<fs::path> outside_after;
    for (const auto& e : fs::recursive_directory_iterator(outside)) outside_after.insert(e.path());
    // Compares names alone, which catches a file made through a link; a change to the file already
    // there is caught by reading it back next.
    EXPECT_EQ(outside_after, outside_before);
    if (fs::exists(outside / "other.desktop")) EXPECT_EQ(read_all(outside / "other.desktop"), "[Desktop Entry]\n");
    EXPECT_EQ(static_cast<bool>(installed), c.installs) << (installed ? "" : installed.error().display());
    if (!c.installs) continue;
    const fs::path entry = data_home / "applications" / kDesktopEntryName;
    // The link itself must be gone, with a real file in its place, not written through.
    EXPECT_FALSE(fs::is_symlink(entry));
    EXPECT_EQ(read_all(entry), entry_text);
    // permissions() includes the set-user-id bit, so 04755 or even 04644 would not pass.
    EXPECT_EQ(fs::status(entry).permissions(), fs::perms(0644));
    for (const char* size : {"32x32", "128x128"}) {
      EXPECT_EQ(fs::status(data_home / "icons" / "hicolor" / size / "apps" / "io.veltrane.png").permissions(),
                fs::perms(0644));
    }
  }
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace veltrane::shell
