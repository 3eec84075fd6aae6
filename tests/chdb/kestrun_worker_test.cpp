// kestrun's request loop over pipes, with a scripted engine:
// reply order and framing, the start reply, fallbacks after a failed start,
// Terminate, Cancel (of a query that runs, stopped or ended first) and
// QueryToFile; each reply in one write; the relay of a streamed select's
// chunks, and a thread that cannot start.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include "chdb_lib/lib.hpp"
#include "chdb_lib/query_text.hpp"
#include "chdb_lib/tsv_output.hpp"
#include "chunk_relay.hpp"
#include "support/chdb_reply_lines.hpp"
#include "worker.hpp"

namespace kestrun {
namespace {

using namespace chdb_lib;

// Answers a query with its own text as output; "none" gives no result,
// "empty" empty output, "fail" an engine error.
class EchoEngine : public EngineApi {
 public:
  bool refuse_connect = false;
  int disconnects = 0;
  std::vector<std::string> queries;

  std::optional<ConnectRecord> chdb_connect(int, char**, const char*) override {
    if (refuse_connect) return ConnectRecord{nullptr, "engine refused"};
    return ConnectRecord{this, nullptr};
  }
  QueryRecord* chdb_query(void*, const char* q, const char*, bool) override {
    queries.push_back(q);
    auto* r = new QueryRecord{};
    text_ = q;
    if (text_ == "none") {
      delete r;
      return nullptr;
    }
    if (text_ == "fail") {
      r->error = "Code: 62. Syntax error";
    } else {
      r->data = text_ == "empty" ? "" : text_.c_str();
      r->length = text_ == "empty" ? 0 : text_.size();
    }
    return r;
  }
  // "chunks:N" streams N chunks "c0", "c1", ...; anything else runs whole.
  QueryRecord* stream_query(void*, const char* q, const char*) override {
    const std::string text = q;
    if (!text.starts_with("chunks:")) return nullptr;
    queries.push_back(text);
    chunks_left_ = std::stoi(text.substr(7));
    chunk_no_ = 0;
    return new QueryRecord{};
  }
  // Each chunk in a buffer of its own, as the engine's are: the relay may
  // still hold one while the next is fetched.
  QueryRecord* stream_fetch(void*, QueryRecord*) override {
    auto* r = new QueryRecord{};
    const std::string& chunk = chunks_.emplace_back(chunks_left_-- > 0 ? "c" + std::to_string(chunk_no_++) : "");
    r->data = chunk.c_str();
    r->length = chunk.size();
    return r;
  }
  void chdb_free_result(void*, QueryRecord* r) override { delete r; }
  std::optional<std::string> chdb_set_named_collections(void*, const char*) override { return std::nullopt; }
  void chdb_disconnect(void*) override { ++disconnects; }

