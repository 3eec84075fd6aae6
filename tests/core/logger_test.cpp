/*
 * Tests the logger through the file it writes: line format, target filter, level, masking of
 * credentials, shortening of long messages, and what happens to an existing file at start. Each
 * file test runs init, logs, calls shutdown and then reads the file, sometimes several times over
 * the same path. Init and shutdown must stay paired, because the logger is reached through free
 * functions rather than an object.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "core/log/logger.hpp"

using namespace veltrane;
namespace fs = std::filesystem;

namespace {
// The process id keeps test runs that overlap apart. Leftovers are removed but the folder is not
// created, so init has to create it.
fs::path temp_dir(const char* name) {
  fs::path d = fs::temp_directory_path() / (std::string("veltrane-core-") + name + "-" + std::to_string(getpid()));
  fs::remove_all(d);
  return d;
}
std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
}  // namespace

TEST(Logger, LineFormat) {
  using namespace std::chrono;
  // sys_days counts in UTC, so the expected text does not depend on the machine's time zone.
  const auto when = sys_days{year{2024} / 3 / 5} + hours{7} + minutes{8} + seconds{9};
  EXPECT_EQ(log::format_line(when, "veltrane::db", log::Level::Debug, "hello"),
            "[2024-03-05][07:08:09][veltrane::db][DEBUG] hello\n");
}

TEST(Logger, FileRuleAtStartAndTargetFilter) {
  const fs::path dir = temp_dir("log");
  const fs::path file = dir / "sub" / "Veltrane.log";
  // Trace is the lowest level used here, so a missing record was dropped by the target filter and
  // not by its level.
  log::Config cfg{false, file, log::default_filters(), log::Level::Trace};

  // Created with its folder; at most 40,000 bytes survive a start.
  ASSERT_TRUE(log::init(cfg));
  log::info("veltrane::db", "first");
  log::trace("veltrane::python_manager", "trace passes");
  // For `gtk` and targets below it a warning is dropped and an error passes. `gtkish` only shares
  // the first letters, so its debug record must pass.
  log::warn("gtk", "toolkit warning is dropped");
  log::error("gtk::widget", "toolkit error passes");
  log::debug("gtkish", "not the toolkit: passes");
  log::shutdown();
  const std::string text = slurp(file);
  EXPECT_NE(text.find("][veltrane::db][INFO] first\n"), std::string::npos);
  EXPECT_NE(text.find("[TRACE] trace passes"), std::string::npos);
  EXPECT_EQ(text.find("toolkit warning"), std::string::npos);
  EXPECT_NE(text.find("[gtk::widget][ERROR] toolkit error passes"), std::string::npos);
  EXPECT_NE(text.find("not the toolkit"), std::string::npos);

  {
    std::ofstream grow(file, std::ios::app);
    // Fills the file to exactly 40000 bytes, the largest size that is kept. The subtraction is
    // unsigned, so the file must still be smaller than that here.
    grow << std::string(40000 - fs::file_size(file), 'x');
  }
  ASSERT_EQ(fs::file_size(file), 40000u);
  ASSERT_TRUE(log::init(cfg));  // exactly 40,000: kept and appended to
  log::info("veltrane", "second");
  log::shutdown();
  EXPECT_GT(fs::file_size(file), 40000u);
  ASSERT_TRUE(log::init(cfg));  // larger: deleted and begun anew
  log::info("veltrane", "third");
  log::shutdown();
  const std::string fresh = slurp(file);
  EXPECT_EQ(fresh.find("first"), std::string::npos);
  EXPECT_NE(fresh.find("third"), std::string::npos);
  fs::remove_all(dir);
}

// The default level keeps debug records (query text, worker lines) out of
// the file; a credential is masked at every level and a long message is cut.
TEST(Logger, DefaultLevelMaskingAndLongMessages) {
  const fs::path dir = temp_dir("level");
  const fs::path file = dir / "Veltrane.log";
  log::Config cfg{false, file, log::default_filters()};
  // The level was left out of the initializer above, so this checks the default that the next
  // lines depend on.
  ASSERT_EQ(cfg.level, log::Level::Info);
  ASSERT_TRUE(log::init(cfg));
  log::debug("veltrane::db", "SELECT secret_rows FROM t");
  log::info("veltrane::db", "connect postgresql://ann:pw1@db/x");
  log::shutdown();
  cfg.level = log::Level::Debug;
  ASSERT_TRUE(log::init(cfg));
  log::debug("veltrane::db", "CREATE SECRET s (TYPE s3, SECRET 'pw2')");
  log::debug("veltrane::db", "CREATE USER u IDENTIFIED BY 'pw3'");
  // 5000 bytes plus the 12 of `password=pw4` make 5012. The note of 916 bytes not shown, expected
  // below, means 4096 were kept.
  log::debug("veltrane::db", std::string(5000, 'y') + "password=pw4");
  // A secret that straddles the cut.
  log::debug("veltrane::db", std::string(log::kMaxMessageBytes - 14, 'z') + " password='pw5-runs-past-the-cut'");
  log::shutdown();
  const std::string text = slurp(file);
  EXPECT_EQ(text.find("secret_rows"), std::string::npos);
  // Only the password is replaced; user, host and database stay readable.
  EXPECT_NE(text.find("postgresql://ann:***@db/x"), std::string::npos);
  // `pw5` tests the order of masking and cutting. Its message has 11 bytes between the filler and
  // the secret, so the secret starts 3 bytes before the limit. Cutting first would leave exactly
  // `pw5` in the file, without its closing quote.
  for (const char* secret : {"pw1", "pw2", "pw3", "pw4", "pw5"}) EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  EXPECT_NE(text.find("SECRET ***"), std::string::npos);
  EXPECT_NE(text.find("... [916 more bytes not shown]"), std::string::npos);
  fs::remove_all(dir);

  // A cut never splits a character.
  const std::string cut = log::loggable(std::string(log::kMaxMessageBytes - 1, 'a') + "\xC3\xA9");
  // One byte of the two-byte character would still fit, but both are dropped and counted.
  EXPECT_EQ(cut, std::string(log::kMaxMessageBytes - 1, 'a') + "... [2 more bytes not shown]");

  const struct {
    const char* text;
    std::optional<log::Level> level;
  } names[] = {{"debug", log::Level::Debug}, {"TRACE", log::Level::Trace}, {"Warn", log::Level::Warn},
               {"verbose", std::nullopt}, {"", std::nullopt}};
  // Case does not matter; an unknown or empty name gives no level instead of a default.
  for (const auto& n : names) EXPECT_EQ(log::parse_level(n.text), n.level) << n.text;
}
