#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/process/async_pipe_reader.hpp"
#include "core/process/child.hpp"
#include "core/runtime/runtime.hpp"
#include "core/utf8.hpp"

using namespace veltrane;
using namespace veltrane::process;

TEST(Process, BothStreamsBeyondPipeCapacityAreDrained) {
  // 1 MiB on each stream, interleaved: a reader of only one stream would
  // dead-lock once the other pipe (64 KiB) is full.
  Command cmd("/bin/sh");
  cmd.arg("-c").arg(
      "i=0; while [ $i -lt 16384 ]; do echo \"out line $i with some padding to make it longer........\"; "
      "echo \"err line $i with some padding to make it longer........\" >&2; i=$((i+1)); done");
  cmd.set_stdout(Stdio::Piped).set_stderr(Stdio::Piped).set_stdin(Stdio::Null);
  auto child = cmd.spawn();
  ASSERT_TRUE(child) << child.error().display();
  size_t out_lines = 0, err_lines = 0;
  std::string last_out;
  auto exited = child->exit_fd();
  ASSERT_TRUE(exited) << exited.error().display();
  read_lines_until(&child->stdout_pipe(), &child->stderr_pipe(), exited->get(),
                   [&](std::string l) { ++out_lines; last_out = std::move(l); },
                   [&](std::string) { ++err_lines; });
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
  EXPECT_EQ(out_lines, 16384u);
  EXPECT_EQ(err_lines, 16384u);
  EXPECT_EQ(last_out, "out line 16383 with some padding to make it longer........");

  auto out = Command("/bin/sh").arg("-c").arg("head -c 300000 /dev/zero; head -c 200000 /dev/zero >&2; exit 3").output();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->stdout_data.size(), 300000u);
  EXPECT_EQ(out->stderr_data.size(), 200000u);
  EXPECT_EQ(out->status.code(), 3);
  EXPECT_EQ(out->status.to_string(), "exit status: 3");
}

TEST(Process, LineFramingAndLossyText) {
  auto child = Command("/usr/bin/printf")
                   .arg("a\\r\\nb\\n\\nlast\\xff")
                   .set_stdout(Stdio::Piped)
                   .spawn();
  ASSERT_TRUE(child);
  LineReader lines(child->stdout_pipe());
  std::vector<std::string> got;
  while (true) {
    auto l = lines.next_line();
    ASSERT_TRUE(l);
    if (!*l) break;
    got.push_back(**l);
  }
  ASSERT_TRUE(child->wait());
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], "a");
  EXPECT_EQ(got[1], "b");
  EXPECT_EQ(got[2], "");
  EXPECT_EQ(lossy_utf8(got[3]), "last\xEF\xBF\xBD");
}

TEST(Process, EnvironmentPathLookupAndNoLeakedDescriptors) {
  // A descriptor opened without close-on-exec must not reach the child.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  auto out = Command("sh")
                 .arg("-c")
                 .arg("echo \"$VELTRANE_T\"; ls /proc/self/fd | wc -l")
                 .env("VELTRANE_T", "value")
                 .output();
  ::close(leaked);
  ASSERT_TRUE(out) << out.error().display();
  const auto& text = out->stdout_data;
  EXPECT_EQ(text.substr(0, 6), "value\n");
  // 0, 1, 2 and the descriptor ls itself opens for /proc/self/fd.
  EXPECT_EQ(text.substr(6, 2), "4\n");

  auto missing = Command("no-such-program-veltrane").spawn();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "No such file or directory (os error 2)");
}

