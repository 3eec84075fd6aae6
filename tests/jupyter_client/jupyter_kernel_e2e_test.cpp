// Notebook kernel sessions end to end: a real ipykernel started through the
// real Python worker, driven through the command table, with the page's
// events recorded. One kernel serves the cases that can share it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "commands/dispatcher.hpp"
#include "commands/services.hpp"
#include "core/runtime/runtime.hpp"
#include "support/session_record.hpp"
#include "support/temp_dir.hpp"
#include "support/thread_count.hpp"
#include "jupyter_client_manager/jupyter_client_manager.hpp"
#include "python_manager/python_manager.hpp"
#include "shell/app_handle.hpp"

using namespace std::chrono_literals;

namespace veltrane {
namespace {

using Json = nlohmann::json;
using boost::asio::awaitable;

// Drives notebook commands through a dispatcher in this process and checks both the answers and
// the events sent to the page. A command's answer arrives on a future, while kernel output arrives
// separately through the recording backend, so a test that reads a cell's output first waits for
// that cell's idle status. One backend, app handle and dispatcher serve the whole suite. Session
// "s1" is started by the second test and used by those after it until one stops it, so these tests
// need their declared order. The later tests start and stop sessions of their own, some killing or
// stalling the kernel process and some holding a start back with a pipe.
class RecordingBackend : public shell::AppBackend {
 public:
  void emit_to_page(const std::string& event, Json payload) override {
    // Dumped before the payload is moved into the list below. The replace handler keeps text that
    // is not valid UTF-8 from throwing here.
    testing::record_event(event, payload.dump(-1, ' ', true, Json::error_handler_t::replace));
    {
      // The lock ends with this block, so a waiter woken by notify_all can take the mutex at once.
      std::lock_guard lock(m);
      events.emplace_back(event, std::move(payload));
    }
    cv.notify_all();
  }
  // Runs the function on the calling thread before returning; no main loop takes part.
  void post_to_main(std::function<void()> fn) override { fn(); }
  GtkWindow* main_window() override { return nullptr; }

  // Waits until `pred` holds for the events so far.
  bool wait_for(const std::function<bool(const std::vector<std::pair<std::string, Json>>&)>& pred,
                std::chrono::seconds limit = 20s) {
    std::unique_lock lock(m);
    // The predicate runs with m held, and once before any waiting, so events that came earlier
    // count too. A predicate that calls snapshot() or count() must release m around that call,
    // because those lock the same non-recursive mutex.
    return cv.wait_for(lock, limit, [&] { return pred(events); });
  }
  std::vector<std::pair<std::string, Json>> snapshot() {
    // A copy, so that callers can walk the events while kernel threads go on adding to the list.
    std::lock_guard lock(m);
    return events;
  }
  size_t count(const std::string& name) {
    std::lock_guard lock(m);
    size_t n = 0;
    // Matches the full event name, session suffix included, and adds 1 for a match and 0
    // otherwise.
    for (const auto& e : events) n += e.first == name;
    return n;
  }

  // Guards events. Public because predicates passed to wait_for unlock and relock it.
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<std::string, Json>> events;
};

// The outcome of one command: the result when ok, otherwise the error's text, or "<no answer>"
// when call() gave up waiting.
struct Answer {
  bool ok = false;
  Json value;
};

class KernelSessions : public ::testing::Test {
 protected:
  // Runs once before the first test. gtest makes a new fixture object for each test, so what the
  // tests share is static, and a session started in one test is found by the next.
  static void SetUpTestSuite() {
    backend = std::make_shared<RecordingBackend>();
    app = new shell::AppHandle(backend);
    dispatcher = new commands::CommandDispatcher(commands::default_services());
  }

  // Starts a command; the answer arrives on the future.
  static std::future<Answer> start(const std::string& name, Json args) {
    // Shared with the callback, so the promise still exists when an answer comes after the caller
    // has given up and dropped its future.
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    const bool handled = dispatcher->dispatch(*app, name, std::move(args), false, [promise](shell::InvokeOutcome o) {
      promise->set_value(Answer{o.ok, std::move(o.value)});
    });
    EXPECT_TRUE(handled) << name;
    return future;
  }
  static Answer call(const std::string& name, Json args, std::chrono::seconds limit = 60s) {
    auto f = start(name, std::move(args));
    // Giving up does not cancel the command; it runs on and its late answer goes unread. The
    // future comes from a promise, not std::async, so destroying it here does not block.
    if (f.wait_for(limit) != std::future_status::ready) return Answer{false, "<no answer>"};
    return f.get();
  }
  static Answer execute(const std::string& session, const std::string& code, const std::string& msg_id,
                        Json timeout = nullptr) {
    // A null timeout sets no response limit for the command, though call() still gives up after
    // its own 60 s. A number is in milliseconds.
    return call("jupyter_execute_code", {{"sessionId", session}, {"code", code}, {"msgId", msg_id},
                                         {"responseTimeout", timeout}});
  }
  static Answer start_kernel(const std::string& session) {
    return call("jupyter_start_kernel", {{"sessionId", session}, {"pythonInterpreterPath", "/usr/bin/python3"}}, 120s);
  }
  static Answer stop_kernel(const std::string& session) {
    return call("jupyter_stop_kernel", {{"sessionId", session}, {"msgId", "stop-1"}});
  }

