// The user's-interpreter commands against Debian's real interpreter.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <mutex>

#include "core/process/child.hpp"
#include "fake_worker.hpp"
#include "python_manager/python_commands.hpp"
#include "shell/app_handle.hpp"

using namespace veltrane;
using namespace veltrane::python_manager;
using veltrane::python_manager::testing::TempDir;
using veltrane::runtime::block_on;

namespace {

// Stands in for the window when an AppHandle is built: page events and main-thread work are
// dropped and there is no window, so a test can judge a command only by what it returns.
class NoWindow : public shell::AppBackend {
 public:
  void emit_to_page(const std::string&, nlohmann::json) override {}
  void post_to_main(std::function<void()>) override {}
  GtkWindow* main_window() override { return nullptr; }
};

const std::string kPython = "/usr/bin/python3";

// The test process's standard input read from a file for as long as it lives.
class StdinFrom {
 public:
  // Descriptor 0 is duplicated before dup2 overwrites it, since the destructor has nothing else to
  // restore from. The copy that dup2 makes does not carry O_CLOEXEC, so children can inherit it
  // although the opened descriptor itself would be closed on exec.
  explicit StdinFrom(const std::filesystem::path& file) : saved_(::dup(0)) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ::dup2(fd, 0);
    ::close(fd);
  }
  // Puts the saved input back on descriptor 0 first and closes the spare copy after; the other way
  // round, the original input would be lost.
  ~StdinFrom() {
    ::dup2(saved_, 0);
    ::close(saved_);
  }

 private:
  int saved_;
};

}  // namespace

// The interpreter commands give the child the application's own standard
// input; other children run to their end keep reading /dev/null.
TEST(PythonCommands, ChildrenReadTheApplicationsStandardInput) {
  TempDir dir;
  std::ofstream(dir.path() / "input") << "typed by the user\n";
  std::ofstream(dir.path() / "echo_stdin.py") << "import sys\nprint(sys.stdin.read().strip())\n";
  // Lets `-m echo_stdin` find the module written into the temp folder. The value stays in the
  // environment after the test, so a test that needs its own modules has to set it again.
  setenv("PYTHONPATH", dir.path().c_str(), 1);
  shell::AppHandle app(std::make_shared<NoWindow>());
  StdinFrom input(dir.path() / "input");

  auto script = block_on(run_python_script(app, kPython, std::string("import sys; print(sys.stdin.read().strip())")));
  ASSERT_TRUE(script) << script.error().display();
  EXPECT_EQ(*script, std::vector<std::string>{"typed by the user"});
  ::lseek(0, 0, SEEK_SET);
  // The rewind is needed because a child inherits the same open file, offset included: the script
  // above read to the end, and without the seek this module would see no input.
  auto module = block_on(run_python_m_sync(app, kPython, {"echo_stdin"}));
  ASSERT_TRUE(module) << module.error().display();
  EXPECT_EQ(module->stdout_lines, std::vector<std::string>{"typed by the user"});

  ::lseek(0, 0, SEEK_SET);
  // The file is rewound once more so that an inherited input would show up as text here; only then
  // does empty output prove that `cat` read from somewhere else.
  auto other = process::Command("cat").output();
  ASSERT_TRUE(other) << other.error().display();
  EXPECT_EQ(other->stdout_data, "");
}

TEST(PythonCommands, RunPythonScriptCollectsLines) {
  shell::AppHandle app(std::make_shared<NoWindow>());
  struct Case {
    std::string code;
    std::vector<std::string> lines;
  };
  // The cases fix how output becomes lines: "a\r\nb\n" loses its carriage return and gives a and
  // b, an empty line in the middle is kept, a last line without a newline still counts, and no
  // output gives no lines. The byte 0xFF becomes U+FFFD, which is EF BF BD in UTF-8. A non-zero
  // exit such as 3 is not an error by itself.
  const Case cases[] = {
      {R"(import sys; sys.stdout.write("a\r\nb\n"))", {"a", "b"}},
      {R"(import sys; sys.stdout.write("a\n\nb"))", {"a", "", "b"}},
      {"pass", {}},
      {R"(import sys; sys.stdout.buffer.write(b"x\xffy\n"))", {"x\xEF\xBF\xBDy"}},
      {R"(import sys; print("out"); sys.exit(3))", {"out"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    auto r = block_on(run_python_script(app, kPython, c.code));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, c.lines);
  }
  // Text on standard error turns the run into an error although the script exits normally, and the
  // text is passed on with its newline.
  auto warned = block_on(run_python_script(app, kPython, std::string("import sys; sys.stderr.write('careful\\n')")));
  ASSERT_FALSE(warned);
  EXPECT_EQ(warned.error().display(), "careful\n");
  auto missing = block_on(run_python_script(app, std::string("no-such-python-here"), std::string("pass")));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().display().find("Could not find executable 'no-such-python-here'"), std::string::npos);
}