TEST(Process, SigpipeIsDefaultInTheChildAndKillAndTryWait) {
  // yes(1) dies of SIGPIPE once its reader goes away, which it would not do
  // if it inherited the app's ignored SIGPIPE (it would get EPIPE and exit 1).
  auto child = Command("yes").set_stdout(Stdio::Piped).spawn();
  ASSERT_TRUE(child);
  char buf[16];
  ASSERT_TRUE(child->stdout_pipe().read(buf, sizeof buf));
  child->stdout_pipe().close();
  auto st = child->wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal(), SIGPIPE);

  auto sleeper = Command("sleep").arg("30").spawn();
  ASSERT_TRUE(sleeper);
  auto early = sleeper->try_wait();
  ASSERT_TRUE(early);
  EXPECT_FALSE(early->has_value());
  ASSERT_TRUE(sleeper->kill());
  auto killed = sleeper->wait();
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->signal(), SIGKILL);
  EXPECT_EQ(killed->to_string(), "signal: 9 (SIGKILL)");
  EXPECT_TRUE(sleeper->kill());  // after the end: not an error

  // Writing to a child that is gone gives BrokenPipe, not a signal.
  auto gone = Command("true").set_stdin(Stdio::Piped).spawn();
  ASSERT_TRUE(gone);
  const pid_t pid = gone->id();
  while (waitid(P_PID, pid, nullptr, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  auto w = gone->stdin_pipe().write_all("data");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().get_if<IoError>()->kind(), IoErrorKind::BrokenPipe);
}

TEST(Process, ABoundedWaitGivesTheStatusOfAChildThatEndsInTimeAndNothingForOneThatRunsOn) {
  auto sleeper = Command("sleep").arg("30").spawn();
  ASSERT_TRUE(sleeper);
  auto late = sleeper->wait_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(late);
  EXPECT_FALSE(late->has_value());
  ASSERT_TRUE(sleeper->kill());
  ASSERT_TRUE(sleeper->wait());

  auto quick = Command("true").spawn();
  ASSERT_TRUE(quick);
  auto ended = quick->wait_for(std::chrono::seconds(10));
  ASSERT_TRUE(ended);
  ASSERT_TRUE(ended->has_value());
  EXPECT_TRUE((*ended)->success());
}

TEST(Process, AReleasedChildEndsAtTheEndOfItsInputOrIsKilledAfterItsGrace) {
  const struct {
    const char* name;
    std::vector<std::string> argv;
    std::chrono::milliseconds grace;
  } cases[] = {
      // Ends once its input is closed, long before the kill.
      {"reads to the end", {"cat"}, std::chrono::minutes(10)},
      // Never reads: only the kill after the grace ends it.
      {"ignores its input", {"sleep", "600"}, std::chrono::milliseconds(200)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Command cmd(c.argv[0]);
    cmd.args({c.argv.begin() + 1, c.argv.end()}).set_stdin(Stdio::Piped);
    auto child = cmd.spawn();
    ASSERT_TRUE(child);
    const pid_t pid = child->id();
    child->release(c.grace);
    EXPECT_EQ(child->id(), -1);
    // Gone once the reaper has collected it.
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {
      gone = ::kill(pid, 0) != 0;
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_TRUE(gone);
  }
}

TEST(Process, AnAsyncReaderTakesAChildsOutputOnTheRunTimeToItsEnd) {
  // Two writes with a pause between: the read waits for the second without
  // blocking, then sees the end once the child has gone.
  Command cmd("/bin/sh");
  cmd.arg("-c").arg("printf first; sleep 0.2; printf ' second'").set_stdout(Stdio::Piped).set_stdin(Stdio::Null);
  auto child = cmd.spawn();
  ASSERT_TRUE(child);
  AsyncPipeReader out(child->take_stdout());
  auto read_all = [&]() -> boost::asio::awaitable<std::optional<std::string>> {
    std::string text;
    char buf[4];
    for (;;) {
      auto n = co_await out.read(buf, sizeof buf);
      if (!n) co_return std::nullopt;
      if (*n == 0) co_return text;
      text.append(buf, *n);
    }
  };
  EXPECT_EQ(runtime::block_on(read_all()), std::optional<std::string>("first second"));
  EXPECT_TRUE(child->wait());
  // A closed pipe end gives an error, not a wait.
  AsyncPipeReader closed{PipeReader()};
  char b[1];
  auto failed = runtime::block_on([&]() -> boost::asio::awaitable<bool> { co_return !(co_await closed.read(b, 1)); }());
  EXPECT_TRUE(failed);
}