  // The IOPub events of one request, in arrival order: (type, content).
  static std::vector<std::pair<std::string, Json>> iopub_of(const std::string& session, const std::string& msg_id) {
    std::vector<std::pair<std::string, Json>> out;
    // Works on a copy of the events, so m must not be held by the caller when this runs.
    for (const auto& [name, payload] : backend->snapshot()) {
      // Skips other sessions' events, errors (no "Ok") and an "Ok" that is null. The checks come
      // before the indexing because looking up an absent key in a const Json is undefined.
      if (name != "document_session:" + session || !payload.contains("Ok") || payload["Ok"].is_null()) continue;
      const auto& io = payload["Ok"]["IoPub"];
      // A kernel message names the request that caused it in its parent header, which separates
      // the output of cells run in the same session.
      if (io["parent_header"]["msg_id"] == msg_id) out.emplace_back(io["type"], io["content"]);
    }
    return out;
  }
  static bool saw_idle(const std::string& session, const std::string& msg_id) {
    // The kernel publishes idle after a request's other output, so once this is true iopub_of()
    // has the complete list for that request.
    for (const auto& [type, content] : iopub_of(session, msg_id))
      if (type == "Status" && content["execution_state"] == "idle") return true;
    return false;
  }
  static void wait_idle(const std::string& session, const std::string& msg_id) {
    // A failed ASSERT in a helper returns from the helper only; the calling test goes on with
    // whatever events it has.
    ASSERT_TRUE(backend->wait_for([&](const auto&) {
      // wait_for calls this with m held and saw_idle locks m again through snapshot(), which would
      // deadlock. It is locked again before returning because the condition variable expects to
      // own it.
      backend->m.unlock();
      const bool idle = saw_idle(session, msg_id);
      backend->m.lock();
      return idle;
    })) << "no idle status for " << msg_id;
  }

  // The kernel process's id, as a cell of it prints it (0 when it does not).
  static pid_t kernel_pid(const std::string& session, const std::string& msg_id) {
    auto cell = execute(session, "import os\nos.getpid()", msg_id);
    EXPECT_TRUE(cell.ok) << cell.value;
    // The reply and the printed result travel on different channels with no order between them, so
    // the result may still be on its way when execute() returns.
    wait_idle(session, msg_id);
    pid_t pid = 0;
    // The cell's last expression comes back as text, so "4711" becomes 4711. Without a result pid
    // stays 0, which callers must refuse before they pass it to kill().
    for (const auto& [type, content] : iopub_of(session, msg_id))
      if (type == "ExecuteResult") pid = std::stoi(content["data"]["text/plain"].get<std::string>());
    return pid;
  }