TEST(PythonCommands, ModulesSyncAndStreamed) {
  TempDir dir;
  auto module = [&](const std::string& name, const std::string& body) { std::ofstream(dir.path() / (name + ".py")) << body; };
  // Writes to both streams and exits with 255, so one run shows that the streams stay apart, that
  // "\r\n" is stripped on standard error too, and that neither stderr text nor a non-zero exit
  // makes a module run fail.
  module("mixed", "import sys\nprint('one')\nsys.stderr.write('warn\\r\\n')\nprint('two')\nsys.exit(255)\n");
  // The flush matters: SIGKILL leaves Python no chance to write out its buffer, so without it "x"
  // would be lost.
  module("killed", "import os, signal\nprint('x', flush=True)\nos.kill(os.getpid(), signal.SIGKILL)\n");
  module("badbytes", "import sys\nsys.stdout.buffer.write(b'ok\\n\\xff\\nlater\\n')\nsys.exit(4)\n");
  module("silent", "pass\n");
  // Leaves a process behind that holds both output pipes.
  module("background", "import subprocess\nprint(subprocess.Popen(['sleep', '600']).pid)\n");
  setenv("PYTHONPATH", dir.path().c_str(), 1);
  shell::AppHandle app(std::make_shared<NoWindow>());

  auto mixed = block_on(run_python_m_sync(app, kPython, {"mixed"}));
  ASSERT_TRUE(mixed) << mixed.error().display();
  EXPECT_EQ(mixed->stdout_lines, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(mixed->stderr_lines, (std::vector<std::string>{"warn"}));
  EXPECT_EQ(mixed->exit_code, 255);
  EXPECT_EQ(to_json(*mixed), nlohmann::json::parse(R"({"stdout":["one","two"],"stderr":["warn"],"exit_code":255})"));
  // A process ended by a signal has no exit code of its own; the result carries 1 instead, and the
  // run still counts as a success.
  auto killed = block_on(run_python_m_sync(app, kPython, {"killed"}));
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->exit_code, 1);
  // Here a missing interpreter shows the system's own message, unlike run_python_script and the
  // streamed run below, which both say that the executable could not be found.
  auto absent = block_on(run_python_m_sync(app, std::string("no-such-python-here"), {"x"}));
  ASSERT_FALSE(absent);
  EXPECT_NE(absent.error().display().find("No such file or directory"), std::string::npos) << absent.error().display();

  struct Case {
    std::string module;
    int32_t exit_code;
    std::vector<std::pair<std::string, std::string>> events;
  };
  // The id given to the run becomes the suffix of its event names, so listeners can tell one run's
  // lines from another's.
  const std::string op = "0b9c2a8e-4f1d-4c3e-9a6b-7d5e3f2a1c00";
  const Case cases[] = {
      {"silent", 0, {}},
      {"killed", 1, {{"run_python_m_stdout:" + op, "x"}}},
      // The line that is not UTF-8 ends the streaming; the exit code still comes.
      {"badbytes", 4, {{"run_python_m_stdout:" + op, "ok"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.module);
    std::mutex mu;
    std::vector<std::pair<std::string, std::string>> events;
    auto sink = [&](const std::string& event, nlohmann::json payload) {
      std::lock_guard<std::mutex> lock(mu);
      events.emplace_back(event, payload.get<std::string>());
      return true;
    };
    auto r = block_on(run_python_m_to(sink, kPython, {c.module}, op));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, c.exit_code);
    EXPECT_EQ(events, c.events);
  }
  std::vector<std::pair<std::string, std::string>> events;
  std::mutex mu;
  auto sink = [&](const std::string& event, nlohmann::json payload) {
    std::lock_guard<std::mutex> lock(mu);
    events.emplace_back(event, payload.get<std::string>());
    return true;
  };
  auto both = block_on(run_python_m_to(sink, kPython, {"mixed"}, op));
  ASSERT_TRUE(both);
  EXPECT_EQ(*both, 255);
  std::vector<std::string> out, err;
  // Standard output and standard error are separate pipes, so the order between their lines is not
  // fixed. The events are split by name and only the order within each stream is compared.
  for (auto& [e, line] : events) (e.rfind("run_python_m_stdout:", 0) == 0 ? out : err).push_back(line);
  EXPECT_EQ(out, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(err, (std::vector<std::string>{"warn"}));

  // The answer comes at the module's exit, its output delivered, while the
  // process it left behind still holds the pipes (the time-out only keeps a
  // failing run from waiting for it).
  events.clear();
  // Runs on a second thread so that this one can give up after the time-out instead of hanging
  // with it.
  auto left_behind = std::async(std::launch::async, [&] {
    return block_on(run_python_m_to(sink, kPython, {"background"}, op));
  });
  const bool answered = left_behind.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  pid_t sleeper = 0;
  {
    // The one expected event is the sleeper's pid printed by the module. The lock is needed
    // because the run may still be going when the wait timed out.
    std::lock_guard<std::mutex> lock(mu);
    if (events.size() == 1) sleeper = std::stoi(events[0].second);
  }
  // A pid of 0 would signal the test's whole process group, hence the guard. The kill comes before
  // get(), which blocks until the run returns: a run that was waiting for the pipes to close can
  // then finish.
  if (sleeper > 0) ::kill(sleeper, SIGKILL);
  EXPECT_TRUE(answered) << "the answer waited for the background process";
  auto ended = left_behind.get();
  ASSERT_TRUE(ended) << ended.error().display();
  EXPECT_EQ(*ended, 0);
  EXPECT_EQ(events.size(), 1u);

  // An operation id with a space in it is refused with an error, even though the module itself
  // would run.
  auto bad_id = block_on(run_python_m_to(sink, kPython, {"silent"}, std::string("a b")));
  EXPECT_FALSE(bad_id);
  auto not_found = block_on(run_python_m_to(sink, std::string("no-such-python-here"), {"x"}, op));
  ASSERT_FALSE(not_found);
  EXPECT_NE(not_found.error().display().find("Could not find executable"), std::string::npos);
}
