// GLib's records (the toolkit's and the web view's) in the app's log file:
// under their targets, and at the default table only their errors.
#include <glib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "shell/glib_log.hpp"

namespace veltrane::shell {
namespace {

TEST(GlibLog, DomainsAndLevelsReachTheLog) {
  const std::vector<std::pair<const char*, const char*>> targets = {
      {"Gtk", "gtk"}, {"Gdk", "gdk"}, {"GLib-GIO", "gio"}, {"WebKit", "webkit"}, {"GLib-GObject", "glib"}, {"", "glib"}};
  for (const auto& [domain, target] : targets) EXPECT_EQ(glib_log_target(domain), target) << domain;

  // A folder of its own: the logger makes its file's folder private.
  const auto dir = std::filesystem::temp_directory_path() / ("glib-log-" + std::to_string(getpid()));
  const auto file = dir / "Veltrane.log";
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(log::init({false, file, log::default_filters(), log::Level::Info}));
  route_glib_log();
  g_log("Gtk", G_LOG_LEVEL_CRITICAL, "gtk_widget_show: assertion '%s' failed", "GTK_IS_WIDGET (widget)");
  g_log("Gtk", G_LOG_LEVEL_WARNING, "a toolkit warning");
  g_log_structured("WebKit", G_LOG_LEVEL_CRITICAL, "MESSAGE", "%s", "the web process ended");
  log::shutdown();

  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  std::filesystem::remove_all(dir);
  EXPECT_NE(text.str().find("[gtk][ERROR] gtk_widget_show: assertion 'GTK_IS_WIDGET (widget)' failed\n"),
            std::string::npos)
      << text.str();
  EXPECT_NE(text.str().find("[webkit][ERROR] the web process ended\n"), std::string::npos) << text.str();
  EXPECT_EQ(text.str().find("a toolkit warning"), std::string::npos) << text.str();
}

}  // namespace
}  // namespace veltrane::shell
