// The manager against stand-in workers: starts that fail, replies in odd
// forms, a worker that dies with requests pending, and the kernel route.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/runtime/runtime.hpp"
#include "fake_worker.hpp"
#include "python_manager/python_manager.hpp"
#include "shell/crash_reporter.hpp"
#include "shell/loopback_server.hpp"

using namespace veltrane;
using namespace veltrane::python_manager;
using veltrane::python_manager::testing::TempDir;
using veltrane::runtime::block_on;

namespace {

// Answers every request with what it received; "type" picks a misbehaviour.
constexpr const char* kEchoWorker = R"(
counter = os.path.join(os.path.dirname(os.path.abspath(__file__)), "starts")
starts = int(open(counter).read()) + 1 if os.path.exists(counter) else 1
open(counter, "w").write(str(starts))
started()
for line in sys.stdin:
    req = json.loads(line)
    rid, kind = req["id"], req["data"].get("type")
    if kind == "hold":
        continue
    if kind == "die":
        os._exit(3)
    if kind == "close_output":
        os.close(1)
        sys.stdout = open(os.devnull, "w")
        continue
    if kind == "junk":
        send(raw="not json at all")
        send(raw=b"\xff\xfe".decode("latin-1"))
        send({"id": "11111111-1111-4111-8111-111111111111", "data": {"Ok": "stray"}})
        send({"id": rid.upper(), "data": {"Ok": "first"}})
        send({"id": rid, "data": {"Ok": "second"}})
        continue
    if kind == "err":
        send({"id": rid, "data": {"Err": {"message": "boom", "is_unexpected": req["data"]["unexpected"],
              "stacktrace": "tb", "python_version": "3.11", "python_implementation": "CPython",
              "platform": "Linux"}}})
        continue
    if kind == "bad":
        send({"id": rid, "data": {"Nope": 1}})
        continue
    if kind == "null":
        send({"id": rid, "data": {"Ok": None}})
        continue
    if kind in ("rows", "other"):
        # A reply of `size` bytes of cells, written in pieces.
        head = {"rows": '{"type":"QueryReturn","data":{"rows":[', "other": '{"line":['}[kind]
        sys.stdout.write('{"id":"%s","data":{"Ok":%s' % (rid, head))
        for i in range(req["data"]["size"] // 1000):
            sys.stdout.write(("," if i else "") + '["' + "x" * 1000 + '"]')
        sys.stdout.write('],"columns":["c"],"column_types":["VARCHAR"]}}}}\n' if kind == "rows" else ']}}}\n')
        sys.stdout.flush()
        continue
    send({"id": rid, "data": {"Ok": {"line": line, "starts": starts, "pid": os.getpid(),
          "env": [os.environ.get("VELTRANE_ENV"), os.environ.get("RELEASE_NAME")]}}})
)";

// The program is supplied as a callable that keeps its own copy of the path, so the options may
// outlive the argument. Tests that expect a start to fail by time-out pass a shorter limit than
// the default 30 seconds.
PythonManager::Options options_for(std::string program, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  PythonManager::Options o;
  o.program = [program] { return Result<std::string>(program); };
  o.start_timeout = timeout;
  return o;
}

// Waits only for the request to be accepted, not for its reply: a failed start shows up here,
// while a failure of the request itself arrives later through the receiver.
Result<SubmittedRequest> submit(PythonManager& m, nlohmann::json request,
                                std::optional<std::string> session = std::nullopt, bool globals = false) {
  return block_on(m.run_command(std::move(session), std::move(request), globals));
}

// Blocks until the reply comes. An empty optional means that the channel closed without one, which
// is different from a reply that holds an error.
std::optional<Reply> wait(SubmittedRequest& s) { return block_on(s.receiver.recv()); }

// Submits and waits, folding three outcomes into one Reply: a refused submission gives its error,
// a channel closed without an answer gives "<closed>", and otherwise the reply is returned as it
// came.
Reply ask(PythonManager& m, nlohmann::json request) {
  auto s = submit(m, std::move(request));
  if (!s) return s.error();
  auto r = wait(*s);
  if (!r) return Error::generic("<closed>");
  return std::move(*r);
}

// Searches on from one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

}  // namespace

