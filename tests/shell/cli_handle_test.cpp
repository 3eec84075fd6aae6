// The command line, the application handle's events and state, single
// instance, and PATH
// from a login shell.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/log/logger.hpp"
#include "shell/app_handle.hpp"
#include "shell/cli.hpp"
#include "shell/login_shell_path.hpp"
#include "shell/single_instance.hpp"

#include <glib.h>

using namespace veltrane::shell;
namespace fs = std::filesystem;

// Drives four parts of the app's start without its window: command-line parsing, the event and
// state handle, PATH taken from a login shell, and the hand-over between two starts. The handle
// works on a backend that records what it is sent, and the PATH test runs throwaway scripts in the
// shell's place. The single-instance test holds several instances in one process, so it has to
// turn GLib's main context itself for a hand-over to arrive.
TEST(Cli, Matches) {
  struct Case {
    std::vector<const char*> argv;
    std::optional<std::string> subcommand;
    bool smoke;
    std::vector<std::string> urls;
  } cases[] = {
      {{"veltrane"}, std::nullopt, false, {}},
      {{"veltrane", "run"}, "run", false, {}},
      {{"veltrane", "run", "--smoke-test"}, "run", true, {}},
      {{"veltrane", "veltrane://app-login-deeplink?code=1"}, std::nullopt, false, {"veltrane://app-login-deeplink?code=1"}},
      {{"veltrane", "https://not-ours"}, std::nullopt, false, {}},
  };
  for (auto& c : cases) {
    // The argv vectors have no closing null pointer, so the count passed is the sole bound.
    auto out = parse_cli("Veltrane CLI", {"veltrane"}, static_cast<int>(c.argv.size()), c.argv.data());
    ASSERT_TRUE(out.matches) << out.text;
    EXPECT_EQ(out.matches->subcommand, c.subcommand);
    EXPECT_EQ(out.matches->smoke_test, c.smoke);
    EXPECT_EQ(out.matches->urls, c.urls);
  }
  const char* help[] = {"veltrane", "--help"};
  auto h = parse_cli("Veltrane CLI", {"veltrane"}, 2, help);
  EXPECT_FALSE(h.matches);
  EXPECT_EQ(h.exit_code, 0);
  EXPECT_NE(h.text.find("Veltrane CLI"), std::string::npos);
  EXPECT_NE(h.text.find("run"), std::string::npos);
  // An unknown option is no reason to stop: normal mode, with the parse error to report.
  for (auto argv : {std::vector<const char*>{"veltrane", "--bogus"}, {"veltrane", "run", "--smoke-test", "--bogus"}}) {
    auto b = parse_cli("Veltrane CLI", {"veltrane"}, static_cast<int>(argv.size()), argv.data());
    ASSERT_TRUE(b.matches);
    // The parse is dropped whole: run and --smoke-test stood before the bad option and still do
    // not count.
    EXPECT_FALSE(b.matches->smoke_test);
    EXPECT_FALSE(b.matches->subcommand);
    EXPECT_EQ(b.matches->debug_text(), "Err(The following argument was not expected: --bogus)");
  }
  auto page = parse_cli("Veltrane CLI", {"veltrane"}, 3, std::vector<const char*>{"veltrane", "run", "--smoke-test"}.data());
  EXPECT_EQ(page.matches->to_page(), nlohmann::json({{"subcommand", "run"}, {"smokeTest", true}}));
}

namespace {
// Posted functions run at once on the caller's thread, so the handle can be tested without a main
// loop.
struct RecordingBackend : AppBackend {
  std::vector<std::pair<std::string, nlohmann::json>> emitted;
  void emit_to_page(const std::string& e, nlohmann::json p) override { emitted.emplace_back(e, std::move(p)); }
  void post_to_main(std::function<void()> fn) override { fn(); }
  GtkWindow* main_window() override { return nullptr; }
};
struct DbStateLike {
  int value;
};
}  // namespace

TEST(AppHandle, EventsAndState) {
  auto backend = std::make_shared<RecordingBackend>();
  AppHandle app(backend);
  app.emit("op1", {{"rows", 1}});
  ASSERT_EQ(backend->emitted.size(), 1u);
  EXPECT_EQ(backend->emitted[0].first, "op1");

  std::vector<std::string> seen;
  auto a = app.listen("document_stop_runtime:1", [&](nlohmann::json p) { seen.push_back("a" + p.dump()); });
  app.listen("document_stop_runtime:1", [&](nlohmann::json) { seen.push_back("b"); });
  // A handler may unlisten itself while events are delivered.
  uint64_t self = 0;
  // The id is known only once listen returns, so the handler captures self by reference and reads
  // it at delivery.
  self = app.listen("other", [&](nlohmann::json) {
    seen.push_back("once");
    app.unlisten(self);
  });
  app.deliver_page_event("document_stop_runtime:1", 7);
  app.deliver_page_event("other", nullptr);
  app.deliver_page_event("other", nullptr);
  app.unlisten(a);
  app.unlisten(12345);  // unknown ids are ignored
  app.deliver_page_event("document_stop_runtime:1", 8);
  // 7 reaches both handlers in order of listening (a7, b), the second "other" finds its handler
  // gone, and 8 reaches b alone, as a was removed.
  EXPECT_EQ(seen, (std::vector<std::string>{"a7", "b", "once", "b"}));

  EXPECT_EQ(app.state<DbStateLike>(), nullptr);
  app.manage(std::make_shared<DbStateLike>(DbStateLike{3}));
  ASSERT_NE(app.state<DbStateLike>(), nullptr);
  EXPECT_EQ(app.state<DbStateLike>()->value, 3);
  EXPECT_EQ(app.main_window(), nullptr);
}