  // A start whose kernel is held back by its interpreter, a wrapper that
  // waits on a pipe for the test's word; returned once the kernel was launched.
  struct HeldStart {
    // Holds the pipe, the marker file and the wrapper script. Declared before the answer, so it is
    // destroyed after it.
    veltrane::testing::TempDir dir{"kernel-gate"};
    std::future<Answer> answer;
    // Opening a pipe for writing waits until the wrapper's cat has it open for reading. The
    // temporary stream closes at the end of the statement, which gives cat its end of file and
    // lets the script go on; the text itself is thrown away.
    void release() { std::ofstream(dir.path() / "gate") << "go\n"; }
  };
  static void start_held(HeldStart& held, const std::string& session) {
    const auto gate = held.dir.path() / "gate";
    const auto started = held.dir.path() / "started";
    const auto python = held.dir.path() / "gated-python";
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    // The script first creates the marker, then blocks in cat until release(). With exec, Python
    // takes over the shell's process, so the process that was launched becomes the kernel, with
    // its arguments unchanged.
    std::ofstream(python) << "#!/bin/sh\ntouch '" << started.string() << "'\ncat '" << gate.string()
                          << "' >/dev/null\nexec /usr/bin/python3 \"$@\"\n";
    // A file made by ofstream has no execute permission, and the script must be executable to
    // stand in for an interpreter.
    ASSERT_EQ(::chmod(python.c_str(), 0755), 0);
    // start() rather than call(), since no answer can come before release().
    held.answer = start("jupyter_start_kernel", {{"sessionId", session}, {"pythonInterpreterPath", python.string()}});
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // The marker shows that the launch has reached the wrapper; from then on the start is held at
    // the pipe.
    while (!std::filesystem::exists(started) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    // This ends start_held only, so callers check HasFatalFailure() before relying on the held
    // start.
    ASSERT_TRUE(std::filesystem::exists(started)) << "the held start never launched its kernel";
  }

  static std::shared_ptr<RecordingBackend> backend;
  static shell::AppHandle* app;
  static commands::CommandDispatcher* dispatcher;
};

std::shared_ptr<RecordingBackend> KernelSessions::backend;
shell::AppHandle* KernelSessions::app = nullptr;
commands::CommandDispatcher* KernelSessions::dispatcher = nullptr;

// A worker request with a session id, submitted under PYTHON_MANAGER and
// awaited without it, as the DuckDB client does.
awaitable<Result<Json>> answer_of(Result<python_manager::SubmittedRequest> submitted) {
  // Failure can come at three stages: the request was not submitted, the channel closed without a
  // reply, or the worker replied with an error. Only past all three is the reply turned into JSON.
  // The request is taken by value, so its receiver lives in the coroutine while it waits.
  if (!submitted) co_return submitted.error();
  auto reply = co_await submitted->receiver.recv();
  if (!reply) co_return Error::generic("<closed>");
  if (!*reply) co_return reply->error();
  co_return python_manager::reply_json(std::move(reply->value()));
}
awaitable<Result<Json>> worker_connect(std::optional<std::string> session, std::string conn) {
  // A placeholder, because the result must outlive the block below; the assignment there replaces
  // it.
  Result<python_manager::SubmittedRequest> submitted = Error::generic("");
  {
    // The lock lasts for this block only. Held across the wait for the answer, it would keep other
    // requests from the worker until this one was done.
    auto worker = co_await python_manager::PYTHON_MANAGER().lock();
    submitted = co_await worker->duckdb_connect(session, conn, std::nullopt, true, std::nullopt);
  }
  co_return co_await answer_of(std::move(submitted));
}
awaitable<Result<Json>> worker_query(std::string session, std::string conn, std::string sql) {
  Result<python_manager::SubmittedRequest> submitted = Error::generic("");
  {
    auto worker = co_await python_manager::PYTHON_MANAGER().lock();
    // Empty, as the SQL has no parameters to bind.
    std::vector<std::optional<std::string>> binds;
    submitted = co_await worker->duckdb_query_return(session, conn, std::nullopt, sql, binds);
  }
  co_return co_await answer_of(std::move(submitted));
}

using veltrane::testing::thread_count;

TEST_F(KernelSessions, UnknownSessionsAndBadIds) {
  auto info = call("jupyter_kernel_info", {{"sessionId", "nobody"}, {"msgId", "m"}});
  EXPECT_FALSE(info.ok);
  EXPECT_EQ(info.value, "Client not found. Veltrane error code: 1");
  // Stopping a session that does not exist succeeds, unlike asking for its info, so a stop can be
  // repeated.
  EXPECT_TRUE(stop_kernel("nobody").ok);
  auto bad = call("jupyter_start_kernel", {{"sessionId", "a b"}, {"pythonInterpreterPath", "python3"}});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.value, "Invalid session id: a b");
  auto missing = call("jupyter_start_kernel", {{"sessionId", "s0"}, {"pythonInterpreterPath", "no-such-python-here"}});
  EXPECT_FALSE(missing.ok);
}

TEST_F(KernelSessions, OneKernelAnswersInfoCellsErrorsAndCompletions) {
  // gtest evaluates the streamed message only when the assertion fails, so a passing run starts
  // one kernel here, and the second start runs only after a failed first.
  ASSERT_TRUE(start_kernel("s1").ok) << start_kernel("s1").value;  // a second start replaces the first

  auto info = call("jupyter_kernel_info", {{"sessionId", "s1"}, {"msgId", "info-1"}});
  ASSERT_TRUE(info.ok) << info.value;
  EXPECT_EQ(info.value["Shell"]["type"], "KernelInfo");
  EXPECT_EQ(info.value["Shell"]["content"]["language_info"]["name"], "python");
  EXPECT_EQ(info.value["Shell"]["parent_header"]["msg_id"], "info-1");

  // A cell: its reply, and its stream and result reaching the page in order.
  auto cell = execute("s1", "print('hi')\n6*7", "cell-1");
  ASSERT_TRUE(cell.ok) << cell.value;
  EXPECT_EQ(cell.value["Shell"]["type"], "Execute");
  EXPECT_EQ(cell.value["Shell"]["content"]["status"], "ok");
  // The reply can arrive before the last output events; reading the list without this wait could
  // find it incomplete.
  wait_idle("s1", "cell-1");
  std::vector<std::string> types;
  for (const auto& [type, content] : iopub_of("s1", "cell-1")) {
    types.push_back(type);
    if (type == "Stream") {
      EXPECT_EQ(content["text"], "hi\n");
    }
    if (type == "ExecuteResult") {
      EXPECT_EQ(content["data"]["text/plain"], "42");
    }
  }
  // Busy status, echo of the input, the printed text, the value of 6*7, then idle. A missing,
  // extra or reordered event fails the comparison.
  EXPECT_EQ(types, (std::vector<std::string>{"Status", "ExecuteInput", "Stream", "ExecuteResult", "Status"}));

  // An error, with its traceback, in the reply and as an event.
  auto failing = execute("s1", "1/0", "cell-2");
  // The command succeeds although the cell raised: ok says that a reply came, and the Python error
  // is told by the status inside it.
  ASSERT_TRUE(failing.ok) << failing.value;
  EXPECT_EQ(failing.value["Shell"]["content"]["status"], "error");
  EXPECT_EQ(failing.value["Shell"]["content"]["ename"], "ZeroDivisionError");
  wait_idle("s1", "cell-2");
  bool error_event = false;
  for (const auto& [type, content] : iopub_of("s1", "cell-2"))
    if (type == "Error") error_event = !content["traceback"].empty() && content["ename"] == "ZeroDivisionError";
  EXPECT_TRUE(error_event);

  // The cursor stands at the end of the code: "import o" has 8 characters.
  auto completion = call("jupyter_completion", {{"sessionId", "s1"}, {"msgId", "c-1"}, {"code", "import o"},
                                                {"cursorPos", 8}});
  ASSERT_TRUE(completion.ok) << completion.value;
  EXPECT_EQ(completion.value["Shell"]["type"], "Complete");
  const auto& matches = completion.value["Shell"]["content"]["matches"];
  // The other matches depend on the modules installed on the machine, so only "os" is looked for.
  EXPECT_NE(std::find(matches.begin(), matches.end(), "os"), matches.end());

  // Heartbeats arrive about once a second.
  EXPECT_TRUE(backend->wait_for([](const auto& events) {
    size_t n = 0;
    for (const auto& e : events) n += e.first == "document_session_heartbeat:s1";
    return n >= 2;
  }));
}

TEST_F(KernelSessions, InterruptEndsALongLoop) {
  auto loop = start("jupyter_execute_code", {{"sessionId", "s1"}, {"code", "import time\nwhile True: time.sleep(0.02)"},
                                             {"msgId", "loop-1"}, {"responseTimeout", nullptr}});
  // Waits for the cell's first event, since an interrupt sent before the cell runs would have
  // nothing to end.
  ASSERT_TRUE(backend->wait_for([&](const auto&) {
    backend->m.unlock();
    bool busy = !iopub_of("s1", "loop-1").empty();
    backend->m.lock();
    return busy;
  }));
  // The busy status comes before the code runs; this gives the kernel time to get into the loop.
  std::this_thread::sleep_for(200ms);
  auto interrupted = call("jupyter_cancel_code_execution", {{"sessionId", "s1"}, {"msgId", "int-1"}});
  ASSERT_TRUE(interrupted.ok) << interrupted.value;
  EXPECT_TRUE(interrupted.value.is_null());  // interrupt_reply is not decoded
  ASSERT_EQ(loop.wait_for(20s), std::future_status::ready);
  auto reply = loop.get();
  // The interrupted cell still sends its own reply, so the command is ok and the interrupt shows
  // as the error name.
  ASSERT_TRUE(reply.ok) << reply.value;
  EXPECT_EQ(reply.value["Shell"]["content"]["ename"], "KeyboardInterrupt");
}

TEST_F(KernelSessions, AReplyTimeOutLeavesTheChannelWorking) {
  const auto began = std::chrono::steady_clock::now();
  // The cell sleeps 1.5 s but its reply may take only 300 ms. The bound of 1400 ms below shows
  // that the command returned before the kernel could have finished.
  auto late = execute("s1", "import time\ntime.sleep(1.5)", "slow-1", 300);
  EXPECT_FALSE(late.ok);
  // The system's text for EAGAIN, here the sign of a reply that did not come in time.
  EXPECT_EQ(late.value, "Resource temporarily unavailable");
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1400ms);
  // The next request on the same channel gets its own reply, not the late one.
  auto next = execute("s1", "1+1", "after-1");
  ASSERT_TRUE(next.ok) << next.value;
  // The reply to "slow-1" arrives while this request waits. Handing over the first reply to come
  // would give that id here instead.
  EXPECT_EQ(next.value["Shell"]["parent_header"]["msg_id"], "after-1");
  EXPECT_EQ(next.value["Shell"]["content"]["status"], "ok");
}

TEST_F(KernelSessions, PageEventsEndAWaitingCell) {
  auto cell = start("jupyter_execute_code", {{"sessionId", "s1"}, {"code", "import time\ntime.sleep(30)"},
                                             {"msgId", "wait-1"}, {"responseTimeout", nullptr}});
  // Gives the cell time to be waiting before the page's events are delivered.
  std::this_thread::sleep_for(300ms);
  // The cancel event carries the session and the message id, so one meant for another cell must
  // leave this one waiting.
  app->deliver_page_event("document_cancel_execution:s1:someone-else", nullptr);
  EXPECT_EQ(cell.wait_for(300ms), std::future_status::timeout);
  app->deliver_page_event("document_cancel_execution:s1:wait-1", nullptr);
  ASSERT_EQ(cell.wait_for(5s), std::future_status::ready);
  auto cancelled = cell.get();
  EXPECT_FALSE(cancelled.ok);
  EXPECT_EQ(cancelled.value, "Cell execution cancelled");

  // Cancelling ended only the wait, and the kernel is still in its 30 s sleep. This cell queues
  // behind it, so it cannot finish by itself before the stop event.
  auto second = start("jupyter_execute_code", {{"sessionId", "s1"}, {"code", "1"}, {"msgId", "wait-2"},
                                               {"responseTimeout", nullptr}});
  std::this_thread::sleep_for(100ms);
  // The stop event names only the session. It is delivered twice to check that a repeat does no
  // harm.
  app->deliver_page_event("document_stop_runtime:s1", nullptr);
  app->deliver_page_event("document_stop_runtime:s1", nullptr);
  ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(second.get().value, "Cell execution terminated");
  // Free the kernel for what follows.
  EXPECT_TRUE(call("jupyter_cancel_code_execution", {{"sessionId", "s1"}, {"msgId", "int-2"}}).ok);
}

TEST_F(KernelSessions, NotebookDataFrameQueriedThroughTheWorkersKernelRoute) {
  // The page's bootstrap cell, then a frame in the notebook's globals.
  ASSERT_TRUE(execute("s1", "import _veltrane_internal.veltrane_lib", "boot-1").ok);
  // The frame must be a global of the notebook for the query below to find it by name. An
  // assignment has no value to show, so this cell yields no ExecuteResult that could upset the
  // event check at the end.
  ASSERT_TRUE(execute("s1", "import pandas as pd\nframe_one = pd.DataFrame({'a': [1, 2, 3]})", "df-1").ok);

  // Marks where the events of the connect and the query can begin.
  const size_t events_before = backend->snapshot().size();
  auto connected = runtime::block_on(worker_connect("s1", "nb-conn"));
  ASSERT_TRUE(connected) << connected.error().display();
  // DuckDB widens the sum of integers; the cast brings it back to a plain INT, so 1+2+3 is written
  // as 6, and one row of one column as [[6]].
  auto rows = runtime::block_on(worker_query("s1", "nb-conn", "SELECT sum(a)::INT AS total FROM frame_one"));
  ASSERT_TRUE(rows) << rows.error().display();
  EXPECT_EQ(rows->dump().find("\"rows\":[[6]]") != std::string::npos, true) << rows->dump();
  // The answer went to the request, not to the page.
  const auto events = backend->snapshot();
  for (size_t i = events_before; i < events.size(); ++i) {
    const auto& payload = events[i].second;
    if (payload.contains("Ok") && payload["Ok"].is_object() && payload["Ok"].contains("IoPub")) {
      EXPECT_NE(payload["Ok"]["IoPub"]["type"], "ExecuteResult") << payload.dump().substr(0, 300);
    }
  }
}

TEST_F(KernelSessions, ReplacedAndStoppedSessionsLeaveNothingRunning) {
  // Taken while s1's kernel runs, so the count includes that client's IOPub and heartbeat threads.
  const size_t threads_before = thread_count();
  // Replacing: the old kernel is asked to shut down and its loops end.
  ASSERT_TRUE(start_kernel("s1").ok);
  auto info = call("jupyter_kernel_info", {{"sessionId", "s1"}, {"msgId", "info-2"}});
  ASSERT_TRUE(info.ok) << info.value;
  // Two loop threads ended and two began, so the count should be level; the 1 allows for an extra
  // pool thread.
  EXPECT_LE(thread_count(), threads_before + 1);

  ASSERT_TRUE(stop_kernel("s1").ok);
  auto gone = call("jupyter_kernel_info", {{"sessionId", "s1"}, {"msgId", "info-3"}});
  EXPECT_EQ(gone.value, "Client not found. Veltrane error code: 1");
  // With about one beat a second, a heartbeat loop still running would add at least one during the
  // 2.5 s sleep.
  const size_t beats = backend->count("document_session_heartbeat:s1");
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(backend->count("document_session_heartbeat:s1"), beats);
  // Both kernels' loop threads are gone (the blocking pool's idle threads aside).
  EXPECT_LE(thread_count(), threads_before - 2);
}

TEST_F(KernelSessions, AKilledKernelFailsItsRunningAndLaterRequestsUntilARestart) {
  ASSERT_TRUE(start_kernel("s2").ok);
  const pid_t pid = kernel_pid("s2", "pid-1");
  // A pid of 0 would make kill() signal the test's own process group, and 1 is the init process,
  // so both are refused.
  ASSERT_GT(pid, 1);

  auto running = start("jupyter_execute_code", {{"sessionId", "s2"}, {"code", "import time\ntime.sleep(120)"},
                                                {"msgId", "doomed-1"}, {"responseTimeout", nullptr}});
  // The cell must be running when the kernel dies, so its first event is awaited before the kill.
  ASSERT_TRUE(backend->wait_for([&](const auto&) {
    backend->m.unlock();
    const bool busy = !iopub_of("s2", "doomed-1").empty();
    backend->m.lock();
    return busy;
  }));
  ASSERT_EQ(::kill(pid, SIGKILL), 0);

  // Lost after three missed echoes of 5 s each.
  ASSERT_EQ(running.wait_for(45s), std::future_status::ready) << "the running cell still waits";
  auto ended = running.get();
  EXPECT_FALSE(ended.ok);
  EXPECT_EQ(ended.value, jupyter_client::kKernelStopped);
  // The next requests of the session fail at once with the same words.
  for (const auto& [name, args] : std::vector<std::pair<std::string, Json>>{
           {"jupyter_execute_code", {{"sessionId", "s2"}, {"code", "1"}, {"msgId", "after-kill"}, {"responseTimeout", nullptr}}},
           {"jupyter_kernel_info", {{"sessionId", "s2"}, {"msgId", "info-kill"}}},
           {"jupyter_completion", {{"sessionId", "s2"}, {"msgId", "c-kill"}, {"code", "o"}, {"cursorPos", 1}}}}) {
    // The limit of 5 s is shorter than the time it takes to detect a loss, so these answers must
    // come from the loss already known.
    auto answer = call(name, args, 5s);
    EXPECT_FALSE(answer.ok) << name;
    EXPECT_EQ(answer.value, jupyter_client::kKernelStopped) << name;
  }

  // A new start brings the session back.
  ASSERT_TRUE(start_kernel("s2").ok);
  auto again = execute("s2", "2+2", "after-restart");
  ASSERT_TRUE(again.ok) << again.value;
  EXPECT_EQ(again.value["Shell"]["content"]["status"], "ok");
  EXPECT_TRUE(stop_kernel("s2").ok);
}

// A kernel stalled (SIGSTOP) for one or two heartbeat echoes stays in use;
// stalled for longer it is lost, its requests fail, and once it runs again
// it is used again.
TEST_F(KernelSessions, AStalledKernelIsLostOnlyAfterSeveralMissedEchoesAndUsedAgainOnceItAnswers) {
  ASSERT_TRUE(start_kernel("s3").ok);
  const pid_t pid = kernel_pid("s3", "pid-3");
  ASSERT_GT(pid, 1);

  // Shorter than the echoes that lose it (three of 5 s).
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  // Long enough to miss an echo of 5 s, but well short of the 15 s that three misses take.
  std::this_thread::sleep_for(7s);
  ASSERT_EQ(::kill(pid, SIGCONT), 0);
  auto after_short = execute("s3", "1+1", "after-short");
  ASSERT_TRUE(after_short.ok) << after_short.value;
  EXPECT_EQ(after_short.value["Shell"]["content"]["status"], "ok");

  // Long enough: requests fail with the loss's words while it stays stopped.
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  Answer lost;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // Until the loss is noticed a request to the stopped kernel may only end in "<no answer>" after
  // 10 s, so it is repeated until the loss's own words come or 60 s have passed.
  do {
    std::this_thread::sleep_for(1s);
    lost = call("jupyter_kernel_info", {{"sessionId", "s3"}, {"msgId", "info-stalled"}}, 10s);
  } while (lost.value != jupyter_client::kKernelStopped && std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(lost.value, jupyter_client::kKernelStopped);
  // Counted while the kernel is still stopped, so a higher count afterwards means a new beat.
  const size_t beats = backend->count("document_session_heartbeat:s3");
  ASSERT_EQ(::kill(pid, SIGCONT), 0);
  EXPECT_TRUE(backend->wait_for([&](const auto&) {
    backend->m.unlock();
    const bool beating = backend->count("document_session_heartbeat:s3") > beats;
    backend->m.lock();
    return beating;
  }, 30s)) << "no heartbeat after the kernel ran again";
  auto again = execute("s3", "2+2", "after-long");
  ASSERT_TRUE(again.ok) << again.value;
  EXPECT_EQ(again.value["Shell"]["content"]["status"], "ok");
  EXPECT_TRUE(stop_kernel("s3").ok);
}

// A start under way holds the sessions for its whole run. A second start
// waits for it without holding the worker, so a DuckDB request is answered
// meanwhile.
TEST_F(KernelSessions, ASecondStartWhileOneIsUnderWayLeavesTheWorkerFree) {
  HeldStart held;
  start_held(held, "gated");
  // start_held can fail without ending this test; going on without a held start would prove
  // nothing.
  ASSERT_FALSE(HasFatalFailure());
  auto& first = held.answer;
  auto second = start("jupyter_start_kernel", {{"sessionId", "second"}, {"pythonInterpreterPath", "/usr/bin/python3"}});
  // A moment for the second start to reach its wait.
  std::this_thread::sleep_for(200ms);
  // Runs on its own thread because block_on has no time limit, while the future can be waited on
  // for 20 s. Without a session the request is not tied to a notebook kernel.
  auto duckdb = std::async(std::launch::async, [] { return runtime::block_on(worker_connect(std::nullopt, "gate-conn")); });
  // Kept as a value and checked with EXPECT, so the test still reaches release(). Returning early
  // would block in the destructor of the std::async future if the request were stuck.
  const bool answered = duckdb.wait_for(20s) == std::future_status::ready;
  EXPECT_TRUE(answered) << "a DuckDB request waited for the kernel starts";
  // Shows that the DuckDB request was given its time while the first start was still held, not
  // after it.
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);

  // Must come before the get() calls, since neither start can finish while the pipe holds the
  // first.
  held.release();
  const auto first_answer = first.get();
  EXPECT_TRUE(first_answer.ok) << first_answer.value;
  const auto second_answer = second.get();
  EXPECT_TRUE(second_answer.ok) << second_answer.value;
  const auto connected = duckdb.get();
  EXPECT_TRUE(connected) << connected.error().display();
  EXPECT_TRUE(stop_kernel("gated").ok);
  EXPECT_TRUE(stop_kernel("second").ok);
}

// While one session's start is held back, every command that reaches
// another session's running kernel is answered, as is a lookup of a session
// that does not exist; only the held start itself still waits.
TEST_F(KernelSessions, CommandsForOtherSessionsAreAnsweredWhileAStartIsUnderWay) {
  ASSERT_TRUE(start_kernel("routed").ok);
  // The page's bootstrap import, run before a worker request is routed to this kernel below.
  ASSERT_TRUE(execute("routed", "import _veltrane_internal.veltrane_lib", "boot-routed").ok);

  HeldStart start_under_way;
  start_held(start_under_way, "held");
  ASSERT_FALSE(HasFatalFailure());
  auto& held = start_under_way.answer;

  // The template renders to "42". The same request is used twice, once routed through the kernel
  // and once sent to the worker without a session.
  const Json template_request = {{"type", "CompileNormalJinjaTemplate"}, {"template", "{{ 6 * 7 }}"},
                                 {"notebook_session_id", "routed"}};
  struct Case {
    const char* what;
    const char* command;
    Json args;
    // Returns void because the ASSERT macros can only be used in functions that do.
    std::function<void(const Answer&)> check;
  };
  const std::vector<Case> cases = {
      {"a cell of the running kernel", "jupyter_execute_code",
       {{"sessionId", "routed"}, {"code", "6*7"}, {"msgId", "during-1"}, {"responseTimeout", nullptr}},
       [](const Answer& a) {
         ASSERT_TRUE(a.ok) << a.value;
         EXPECT_EQ(a.value["Shell"]["content"]["status"], "ok");
       }},
      {"the running kernel's info", "jupyter_kernel_info", {{"sessionId", "routed"}, {"msgId", "during-2"}},
       [](const Answer& a) {
         ASSERT_TRUE(a.ok) << a.value;
         EXPECT_EQ(a.value["Shell"]["type"], "KernelInfo");
       }},
      {"a completion in the running kernel", "jupyter_completion",
       {{"sessionId", "routed"}, {"msgId", "during-3"}, {"code", "import o"}, {"cursorPos", 8}},
       [](const Answer& a) { ASSERT_TRUE(a.ok) << a.value; }},
      {"a worker request routed to the running kernel", "python_lib_command",
       {{"maybeJupyterSessionId", "routed"}, {"requestData", template_request}, {"jupyterPassGlobals", true}},
       [](const Answer& a) {
         ASSERT_TRUE(a.ok) << a.value;
         EXPECT_EQ(a.value["rendered_template"], "42");
       }},
      {"a plain worker request", "python_lib_command",
       {{"maybeJupyterSessionId", nullptr}, {"requestData", template_request}},
       [](const Answer& a) {
         ASSERT_TRUE(a.ok) << a.value;
         EXPECT_EQ(a.value["rendered_template"], "42");
       }},
      {"a session that does not exist", "jupyter_kernel_info", {{"sessionId", "nobody"}, {"msgId", "during-4"}},
       [](const Answer& a) {
         EXPECT_FALSE(a.ok);
         EXPECT_EQ(a.value, "Client not found. Veltrane error code: 1");
       }},
      {"a stop of a session that does not exist", "jupyter_stop_kernel",
       {{"sessionId", "nobody"}, {"msgId", "during-5"}}, [](const Answer& a) { EXPECT_TRUE(a.ok) << a.value; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // start() with a wait, rather than call(), so that a command stuck behind the held start is
    // told apart from one that failed.
    auto answer = start(c.command, c.args);
    ASSERT_EQ(answer.wait_for(30s), std::future_status::ready) << c.what << " waited for another session's start";
    // An ASSERT that fails inside a check leaves only that check; the remaining cases still run.
    c.check(answer.get());
  }
  // If the start had finished meanwhile, the answers above would not show that commands pass one
  // under way.
  EXPECT_EQ(held.wait_for(0s), std::future_status::timeout) << "the start was not held back";

  start_under_way.release();
  const auto held_answer = held.get();
  EXPECT_TRUE(held_answer.ok) << held_answer.value;
  EXPECT_TRUE(stop_kernel("held").ok);
  EXPECT_TRUE(stop_kernel("routed").ok);
}

// A request for the session whose start is under way waits for that start
// and is answered by the kernel it started.
TEST_F(KernelSessions, ARequestForTheStartingSessionWaitsForItsStart) {
  HeldStart start_under_way;
  start_held(start_under_way, "held-own");
  ASSERT_FALSE(HasFatalFailure());
  auto info = start("jupyter_kernel_info", {{"sessionId", "held-own"}, {"msgId", "own-1"}});
  // The session has no client yet, but the request must wait instead of failing with "Client not
  // found" as it does for an unknown session.
  EXPECT_EQ(info.wait_for(500ms), std::future_status::timeout);
  start_under_way.release();
  // The start is awaited first, so the 30 s below are left for the info request alone.
  ASSERT_TRUE(start_under_way.answer.get().ok);
  ASSERT_EQ(info.wait_for(30s), std::future_status::ready);
  const auto answer = info.get();
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(answer.value["Shell"]["type"], "KernelInfo");
  EXPECT_TRUE(stop_kernel("held-own").ok);
}

}  // namespace
}  // namespace veltrane