TEST(PythonManagerStart, FailuresOfTheStart) {
  TempDir dir;
  const std::string pid_file = (dir.path() / "pid").string();
  // Dumping the path as JSON quotes and escapes it into a form that Python reads as a string
  // literal. The script never calls started(), so the manager has a live process but no
  // confirmation.
  const std::string never = dir.script("never", "open(" + nlohmann::json(pid_file).dump() +
                                                    ", 'w').write(str(os.getpid()))\ntime.sleep(600)\n");
  {
    // Long enough for the stand-in to have written its pid on a loaded machine.
    PythonManager m(options_for(never, std::chrono::seconds(5)));
    // The submission itself fails, because a request is not accepted until the worker has
    // confirmed its start.
    auto r = submit(m, {{"type", "x"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Connection timed out");
    // The unconfirmed worker is ended and reaped at the time-out.
    std::ifstream in(pid_file);
    pid_t pid = 0;
    in >> pid;
    ASSERT_GT(pid, 0);
    // Signal 0 only asks whether the process exists. ESRCH proves that it was reaped as well as
    // killed, since an unreaped zombie would still be found.
    errno = 0;
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    EXPECT_FALSE(m.check_connection());
  }
  {
    // A worker that exits before confirming gets a different message from one that stays silent,
    // and does not use up the 30 second limit.
    PythonManager m(options_for(dir.script("early", "sys.exit(0)\n")));
    auto r = submit(m, {{"type", "x"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Connection failed");
  }
  {
    // The path is inside the temp folder but no file was written there, so the process cannot be
    // started at all.
    PythonManager m(options_for((dir.path() / "missing").string()));
    auto r = submit(m, {{"type", "x"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display().rfind("Could not connect to duckdb process: ", 0), 0u) << r.error().display();
    EXPECT_NE(r.error().display().find("NotFound"), std::string::npos) << r.error().display();
  }
}

TEST(PythonManagerRequests, OneLinePerRequestWithTheWorkersEnvironment) {
  TempDir dir;
  PythonManager m(options_for(dir.script("echo", kEchoWorker)));
  ::testing::internal::CaptureStdout();
  // The request holds a newline, a non-ASCII letter and keys out of alphabetical order, the three
  // things that could change the line sent to the worker.
  auto sub = submit(m, nlohmann::json::parse(R"({"type":"FormatCode","code":"a\nb","b":{"y":1,"x":"é"}})"));
  ASSERT_TRUE(sub);
  auto first = wait(*sub);
  auto second = ask(m, {{"type", "again"}});
  const std::string printed = ::testing::internal::GetCapturedStdout();
  // Two requests were answered, yet the start and the printed response are each expected once.
  EXPECT_EQ(count_of(printed, "Starting child process\n"), 1u) << printed;
  EXPECT_EQ(count_of(printed, "response_res: Ok(PythonWorkerResponse {"), 1u) << printed;

  ASSERT_TRUE(first && *first);
  const auto& v = first->value().value;
  // The echo worker returns the raw line it read. The JSON library keeps object keys sorted, so b,
  // code, type and x, y come out in that order whatever the input's was. The newline in the code
  // stays escaped as \n, which keeps the request on one line, and é is sent as plain UTF-8.
  EXPECT_EQ(v["line"], std::string(R"({"data":{"b":{"x":"é","y":1},"code":"a\nb","type":"FormatCode"},"id":")") +
                           sub->id.to_string() + "\"}\n");
  EXPECT_EQ(v["env"], nlohmann::json::parse(R"(["production","veltrane@1.4.13"])"));
  ASSERT_TRUE(second);
  // The worker counts its starts in a file beside the script, so 1 on the second request shows
  // that the same process served both.
  EXPECT_EQ(second.value().value["starts"], 1);
}

TEST(PythonManagerRequests, RepliesInOddForms) {
  TempDir dir;
  PythonManager m(options_for(dir.script("echo", kEchoWorker)));
  std::mutex mu;
  std::vector<std::pair<std::string, std::map<std::string, std::string>>> reports;
  // The callback refers to this test's locals, and replies may be handled on another thread, so it
  // takes the lock before it adds a report.
  set_python_exception_reporter([&](const std::string& msg, const std::map<std::string, std::string>& extras) {
    std::lock_guard<std::mutex> lock(mu);
    reports.emplace_back(msg, extras);
  });

  // Junk, an unknown id, then two replies for one id (the first, in upper case, wins).
  auto junk = ask(m, {{"type", "junk"}});
  ASSERT_TRUE(junk);
  EXPECT_EQ(junk.value().value, "first");
  // An Ok that holds null is a successful reply with a null value, not a missing one.
  auto null_reply = ask(m, {{"type", "null"}});
  ASSERT_TRUE(null_reply);
  EXPECT_TRUE(null_reply.value().value.is_null());

  // A reply with neither Ok nor Err fails only its own request; the requests below are still
  // answered.
  auto bad = ask(m, {{"type", "bad"}});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().display().find("unknown variant `Nope`, expected `Ok` or `Err`"), std::string::npos)
      << bad.error().display();

  auto expected = ask(m, {{"type", "err"}, {"unexpected", false}});
  ASSERT_FALSE(expected);
  EXPECT_EQ(expected.error().display(), "boom");
  // An exception that the worker marks as expected reaches the caller but not the reporter. The
  // next request differs only in that flag and adds exactly one report.
  EXPECT_TRUE(reports.empty());
  auto unexpected = ask(m, {{"type", "err"}, {"unexpected", true}});
  ASSERT_FALSE(unexpected);
  EXPECT_EQ(unexpected.error().display(), "boom");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].first, "Unexpected python exception: boom");
  // The message and the flag are left out of the extras; the message travels separately, with a
  // prefix that the caller's error does not have.
  EXPECT_EQ(reports[0].second, (std::map<std::string, std::string>{{"platform", "Linux"},
                                                                     {"python_implementation", "CPython"},
                                                                     {"python_version", "3.11"},
                                                                     {"stacktrace", "tb"}}));
  // Must run before the test returns, because the installed callback refers to `mu` and `reports`,
  // which end with it.
  set_python_exception_reporter(nullptr);
}

// A query's reply past the bound is not held: its request fails with
// kQueryReturnTooLarge, the rest of its line is dropped unread and the next
// reply reads as always. Other replies, and a query's reply below the
// bound, are held whole.
TEST(PythonManagerRequests, AQueryReplyPastTheBoundIsDroppedAndTheNextOneRead) {
  TempDir dir;
  auto options = options_for(dir.script("echo", kEchoWorker));
  options.max_query_return_line = 200'000;
  PythonManager m(options);
  // Each cell takes about 1005 bytes, so size 5'000'000 gives 5000 cells and a line of some 5 MB,
  // far past the 200'000 bound, while 100'000 gives about 100 KB and fits. The "other" reply of
  // about 1 MB is also past the bound but is not a query's reply, so it must come through.
  const struct {
    const char* kind;
    int size;
    bool refused;
  } cases[] = {
      {"rows", 5'000'000, true},
      {"rows", 100'000, false},
      {"other", 1'000'000, false},
  };
  // All cases share one manager, so a reply left half read would spoil the requests after it.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + std::to_string(c.size));
    auto reply = ask(m, {{"type", c.kind}, {"size", c.size}});
    if (c.refused) {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error().display(), kQueryReturnTooLarge);
    } else {
      EXPECT_TRUE(reply) << reply.error().display();
    }
    // Reads correctly only if the reader has skipped exactly to the end of the large line;
    // leftover cells would otherwise be taken as the start of this reply.
    auto next = ask(m, {{"type", "null"}});
    ASSERT_TRUE(next) << next.error().display();
    EXPECT_TRUE(next.value().value.is_null());
  }
}

TEST(PythonManagerRequests, UnexpectedExceptionsReachTheCrashClientWithCredentialsMasked) {
  // Stands in for the crash endpoint: it answers 200 and keeps the requests for the checks below.
  LoopbackServer server(
      [](const LoopbackRequest&) { return LoopbackResponse{200, "{}"}; });
  shell::start_crash_reporting(server.url("/report"), "veltrane@test");
  // The crash client gets its address before exceptions are routed to it. No worker is involved,
  // as the exception is handed to report_python_exception directly.
  report_python_exceptions_to_crash_client();
  PythonWorkerResponseErr err;
  err.message = "could not attach postgresql://ann:s3cr3t@db/x";
  err.is_unexpected = true;
  err.stacktrace = "File \"lib.py\", in connect\n  conninfo = 'host=db password=s3cr3t'";
  err.python_version = "3.11";
  report_python_exception(err);
  // The client sends off the caller's thread.
  for (int i = 0; i < 100 && server.requests().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  set_python_exception_reporter(nullptr);
  shell::start_crash_reporting("", "veltrane@test");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  // Searches the raw body first, so a password left in any field is caught, not just in the ones
  // compared below.
  EXPECT_EQ(requests[0].body.find("s3cr3t"), std::string::npos) << requests[0].body;
  const auto body = nlohmann::json::parse(requests[0].body);
  EXPECT_EQ(body["level"], "error");
  // Only the password is masked: the user, host and path of the URL stay readable in the report.
  EXPECT_EQ(body["message"], "Unexpected python exception: could not attach postgresql://ann:***@db/x");
  // The password=... setting inside the stack trace is masked as well, and its closing quote
  // survives. The implementation and platform were not set on `err`, yet their keys are still
  // sent.
  EXPECT_EQ(body["extra"], (nlohmann::json{{"stacktrace", "File \"lib.py\", in connect\n  conninfo = 'host=db password=***'"},
                                           {"python_version", "3.11"},
                                           {"python_implementation", ""},
                                           {"platform", ""}}));
}

TEST(PythonManagerRequests, WorkerDeathAnswersPendingRequestsAndTheNextRequestRestarts) {
  TempDir dir;
  PythonManager m(options_for(dir.script("echo", kEchoWorker)));
  ::testing::internal::CaptureStdout();
  // The worker reads a "hold" request and never answers it, so both are still pending when it
  // dies.
  auto a = submit(m, {{"type", "hold"}});
  auto b = submit(m, {{"type", "hold"}});
  ASSERT_TRUE(a && b);
  auto d = submit(m, {{"type", "die"}});
  ASSERT_TRUE(d);
  // Each request has its own receiver, and all three get the same error with the exit status 3,
  // including the one that caused the death.
  for (auto* s : {&*a, &*b, &*d}) {
    auto r = wait(*s);
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().display(), "An unexected error occurred: the Python worker stopped (exit status: 3)");
  }
  // Nothing restarts the worker explicitly; this request does. The count file outlives the
  // process, so the new worker reports 2 starts.
  auto next = ask(m, {{"type", "again"}});
  const std::string printed = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(next);
  EXPECT_EQ(next.value().value["starts"], 2);
  EXPECT_EQ(count_of(printed, "Child process crashed\n"), 1u) << printed;
  EXPECT_EQ(count_of(printed, "Starting child process\n"), 2u) << printed;
}

// The worker's output ending is its death, even while the process lives on:
// the next request must not go to it (nothing would ever answer), but to a
// new worker, and the old one is ended.
TEST(PythonManagerRequests, WorkerThatClosesItsOutputIsReplacedAndEnded) {
  TempDir dir;
  PythonManager m(options_for(dir.script("echo", kEchoWorker)));
  // Taken before the output is closed, as the old worker cannot report its pid afterwards.
  auto first = ask(m, {{"type", "x"}});
  ASSERT_TRUE(first);
  const pid_t old_pid = first.value().value["pid"].get<pid_t>();
  // The worker closes descriptor 1 but goes on reading its input, so the manager sees the end of
  // the output from a process that is still alive.
  auto closing = submit(m, {{"type", "close_output"}});
  ASSERT_TRUE(closing);
  auto closed = wait(*closing);
  ASSERT_TRUE(closed && !*closed);
  // Still running when its output ended: how it ended is not known.
  EXPECT_EQ(closed->error().display(), "An unexected error occurred: the Python worker stopped");

  auto next = ask(m, {{"type", "again"}});
  ASSERT_TRUE(next);
  EXPECT_EQ(next.value().value["starts"], 2);
  EXPECT_NE(next.value().value["pid"].get<pid_t>(), old_pid);
  // Killed at the replacement and reaped in the background.
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    // Reaping happens apart from the reply, so the check is repeated for up to 500 times 10 ms,
    // about 5 seconds. Until it is reaped, a killed process can still be found by its pid.
    gone = ::kill(old_pid, 0) == -1 && errno == ESRCH;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
}

namespace {

// A kernel registry with one known session, "s1", which records what is sent and never answers by
// itself; the tests supply the answers as iopub messages. The function that find returns refers
// back to this object, so the object has to outlive it. Nothing is awaited while the lock is held.
class FakeSessions : public KernelSessions {
 public:
  awaitable<Result<KernelExecute>> find(const std::string& session_id) override {
    if (session_id != "s1") co_return Error::generic("Client not found. Veltrane error code: 1");
    co_return KernelExecute([this](std::string code, std::string msg_id) -> awaitable<Result<void>> {
      std::lock_guard<std::mutex> lock(mu);
      sent.emplace_back(std::move(code), std::move(msg_id));
      // Checked after the message has been recorded, so a failed send also appears in `sent`.
      if (fail) co_return Error::generic("send failed");
      co_return ok();
    });
  }
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> sent;
  // Atomic because the test flips it while sends may be running on another thread, and it is set
  // without the lock.
  std::atomic<bool> fail{false};
};

// The parent id is what ties a kernel message to a request: the manager matches it against the id
// returned by the submission.
KernelIopubMessage result_message(const Uuid& parent, nlohmann::json data) {
  return {KernelIopubMessage::Kind::ExecuteResult, parent.to_string(), std::move(data)};
}

}  // namespace

TEST(PythonManagerKernelRoute, RequestsRunAsKernelCodeAndAreAnsweredFromIopub) {
  TempDir dir;
  auto sessions = std::make_shared<FakeSessions>();
  auto options = options_for(dir.script("echo", kEchoWorker));
  options.kernel_sessions = sessions;
  PythonManager m(options);

  // The session is looked up after the submission: an unknown one is the reply.
  auto unknown = submit(m, {{"type", "x"}}, "nope");
  ASSERT_TRUE(unknown);
  auto not_found = wait(*unknown);
  ASSERT_TRUE(not_found && !*not_found);
  EXPECT_EQ(not_found->error().display(), "Client not found. Veltrane error code: 1");

  // The template mixes both kinds of quote, a backslash and a non-ASCII letter, which have to
  // survive JSON text placed inside Python code.
  const nlohmann::json req = {{"type", "CompileNormalJinjaTemplate"}, {"template", "it's \"q\" \\ é"}};
  auto sub = submit(m, req, "s1", true);
  ASSERT_TRUE(sub);
  // The code is sent after the submission has returned, so the test waits up to 200 times 10 ms
  // for it.
  for (int i = 0; i < 200 && sessions->sent.empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  {
    std::lock_guard<std::mutex> lock(sessions->mu);
    ASSERT_EQ(sessions->sent.size(), 1u);
    // The expected text is built with the same two helpers, so this checks that the right request,
    // id and globals flag are used, not the wording of the code.
    EXPECT_EQ(sessions->sent[0].first, kernel_code(request_line(sub->id, req), true));
    EXPECT_EQ(sessions->sent[0].second, sub->id.to_string());
  }
  // Not the request's messages: not consumed.
  EXPECT_FALSE(block_on(m.maybe_process_jupyter_response(
      {KernelIopubMessage::Kind::Other, sub->id.to_string(), nlohmann::json::object()})));
  EXPECT_FALSE(block_on(m.maybe_process_jupyter_response(result_message(Uuid::new_v4(), {{"text/plain", "'x'"}}))));
  // The printed form of the Python string returned by the library.
  const std::string printed = "'{\"id\":\"" + sub->id.to_string() + R"(","data":{"Ok":"it\'s a \\\\ b"}}')";
  EXPECT_TRUE(block_on(m.maybe_process_jupyter_response(result_message(sub->id, {{"text/plain", printed}}))));
  auto reply = wait(*sub);
  ASSERT_TRUE(reply && *reply);
  // Two layers of escaping are undone. The printed Python string turns \' into ' and four
  // backslashes into two; the JSON inside then turns those two into one.
  EXPECT_EQ(reply->value().value, "it's a \\ b");

  struct Case {
    KernelIopubMessage::Kind kind;
    nlohmann::json data;
    const char* code;
  };
  // Each message belongs to the request and is consumed, but ends it with an error code: "2" for a
  // kernel error, "1" for a result without text/plain, "0" for text that cannot be read as a
  // reply. The lone quote checks that one character is not taken as both the opening and the
  // closing quote.
  const Case cases[] = {
      {KernelIopubMessage::Kind::Error, nlohmann::json::object(), "2"},
      {KernelIopubMessage::Kind::ExecuteResult, nlohmann::json::object(), "1"},
      {KernelIopubMessage::Kind::ExecuteResult, {{"text/plain", "'not json'"}}, "0"},
      {KernelIopubMessage::Kind::ExecuteResult, {{"text/plain", "'"}}, "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    auto s = submit(m, {{"type", "x"}}, "s1");
    ASSERT_TRUE(s);
    // Needs no wait for the send: once the submission has returned, the request is pending and can
    // be answered.
    EXPECT_TRUE(block_on(m.maybe_process_jupyter_response({c.kind, s->id.to_string(), c.data})));
    auto r = wait(*s);
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    ASSERT_TRUE(r->error().is(Error::Kind::CodeLogicError));
    EXPECT_EQ(r->error().get_if<errors::CodeLogicError>()->code, c.code);
  }

  sessions->fail = true;
  auto failed = submit(m, {{"type", "x"}}, "s1");
  ASSERT_TRUE(failed);
  auto r = wait(*failed);
  ASSERT_TRUE(r && !*r);
  // The "send failed" text from the session is replaced by code "3", whereas the lookup error of
  // an unknown session was passed on unchanged.
  EXPECT_EQ(r->error().get_if<errors::CodeLogicError>()->code, "3");
  sessions->fail = false;

  // A kernel-routed request still pending when the worker dies.
  auto waiting = submit(m, {{"type", "x"}}, "s1");
  ASSERT_TRUE(waiting);
  // Without a session this request goes to the worker and ends it. The death also fails the
  // kernel-routed request, which would otherwise wait for an iopub message that is never given
  // here.
  ASSERT_TRUE(submit(m, {{"type", "die"}}));
  auto gone = wait(*waiting);
  ASSERT_TRUE(gone && !*gone);
  EXPECT_EQ(gone->error().display(), "An unexected error occurred: the Python worker stopped (exit status: 3)");
}

TEST(PythonManagerRequests, GlobalsOnlyWithASessionAndIncludeGlobals) {
  TempDir dir;
  auto sessions = std::make_shared<FakeSessions>();
  auto options = options_for(dir.script("echo", kEchoWorker));
  options.kernel_sessions = sessions;
  PythonManager m(options);
  // Without a session the request goes to the worker, whatever include_globals says.
  auto plain =
      block_on(m.duckdb_query_return(std::nullopt, std::string("c"), std::nullopt, std::string("SELECT 1"), {}));
  ASSERT_TRUE(plain);
  auto echoed = wait(*plain);
  ASSERT_TRUE(echoed && *echoed);
  // The echoed line shows what was really sent to the worker. The call below differs only in its
  // session id, so the change to true comes from the session alone.
  EXPECT_NE(echoed->value().value["line"].get<std::string>().find("\"include_globals\":false"), std::string::npos);
  auto routed =
      block_on(m.duckdb_query_return(std::string("s1"), std::string("c"), std::nullopt, std::string("SELECT 1"), {}));
  ASSERT_TRUE(routed);
  for (int i = 0; i < 200 && sessions->sent.empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::lock_guard<std::mutex> lock(sessions->mu);
  ASSERT_EQ(sessions->sent.size(), 1u);
  // The request is a string inside Python code here, so its quotes appear escaped. The flag goes
  // together with the kernel's own globals(), which the separate worker process could not supply.
  EXPECT_NE(sessions->sent[0].first.find("\\\"include_globals\\\":true"), std::string::npos);
  EXPECT_NE(sessions->sent[0].first.find(", globals_=globals())"), std::string::npos);
}