 private:
  std::string text_;
  std::deque<std::string> chunks_;
  int chunks_left_ = 0;
  int chunk_no_ = 0;
};

std::string id_n(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", n);
  return buf;
}

std::string line(int n, const ChdbWorkerRequestData& data) { return to_json(ChdbWorkerRequest{id_n(n), data}) + "\n"; }

struct Outcome {
  std::string output;
  int status = -1;
  std::vector<ChdbWorkerResponse> replies;
};

std::string read_to_end(int fd) {
  std::string output;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) output.append(buf, static_cast<size_t>(n));
  return output;
}

// The replies among the worker's output lines.
std::vector<ChdbWorkerResponse> replies_in(const std::string& output) {
  std::vector<ChdbWorkerResponse> replies;
  std::istringstream lines(output);
  for (std::string l; std::getline(lines, l);) {
    if (auto r = veltrane::testing::chdb_reply_of_line(l)) replies.push_back(*r);
  }
  return replies;
}

// Feeds `input` and closes it, then collects everything written.
Outcome run(std::shared_ptr<EchoEngine> engine, const std::string& input, std::optional<std::string> path = "/db") {
  int in[2], out[2];
  EXPECT_EQ(pipe(in), 0);
  EXPECT_EQ(pipe(out), 0);
  Outcome r;
  std::thread worker([&] {
    r.status = run_worker(WorkerConfig{"<doc/>", path},
                          [engine]() -> Expected<std::shared_ptr<EngineApi>> { return std::shared_ptr<EngineApi>(engine); },
                          in[0], out[1]);
    close(out[1]);
  });
  std::thread feeder([&] {
    size_t done = 0;
    while (done < input.size()) {
      const ssize_t n = write(in[1], input.data() + done, input.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    close(in[1]);
  });
  r.output = read_to_end(out[0]);
  feeder.join();
  worker.join();
  close(in[0]);
  close(out[0]);
  r.replies = replies_in(r.output);
  return r;
}

template <class T> bool is_ok(const ChdbWorkerResponse& r) {
  const auto* d = std::get_if<ChdbWorkerResponseData>(&r.data);
  return d && std::holds_alternative<T>(*d);
}

std::string err_text(const ChdbWorkerResponse& r) {
  const auto* e = std::get_if<Error>(&r.data);
  return e ? e->display() : "";
}

TEST(KestrunWorker, AnswersInOrderAfterTheStartReply) {
  auto engine = std::make_shared<EchoEngine>();
  const std::string input = line(1, request::QueryReturn{"SELECT 1", "TSV", true}) + "not json\n\n" +
                            line(2, request::QueryReturn{"none", "TSV", true}) +
                            line(3, request::QueryReturn{"empty", "TSV", true}) +
                            line(4, request::QueryReturn{"fail", "TSV", true}) +
                            line(5, request::Cancel{id_n(77)}) +
                            line(6, request::SetNamedCollections{"<x/>"}) +
                            line(7, request::QueryReturn{"after", "TSV", true});
  Outcome r = run(engine, input);
  EXPECT_EQ(r.status, 0);
  ASSERT_EQ(r.replies.size(), 8u) << r.output;
  // Every reply is one line preceded by an empty one.
  EXPECT_EQ(r.output.substr(0, 1), "\n");
  EXPECT_EQ(r.output.find("\n\n\n"), std::string::npos);

  ASSERT_TRUE(is_ok<response::WorkerStarted>(r.replies[0]));
  EXPECT_FALSE(std::get<response::WorkerStarted>(std::get<ChdbWorkerResponseData>(r.replies[0].data)).error);
  const auto output_of = [&](size_t i) {
    return std::get<response::QueryReturn>(std::get<ChdbWorkerResponseData>(r.replies[i].data)).output;
  };
  EXPECT_EQ(r.replies[1].id, id_n(1));
  EXPECT_EQ(output_of(1), (Bytes{'S', 'E', 'L', 'E', 'C', 'T', ' ', '1'}));
  EXPECT_EQ(output_of(2), std::nullopt);
  EXPECT_EQ(output_of(3), Bytes{});
  EXPECT_EQ(err_text(r.replies[4]), "Code: 62. Syntax error");
  EXPECT_EQ(r.replies[5].id, id_n(5));  // the Cancel's own id, not the one it names
  EXPECT_TRUE(is_ok<response::CancelResponse>(r.replies[5]));
  EXPECT_TRUE(is_ok<response::SetNamedCollectionsSuccess>(r.replies[6]));
  EXPECT_EQ(r.replies[7].id, id_n(7));
  // The closing Terminate at the end of input disconnects the engine.
  EXPECT_EQ(engine->disconnects, 1);
}

// A refused line gets its error reply whenever its top-level id reads,
// whatever else in it the strict reader refused; one without gets none.
TEST(KestrunWorker, UnreadableRequestWithAReadableIdGetsAnError) {
  auto engine = std::make_shared<EchoEngine>();
  const auto with_id = [](int n, const std::string& rest) { return "{\"id\":\"" + id_n(n) + "\"" + rest + "}"; };
  const std::string answered[] = {
      with_id(1, ",\"data\":{\"type\":\"QueryReturn\",\"query\":\"x\",\"multiquery\":true}"),
      with_id(2, ",\"data\":{\"type\":[]}"),
      with_id(3, ""),
      with_id(4, ",\"data\":{\"QueryReturn\":{\"query\":\"a" + std::string(1, '\0') + "b\"}}"),
      with_id(5, ",\"data\":{\"QueryReturn\":{\"query\":\"tab\there\x01\"}}"),
      with_id(6, ",\"data\":{\"QueryReturn\":{\"query\":\"\xff\xfe\"}}"),
      with_id(7, ",\"data\":{\"QueryReturn\":{\"query\":\"\\ud800\"}}"),
      with_id(8, ",\"n\":1e999999999"),
      "{\"data\":{\"id\":\"" + id_n(99) + "\"},\"x\":[\"}\"],\"id\":\"" + id_n(9) + "\"",
  };
  const std::string unanswered[] = {
      "{\"id\":\"not-a-uuid\",\"data\":{}}", std::string(30000, '['), "{\"data\":{\"id\":\"" + id_n(98) + "\"}}",
      "[\"id\",\"" + id_n(97) + "\"]", "{\"id\":\"" + id_n(96).substr(0, 30),
  };
  std::string input;
  for (const auto& l : answered) input += l + "\n";
  for (const auto& l : unanswered) input += l + "\n";
  input += line(10, request::QueryReturn{"after", "TSV", true});
  Outcome r = run(engine, input);
  ASSERT_EQ(r.replies.size(), std::size(answered) + 2) << r.output;
  for (size_t i = 1; i <= std::size(answered); ++i) {
    EXPECT_EQ(r.replies[i].id, id_n(static_cast<int>(i))) << answered[i - 1];
    EXPECT_NE(err_text(r.replies[i]).find("Invalid request: "), std::string::npos) << err_text(r.replies[i]);
  }
  EXPECT_EQ(r.replies.back().id, id_n(10));
  EXPECT_TRUE(is_ok<response::QueryReturn>(r.replies.back()));
  EXPECT_EQ(engine->queries, std::vector<std::string>{"after"});
}

TEST(KestrunWorker, TerminateIsAnsweredAndEndsReading) {
  auto engine = std::make_shared<EchoEngine>();
  Outcome r = run(engine, line(1, request::Terminate{}) + line(2, request::QueryReturn{"late", "TSV", true}));
  EXPECT_EQ(r.status, 0);
  ASSERT_EQ(r.replies.size(), 2u);
  EXPECT_TRUE(is_ok<response::TerminateSuccess>(r.replies[1]));
  EXPECT_EQ(engine->queries, std::vector<std::string>{});
  EXPECT_EQ(engine->disconnects, 1);
}

TEST(KestrunWorker, EmptyInputGivesOnlyTheStartReply) {
  auto engine = std::make_shared<EchoEngine>();
  Outcome r = run(engine, "", std::nullopt);
  EXPECT_EQ(r.status, 0);
  ASSERT_EQ(r.replies.size(), 1u);
  EXPECT_TRUE(is_ok<response::WorkerStarted>(r.replies[0]));
  EXPECT_EQ(engine->disconnects, 1);
}

TEST(KestrunWorker, FailedStartAnswersEveryRequestWithTheFallback) {
  auto engine = std::make_shared<EchoEngine>();
  engine->refuse_connect = true;
  Outcome r = run(engine, line(1, request::QueryReturn{"SELECT 1", "TSV", true}) + line(2, request::Terminate{}) +
                          line(3, request::Cancel{id_n(1)}));
  EXPECT_EQ(r.status, 0);
  ASSERT_EQ(r.replies.size(), 4u);
  const auto& started = std::get<response::WorkerStarted>(std::get<ChdbWorkerResponseData>(r.replies[0].data));
  ASSERT_TRUE(started.error);
  EXPECT_EQ(started.error->display(), "engine refused");
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(r.replies[i].id, id_n(i));
    EXPECT_EQ(err_text(r.replies[i]), "Unexpected error while running query.");
  }
}

TEST(KestrunWorker, QueryToFileWritesOnlyWhenThereAreBytes) {
  const auto dir = std::filesystem::temp_directory_path() / ("kestrun_worker_test_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string written = (dir / "out.bin").string();
  const std::string none = (dir / "none.bin").string();
  const std::string empty = (dir / "empty.bin").string();
  // A longer earlier file must not leave its tail behind.
  { std::FILE* f = std::fopen(written.c_str(), "w"); std::fputs("0123456789abcdef", f); std::fclose(f); }

  auto engine = std::make_shared<EchoEngine>();
  Outcome r = run(engine, line(1, request::QueryToFile{written, "bytes", "Parquet", true}) +
                          line(2, request::QueryToFile{none, "none", "Parquet", true}) +
                          line(3, request::QueryToFile{empty, "empty", "Parquet", true}) +
                          line(4, request::QueryToFile{(dir / "no" / "dir.bin").string(), "x", "Parquet", true}) +
                          line(5, request::QueryToFile{written, "fail", "Parquet", true}));
  ASSERT_EQ(r.replies.size(), 6u);
  const auto written_of = [&](size_t i) {
    return std::get<response::QueryToFile>(std::get<ChdbWorkerResponseData>(r.replies[i].data)).written;
  };
  EXPECT_EQ(written_of(1), std::optional<int8_t>(1));
  EXPECT_EQ(written_of(2), std::nullopt);
  EXPECT_EQ(written_of(3), std::nullopt);
  EXPECT_EQ(err_text(r.replies[4]), "Unable to open file");
  EXPECT_EQ(err_text(r.replies[5]), "Code: 62. Syntax error");
  std::string content;
  { std::FILE* f = std::fopen(written.c_str(), "r"); char b[64]; size_t n = std::fread(b, 1, sizeof b, f); content.assign(b, n); std::fclose(f); }
  EXPECT_EQ(content, "bytes");
  EXPECT_FALSE(std::filesystem::exists(none));
  EXPECT_FALSE(std::filesystem::exists(empty));
  std::filesystem::remove_all(dir);
}

// Streams "tsv" as one chunk of the tab-separated chunk format: its two
// header lines and a row.
class TsvEngine : public EchoEngine {
 public:
  QueryRecord* stream_query(void* h, const char* q, const char* f) override {
    if (std::string_view(q) != "tsv") return EchoEngine::stream_query(h, q, f);
    left_ = 1;
    return new QueryRecord{};
  }
  QueryRecord* stream_fetch(void* h, QueryRecord* s) override {
    if (left_ < 0) return EchoEngine::stream_fetch(h, s);
    auto* r = new QueryRecord{};
    r->data = left_-- > 0 ? "n\nString\nvalue\n" : "";
    r->length = std::strlen(r->data);
    return r;
  }

 private:
  int left_ = -1;
};

// Each reply, a streamed select's among them, goes out in one write, so
// that the client's reader wakes once for it: over a socket that keeps
// every write a record of its own, each reply is one record, its line
// feeds included.
TEST(KestrunWorker, EachSmallReplyIsOneWrite) {
  int in[2], out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, out), 0);
  const std::string input =
      line(1, request::QueryReturn{"tsv", "JSONCompactStrings", true, true, std::string(kTsvChunkFormat)}) +
      line(2, request::QueryReturn{"chunks:1", "JSONCompactStrings", true, true}) +
      line(3, request::QueryReturn{"SELECT 1", "TSV", true}) + line(4, request::Cancel{id_n(9)});
  ASSERT_EQ(write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  close(in[1]);
  auto engine = std::make_shared<TsvEngine>();
  std::thread worker([&] {
    run_worker(WorkerConfig{"<doc/>", "/db"},
               [engine]() -> Expected<std::shared_ptr<EngineApi>> { return std::shared_ptr<EngineApi>(engine); },
               in[0], out[1]);
    close(out[1]);
  });
  std::vector<std::string> records;
  char buf[65536];
  ssize_t n;
  while ((n = recv(out[0], buf, sizeof buf, 0)) > 0) records.emplace_back(buf, static_cast<size_t>(n));
  worker.join();
  close(in[0]);
  close(out[0]);
  ASSERT_EQ(records.size(), 5u);
  for (size_t i = 0; i < records.size(); ++i) {
    const std::string& r = records[i];
    ASSERT_GE(r.size(), 2u);
    EXPECT_EQ(r.front(), '\n') << r;
    EXPECT_EQ(r.back(), '\n') << r;
    if (i == 0) continue;
    // A reply that carries output is read as it arrives; the others whole.
    std::optional<std::string> id = output_reply_id(r.substr(1));
    if (auto whole = parse_response(r.substr(1, r.size() - 2))) id = whole->id;
    EXPECT_EQ(id, id_n(static_cast<int>(i))) << r;
  }
  EXPECT_TRUE(output_reply_in_chunks(records[1].substr(1))) << records[1];
}

TEST(KestrunWorker, StopsReadingWhenNobodyReadsItsOutput) {
  int in[2], out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  std::signal(SIGPIPE, SIG_IGN);  // as kestrun's main does
  close(out[0]);                  // the reader of our replies is gone
  const std::string request = line(1, request::QueryReturn{"SELECT 1", "TSV", true});
  ASSERT_EQ(write(in[1], request.data(), request.size()), static_cast<ssize_t>(request.size()));
  auto engine = std::make_shared<EchoEngine>();
  // Input stays open: the worker must end on its own, not wait for more.
  const int status = run_worker(
      WorkerConfig{"<doc/>", "/db"},
      [engine]() -> Expected<std::shared_ptr<EngineApi>> { return std::shared_ptr<EngineApi>(engine); }, in[0], out[1]);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(engine->disconnects, 1);
  close(in[0]);
  close(in[1]);
  close(out[1]);
}

// An engine whose queries that end in "block" run until a stop is asked for: they then
// fails as stopped, or, when `honours` is false, ends with its output all
// the same (the stop came too late).
class BlockingEngine : public EchoEngine {
 public:
  explicit BlockingEngine(bool honours) : honours_(honours) {}
  QueryRecord* chdb_query(void* h, const char* q, const char* f, bool m) override {
    if (!std::string_view(q).ends_with("block")) return EchoEngine::chdb_query(h, q, f, m);
    std::unique_lock lock(m_);
    started_ = true;
    changed_.notify_all();
    // Bounded, so that a stop that never comes fails a test instead of
    // hanging it.
    const bool stopped = changed_.wait_for(lock, std::chrono::seconds(20), [&] { return stops_ > 0; });
    auto* r = new QueryRecord{};
    if (honours_ && stopped) {
      r->error = "Code: 394. Query was cancelled.";
    } else {
      r->data = "done";
      r->length = 4;
    }
    return r;
  }
  void kill_running_query(void*) override {
    std::lock_guard lock(m_);
    ++stops_;
    changed_.notify_all();
  }
  void wait_started() {
    std::unique_lock lock(m_);
    changed_.wait(lock, [&] { return started_; });
  }

 private:
  const bool honours_;
  std::mutex m_;
  std::condition_variable changed_;
  bool started_ = false;
  int stops_ = 0;
};

// A Cancel that comes while its query runs stops it in the engine, and the
// query's reply says what became of it: cancelled once the engine stopped
// a read, stopped but perhaps with rows written for any other statement,
// its output when it ended all the same. Either way the Cancel gets its
// own reply and the next request is answered.
TEST(KestrunWorker, ACancelStopsItsRunningQueryAndItsReplySaysWhetherItDid) {
  const struct {
    const char* what;
    bool honours;
    std::string query;
    std::string stopped;  // the reply once stopped
  } cases[] = {
      {"a read the engine stops", true, "SELECT block", "The query was cancelled."},
      {"a script of reads", true, "SET a = 1; (SELECT 1); WITH 1 AS x SELECT block", "The query was cancelled."},
      {"an insert the engine stops", true, "INSERT INTO t SELECT block", kStoppedAfterWriting},
      {"a read, then an insert", true, "SELECT 1; insert into t select block", kStoppedAfterWriting},
      {"it ends first", false, "INSERT INTO t SELECT block", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const bool honours = c.honours;
    auto engine = std::make_shared<BlockingEngine>(honours);
    int in[2], out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    std::thread worker([&] {
      run_worker(WorkerConfig{"<doc/>", "/db"},
                 [engine]() -> Expected<std::shared_ptr<EngineApi>> { return std::shared_ptr<EngineApi>(engine); },
                 in[0], out[1]);
      close(out[1]);
    });
    const auto send = [&](const std::string& text) {
      ASSERT_EQ(write(in[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    };
    send(line(1, request::QueryReturn{c.query, "TSV", true}));
    engine->wait_started();
    send(line(2, request::Cancel{id_n(1)}) + line(3, request::QueryReturn{"after", "TSV", true}));
    close(in[1]);
    const std::string output = read_to_end(out[0]);
    worker.join();
    close(in[0]);
    close(out[0]);
    const auto replies = replies_in(output);
    ASSERT_EQ(replies.size(), 4u) << output;
    EXPECT_EQ(replies[1].id, id_n(1));
    if (honours) {
      EXPECT_EQ(err_text(replies[1]), c.stopped);
    } else {
      ASSERT_TRUE(is_ok<response::QueryReturn>(replies[1])) << err_text(replies[1]);
      EXPECT_EQ(std::get<response::QueryReturn>(std::get<ChdbWorkerResponseData>(replies[1].data)).output,
                (Bytes{'d', 'o', 'n', 'e'}));
    }
    EXPECT_EQ(replies[2].id, id_n(2));
    EXPECT_TRUE(is_ok<response::CancelResponse>(replies[2]));
    EXPECT_EQ(replies[3].id, id_n(3));
    EXPECT_TRUE(is_ok<response::QueryReturn>(replies[3]));
  }

  // A Cancel read together with its query keeps the query from running.
  auto engine = std::make_shared<EchoEngine>();
  Outcome r = run(engine, line(1, request::QueryReturn{"never", "TSV", true}) + line(2, request::Cancel{id_n(1)}));
  ASSERT_EQ(r.replies.size(), 3u) << r.output;
  EXPECT_EQ(err_text(r.replies[1]), "The query was cancelled.");
  EXPECT_TRUE(is_ok<response::CancelResponse>(r.replies[2]));
  EXPECT_EQ(engine->queries, std::vector<std::string>{});
}

// Which scripts only read, as the answer to a stopped statement tells: one
// statement that may write, or one the scan cannot tell, makes the script
// one that may write; quotes and comments never end a statement.
TEST(KestrunWorker, OnlyReadsTellsScriptsThatMayWrite) {
  const std::pair<std::string_view, bool> cases[] = {
      {"SELECT 1", true},
      {"  select 1;  ", true},
      {"-- a comment\n/* and one */ ((SELECT 1)) UNION ALL SELECT 2", true},
      {"WITH 1 AS x SELECT x; SHOW TABLES; DESCRIBE t; DESC t; EXPLAIN SELECT 1; EXISTS t; USE db; SET a = 1", true},
      {"SELECT ';INSERT' AS s, \"a;b\", `c;d`, 'it''s; \\' x; -- ; DROP TABLE t\nSELECT 2", true},
      {"# a comment; INSERT\nSELECT 1", true},
      {"", true},
      {"INSERT INTO t SELECT 1", false},
      {"SELECT 1; INSERT INTO t VALUES (1)", false},
      {"CREATE TABLE t ENGINE = Memory AS SELECT 1", false},
      {"ALTER TABLE t DELETE WHERE 1", false},
      {"OPTIMIZE TABLE t", false},
      {"SELECT 'a'; ;; /* x */ drop table t", false},
      {"SELECTx 1", false},
      {"'SELECT' 1", false},
      {"SELECT 'x; INSERT", true},
  };
  for (const auto& [script, reads] : cases) EXPECT_EQ(only_reads(script), reads) << script;
}

// A worker in a child process of an unprivileged user whose process limit
// is `limit` (root is not held to it: the child becomes nobody first), on
// the engine `make_engine` gives there. `input` writes its requests, then
// the worker's input is closed; gives what it wrote.
Outcome run_limited(const rlimit& limit, const std::function<std::shared_ptr<EngineApi>()>& make_engine,
                    const std::function<void(int)>& input) {
  int in[2], out[2];
  Outcome r;
  if (pipe(in) != 0 || pipe(out) != 0) return r;
  const pid_t pid = fork();
  if (pid < 0) return r;
  if (pid == 0) {
    close(in[1]);
    close(out[0]);
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
                           setresuid(65534, 65534, 65534) != 0)) {
      _exit(3);
    }
    if (setrlimit(RLIMIT_NPROC, &limit) != 0) _exit(4);
    auto engine = make_engine();
    const int status = run_worker(
        WorkerConfig{"<doc/>", "/db"}, [engine]() -> Expected<std::shared_ptr<EngineApi>> { return engine; }, in[0],
        out[1]);
    _exit(status);
  }
  close(in[0]);
  close(out[1]);
  input(in[1]);
  close(in[1]);
  r.output = read_to_end(out[0]);
  close(out[0]);
  int status = 0;
  if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.status = WEXITSTATUS(status);
  r.replies = replies_in(r.output);
  return r;
}

void write_text(int fd, const std::string& text) {
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

// Where no thread can be started (the user's process limit reached), a
// streamed select whose chunks need the relay's thread is answered with
// why, and the requests after it are answered as ever. The worker runs as
// a user whose limit is one process.
TEST(KestrunWorker, AThreadThatCannotStartFailsOnlyItsRequest) {
  const Outcome r = run_limited({1, 1}, [] { return std::make_shared<EchoEngine>(); }, [](int in) {
    write_text(in, line(1, request::QueryReturn{"chunks:3", "TSV", true, true}) +
                       line(2, request::QueryReturn{"chunks:1", "TSV", true, true}) +
                       line(3, request::QueryReturn{"after", "TSV", true}));
  });
  ASSERT_EQ(r.status, 0);
  const std::string& output = r.output;
  const auto& replies = r.replies;
  ASSERT_EQ(replies.size(), 4u) << output;
  EXPECT_EQ(replies[1].id, id_n(1));
  EXPECT_NE(err_text(replies[1]).find("Could not relay the output: "), std::string::npos) << err_text(replies[1]);
  // One chunk needs no thread; nor does a query run whole.
  EXPECT_EQ(replies[2].id, id_n(2));
  EXPECT_TRUE(is_ok<response::QueryReturn>(replies[2])) << output;
  EXPECT_EQ(replies[3].id, id_n(3));
  EXPECT_TRUE(is_ok<response::QueryReturn>(replies[3]));
}

// A watch that could not start is tried again with the next request: once
// threads can be made again, a Cancel stops its query. The worker runs as a
// user whose limit is one process until its engine raises it.
TEST(KestrunWorker, AWatchThatCouldNotStartIsTriedAgain) {
  class RaisingEngine : public BlockingEngine {
   public:
    RaisingEngine() : BlockingEngine(true) {}
    QueryRecord* chdb_query(void* h, const char* q, const char* f, bool m) override {
      if (std::string_view(q) == "raise") {
        const rlimit more{64, 64};
        (void)setrlimit(RLIMIT_NPROC, &more);
      }
      return BlockingEngine::chdb_query(h, q, f, m);
    }
  };
  const Outcome r = run_limited({1, 64}, [] { return std::make_shared<RaisingEngine>(); }, [](int in) {
    write_text(in, line(1, request::QueryReturn{"raise", "TSV", true}) +
                       line(2, request::QueryReturn{"SELECT block", "TSV", true}));
    // Under way past the watch's arming before its Cancel comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    write_text(in, line(3, request::Cancel{id_n(2)}));
  });
  ASSERT_EQ(r.status, 0);
  const auto& replies = r.replies;
  ASSERT_EQ(replies.size(), 4u) << r.output;
  EXPECT_EQ(replies[2].id, id_n(2));
  EXPECT_EQ(err_text(replies[2]), "The query was cancelled.");
  EXPECT_TRUE(is_ok<response::CancelResponse>(replies[3]));
}

// A streamed select's chunks are written in order, each once, whether the
// relay's thread takes them or the first goes out on the caller's; after a
// failed write nothing more is written and the pushes that follow it fail,
// but one already waiting. Each chunk is written from the engine's own
// buffer, which goes back to the engine once written (or refused), never
// before: the engine's record is freed exactly once.
TEST(KestrunWorker, ChunkRelayWritesInOrderUntilAWriteFails) {
  // Hands out chunks in buffers of their own and notes which are freed.
  class ChunkEngine : public EchoEngine {
   public:
    QueryRecord* chunk(std::string text) {
      std::lock_guard lock(m_);
      texts_.push_back(std::move(text));
      auto* r = new QueryRecord{};
      r->data = texts_.back().c_str();
      r->length = texts_.back().size();
      return r;
    }
    void chdb_free_result(void*, QueryRecord* r) override {
      std::lock_guard lock(m_);
      freed_.emplace_back(r->data, r->length);
      delete r;
    }
    std::vector<std::string> freed() {
      std::lock_guard lock(m_);
      return freed_;
    }

   private:
    std::mutex m_;
    std::deque<std::string> texts_;
    std::vector<std::string> freed_;
  };
  struct Case {
    int chunks;
    int fails_at;  // -1: every write succeeds
  };
  for (const Case c : {Case{1, -1}, Case{2, -1}, Case{200, -1}, Case{1, 0}, Case{200, 0}, Case{200, 1}, Case{200, 57}}) {
    SCOPED_TRACE(testing::Message() << c.chunks << " chunks, failing at " << c.fails_at);
    ChunkEngine engine;
    const auto text_of = [](int i) { return "chunk " + std::to_string(i) + std::string(static_cast<size_t>(i % 7) * 1000, 'x'); };
    std::vector<std::string> written;
    std::vector<bool> passed;
    {
      ChunkRelay relay([&](std::string_view chunk) {
        // Still the engine's: not freed before it is written.
        const auto freed = engine.freed();
        EXPECT_EQ(std::count(freed.begin(), freed.end(), std::string(chunk)), 0) << chunk.substr(0, 12);
        if (static_cast<int>(written.size()) == c.fails_at) return false;
        written.emplace_back(chunk);
        return true;
      });
      for (int i = 0; i < c.chunks; ++i) passed.push_back(relay.push(OutputChunk(engine, &engine, engine.chunk(text_of(i)))));
      EXPECT_EQ(relay.finish(), c.fails_at < 0);
    }
    const int expected_writes = c.fails_at < 0 ? c.chunks : c.fails_at;
    ASSERT_EQ(written.size(), static_cast<size_t>(expected_writes));
    for (int i = 0; i < expected_writes; ++i) EXPECT_EQ(written[i], text_of(i));
    // The chunk after the failed one may have been waiting already.
    for (int i = c.fails_at + 2; c.fails_at >= 0 && i < c.chunks; ++i) EXPECT_FALSE(passed[i]) << i;
    // Every chunk went back to the engine once.
    auto freed = engine.freed();
    std::sort(freed.begin(), freed.end());
    std::vector<std::string> all;
    for (int i = 0; i < c.chunks; ++i) all.push_back(text_of(i));
    std::sort(all.begin(), all.end());
    EXPECT_EQ(freed, all);
  }
}

}  // namespace
}  // namespace kestrun