namespace {
std::string script(const std::string& body) {
  char tmpl[] = "/tmp/shell-login-XXXXXX";
  int fd = ::mkstemp(tmpl);
  ::close(fd);
  // The temporary stream closes at the end of this statement, so the text is in the file and no
  // writer is left when the script is run; Linux refuses to execute a file open for writing.
  std::ofstream(tmpl) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(tmpl, fs::perms::owner_all);
  return tmpl;
}
}  // namespace

TEST(LoginShellPath, OnlyPathAndFailuresIgnored) {
  // A shell ("-ilc" and the command) whose rc files print lines like PATH's
  // before and after the command, and export a variable holding such a line.
  auto good = script(
      "echo 'banner from profile'\necho PATH=/from/the/banner\n"
      "export FOO='first line\nPATH=/inside/a/value'\nexport PATH=/opt/x/bin:/usr/bin\n"
      "eval \"$2\"\necho PATH=/from/the/logout");
  // env -0 ends its records with a zero byte, so the line break inside FOO starts no new variable.
  EXPECT_EQ(login_shell_path(good), "/opt/x/bin:/usr/bin");
  // Two rows edit the command with sed to unset or empty PATH. They rely on the text "env -0" in
  // it: were the command reworded, sed would change nothing and PATH would be found.
  struct Case {
    std::string shell;
    const char* why;
  } failures[] = {
      {script("eval \"$2\"; exit 1"), "non-zero status"},
      {script("echo PATH=/a"), "the command not run: no environment"},
      {script("eval \"$(printf '%s' \"$2\" | sed 's/env -0/env -0 -u PATH/')\""), "no PATH"},
      {script("eval \"$(printf '%s' \"$2\" | sed 's/env -0/env -0 PATH=/')\""), "empty PATH"},
      {"/nonexistent/shell", "cannot start"},
      {"", "no SHELL"},
  };
  for (auto& f : failures) EXPECT_EQ(login_shell_path(f.shell), std::nullopt) << f.why;
  // A shell that hangs is given up on.
  auto hang = script("eval \"$2\"; sleep 30");
  auto start = std::chrono::steady_clock::now();
  // The script has run the command in full before it sleeps, yet the answer is still refused. The
  // 10 second bound below is far under the script's 30, so waiting for its end would fail.
  EXPECT_EQ(login_shell_path(hang, std::chrono::milliseconds(300)), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  for (auto* p : {&good, &hang}) fs::remove(*p);
  for (auto& f : failures)
    if (f.shell.rfind("/tmp/", 0) == 0) fs::remove(f.shell);
}

TEST(SingleInstance, SecondStartHandsOverAndPrimaryRoleIsFreedOnRelease) {
  char tmpl[] = "/tmp/shell-si-XXXXXX";
  fs::path dir = fs::path(::mkdtemp(tmpl)) / "io.veltrane";
  // Declared outside the block so they outlive the instance whose callback writes to them.
  std::vector<std::string> received;
  std::string received_cwd;
  {
    SingleInstance primary(dir);
    ASSERT_TRUE(primary.acquire({"veltrane"}, [&](std::vector<std::string> a, std::string cwd) {
      received = std::move(a);
      received_cwd = std::move(cwd);
    }));
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
    SingleInstance second(dir);
    EXPECT_FALSE(second.acquire({"veltrane", "veltrane://x"}, [](auto, auto) { FAIL() << "second became primary"; }));
    // The hand-over may arrive after acquire has returned, by way of the main context; the loop
    // allows 200 turns of 5 ms, about a second.
    for (int i = 0; i < 200 && received.empty(); ++i) g_main_context_iteration(nullptr, FALSE), ::usleep(5000);
    EXPECT_EQ(received, (std::vector<std::string>{"veltrane", "veltrane://x"}));
    char cwd[4096];
    EXPECT_EQ(received_cwd, ::getcwd(cwd, sizeof cwd));

    // A link longer than a hand-over takes is not opened, and the log says so.
    const fs::path log_file = dir.parent_path() / "si.log";
    veltrane::log::Config config;
    config.to_stdout = false;
    config.file = log_file;
    ASSERT_TRUE(veltrane::log::init(config));
    received.clear();
    SingleInstance too_long(dir);
    // 70 KiB of x is over the 64 KiB limit. This start still does not become the primary, though
    // its link is dropped.
    EXPECT_FALSE(too_long.acquire({"veltrane", "veltrane://" + std::string(70 * 1024, 'x')}, [](auto, auto) {}));
    auto logged = [&] {
      std::ifstream in(log_file);
      return std::string((std::istreambuf_iterator<char>(in)), {}).find("longer than 64 KiB") != std::string::npos;
    };
    for (int i = 0; i < 400 && !logged(); ++i) g_main_context_iteration(nullptr, FALSE), ::usleep(5000);
    EXPECT_TRUE(logged());
    EXPECT_TRUE(received.empty());
    veltrane::log::shutdown();
    primary.release();
    // Once released (relaunch), a new start becomes the primary.
    SingleInstance next(dir);
    EXPECT_TRUE(next.acquire({"veltrane"}, [](auto, auto) {}));
  }
  // The instances went with the block above, so none of them uses the folder any more.
  fs::remove_all(dir.parent_path());
}
