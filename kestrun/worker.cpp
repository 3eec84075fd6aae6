#include "worker.hpp"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <optional>

#include "cancel_watch.hpp"
#include "chdb_lib/lib.hpp"
#include "chdb_lib/query_text.hpp"
#include "chdb_lib/raw.hpp"
#include "chdb_lib/tsv_output.hpp"
#include "chunk_relay.hpp"
#include "requests.hpp"

namespace kestrun {

namespace {

using chdb_lib::ChdbWorkerResponse;
// A request taken from the input; it is answered before the next is read.
using WorkerRequest = chdb_lib::ChdbWorkerRequest;
using chdb_lib::ChdbWorkerResponseData;
namespace request = chdb_lib::request;
namespace response = chdb_lib::response;

const char kFallback[] = "Unexpected error while running query.";
const char kCancelled[] = "The query was cancelled.";

// Standard output, one reply at a time. A reply's line goes out as it is
// formed, its pieces gathered until one too large to join them comes: that
// one goes out with them in one call, from where it lies. A small reply,
// its line feeds included, is therefore one write, which wakes the client's
// reader once; a query's large output is never held whole nor copied.
class ReplyWriter {
 public:
  explicit ReplyWriter(int fd) : fd_(fd) {}
  void write_response(const ChdbWorkerResponse& reply) {
    begin_line();
    // The pieces' writer spells a query's output bytes directly, faster
    // than the general JSON writer.
    chdb_lib::to_json_pieces(reply, [this](std::string_view piece) { return put(piece); });
    end_line();
  }
  // A reply line begins: its opening line feed waits for the first piece.
  void begin_line() {
    gathered_.assign(1, '\n');
    has_piece_ = false;
  }
  // The line's next piece; false once the output is closed.
  bool put(std::string_view piece) {
    has_piece_ = true;
    if (gathered_.size() + piece.size() <= kGatherBytes) {
      gathered_.append(piece);
      return true;
    }
    const bool written = write_all(gathered_, piece);
    gathered_.clear();
    return written;
  }
  // Whether the line has had a piece since it began.
  bool has_piece() const { return has_piece_; }
  // The line's closing line feed, with what is still gathered.
  void end_line() {
    gathered_.push_back('\n');
    write_all(gathered_, {});
    gathered_.clear();
  }
  // Nobody reads our output any more: then we stop taking requests.
  bool closed() const { return closed_; }

 private:
  // `a` then `b`, in as few calls as the pipe takes them.
  bool write_all(std::string_view a, std::string_view b) {
    while (!closed_ && (!a.empty() || !b.empty())) {
      iovec parts[2] = {{const_cast<char*>(a.data()), a.size()}, {const_cast<char*>(b.data()), b.size()}};
      const ssize_t n = a.empty() ? ::write(fd_, b.data(), b.size()) : ::writev(fd_, parts, b.empty() ? 1 : 2);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        closed_ = true;
        return false;
      }
      size_t done = static_cast<size_t>(n);
      const size_t from_a = std::min(done, a.size());
      a.remove_prefix(from_a);
      b.remove_prefix(done - from_a);
    }
    return !closed_;
  }
  static constexpr size_t kGatherBytes = 64 * 1024;

  int fd_;
  bool closed_ = false;
  bool has_piece_ = false;
  std::string gathered_;  // the line's pieces not written yet; its memory kept for the next
};

ChdbWorkerResponse ok(const std::string& id, ChdbWorkerResponseData data) { return {id, std::move(data)}; }

ChdbWorkerResponse err(const std::string& id, const chdb_lib::Error& e) { return {id, e}; }

ChdbWorkerResponse fallback(const std::string& id) { return {id, chdb_lib::Error::generic(kFallback)}; }

ChdbWorkerResponse write_file(const std::string& id, const std::string& outfile, const chdb_lib::Bytes& bytes) {
  // Truncated so that a shorter result never leaves an earlier one's tail.
  const int fd = ::open(outfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return {id, chdb_lib::Error::generic("Unable to open file")};
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return {id, chdb_lib::Error::generic("Error caching results")};
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return {id, chdb_lib::Error::generic("Error caching results")};
  return ok(id, response::QueryToFile{1});
}

// A select whose output goes out chunk by chunk as the engine gives it, so
// that only one chunk is held. The reply line opens with the first chunk;
// a failure after that ends the same line with the error (see
// OutputReplyWriter::fail), so the request still gets exactly one reply. A
// Cancel for it that arrives meanwhile stops the engine (see CancelWatch);
// the reply is then the cancel's error, unless the select had ended by
// then. False when the engine does not stream the query: nothing has been
// written, the reply is still to be made.
//
// Asked for with the tab-separated chunk format, the select streams in it
// when its first chunk's header says that every column reads from it (the
// QueryChunks reply, each later chunk's header left out); otherwise that
// stream is stopped before anything is written and the select runs again
// in `format`.
bool stream_output(chdb_lib::RawChdbClient& client, const std::string& id, const request::QueryReturn& q,
                   bool chunks_allowed, ReplyWriter& out, const CancelWatch& watch) {
  out.begin_line();
  const auto emit = [&out](std::string_view piece) { return out.put(piece); };
  bool cancelled = false;
  std::optional<chdb_lib::Error> failure;  // ours, about the engine's output
  // One run of the stream; `refused` when its columns do not read from the
  // chunk format (nothing is written then). A run that streamed is answered
  // here, ended well or not.
  const auto stream = [&](const std::string& format, bool chunks, bool& refused) {
    refused = false;
    chdb_lib::OutputReplyWriter reply(id, emit, chunks);
    // The engine makes the next chunk while the last is spelled and written.
    ChunkRelay relay([&reply](std::string_view chunk) { return reply.bytes(chunk); });
    std::string header;
    auto streamed = client.query_chunks(q.query, format, [&](chdb_lib::OutputChunk& output) {
      if (chunks) {
        const std::string_view chunk = output.bytes();
        const auto size = chdb_lib::tsv_header_size(chunk);
        if (header.empty()) {
          refused = !size || !chdb_lib::tsv_header_readable(chunk.substr(0, *size));
          if (refused) return false;
          header.assign(chunk.substr(0, *size));
        } else if (size && chunk.substr(0, *size) == header) {
          output.remove_prefix(*size);
        } else {
          failure = chdb_lib::Error::generic("Unexpected output from chdb: its chunks differ in their columns");
          return false;
        }
      }
      if (!relay.push(std::move(output))) {
        if (auto why = relay.start_failure()) failure = chdb_lib::Error::generic("Could not relay the output: " + *why);
        return false;
      }
      cancelled = watch.cancelled();
      return !cancelled;
    });
    // Nothing more is written until the chunks passed on are out.
    relay.finish();
    if (refused || (streamed && !*streamed)) return streamed;
    if (streamed && !cancelled && !failure) {
      if (reply.close()) out.end_line();
      return streamed;
    }
    // Stopped by us between chunks, or by the engine within one.
    const bool stopped = streamed || watch.cancelled();
    const chdb_lib::Error why = failure ? *failure : stopped ? chdb_lib::Error::generic(kCancelled) : streamed.error();
    if (reply.fail(why)) out.end_line();
    return streamed;
  };
  bool refused = false;
  const bool chunks = chunks_allowed && q.chunk_format && *q.chunk_format == chdb_lib::kTsvChunkFormat;
  auto streamed = stream(chunks ? *q.chunk_format : q.format, chunks, refused);
  if (refused) streamed = stream(q.format, false, refused);
  return !(streamed && !*streamed);
}

// What kestrun knows of the engine session its requests run in.
struct Session {
  bool tsv_settings_named = false;  // see chdb_lib::names_tsv_setting
};

chdb_lib::Error cancelled_error() { return chdb_lib::Error::generic(kCancelled); }

// A query's output, the query run under the watch for its Cancel: one whose
// Cancel came before it began never runs, one that failed once its Cancel
// had come was stopped by it (and says so when it may have written), and
// one that ended gives its output, Cancel or not.
chdb_lib::Expected<std::optional<chdb_lib::Bytes>> watched_query(chdb_lib::RawChdbClient& client, CancelWatch& watch,
                                                                 const std::string& id, const std::string& query,
                                                                 const std::string& format, bool multiquery) {
  if (watch.begin(id)) return cancelled_error();
  auto output = client.query(query, format, multiquery);
  if (watch.end() && !output) {
    return chdb_lib::only_reads(query) ? cancelled_error() : chdb_lib::Error::generic(chdb_lib::kStoppedAfterWriting);
  }
  return output;
}

// The reply to one request on a connected engine; none when it has been
// written already.
std::optional<ChdbWorkerResponse> handle(chdb_lib::RawChdbClient& client, WorkerRequest& work, ReplyWriter& out,
                                         CancelWatch& watch, Session& session) {
  const std::string& id = work.id;
  return std::visit(
      [&](auto& d) -> std::optional<ChdbWorkerResponse> {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, request::QueryReturn>) {
          session.tsv_settings_named = session.tsv_settings_named || chdb_lib::names_tsv_setting(d.query);
          if (d.in_chunks.value_or(false)) {
            if (watch.begin(id)) return err(id, cancelled_error());
            const bool streamed = stream_output(client, id, d, !session.tsv_settings_named, out, watch);
            // Not streamed: nothing ran, the query runs whole below.
            watch.end();
            if (streamed) return std::nullopt;
          }
          auto output = watched_query(client, watch, id, d.query, d.format, d.multiquery);
          return output ? ok(id, response::QueryReturn{std::move(*output)}) : err(id, output.error());
        } else if constexpr (std::is_same_v<T, request::QueryToFile>) {
          session.tsv_settings_named = session.tsv_settings_named || chdb_lib::names_tsv_setting(d.query);
          auto out = watched_query(client, watch, id, d.query, d.format, d.multiquery);
          if (!out) return err(id, out.error());
          if (!out->has_value() || (*out)->empty()) return ok(id, response::QueryToFile{std::nullopt});
          return write_file(id, d.outfile, **out);
        } else if constexpr (std::is_same_v<T, request::SetNamedCollections>) {
          auto r = client.set_named_collections(d.named_collections_xml);
          return r ? ok(id, response::SetNamedCollectionsSuccess{}) : err(id, r.error());
        } else if constexpr (std::is_same_v<T, request::Terminate>) {
          // Answered once the engine is closed, so its directory is free.
          client.disconnect();
          return ok(id, response::TerminateSuccess{});
        } else {
          // Its query has been answered, stopped or not (see CancelWatch).
          return ok(id, response::CancelResponse{});
        }
      },
      work.data);
}

chdb_lib::Expected<chdb_lib::RawChdbClient> connect(const WorkerConfig& config,
                                                    chdb_lib::Expected<std::shared_ptr<chdb_lib::EngineApi>>& api) {
  if (!api) return api.error();
  return config.path ? chdb_lib::RawChdbClient::connect(**api, *config.path, config.named_collections)
                     : chdb_lib::RawChdbClient::connect_in_memory(**api, config.named_collections);
}

// The next request, or none at the end of input or once nobody reads our
// output. A line that names an id but is no request is answered with why:
// without a reply the client would wait on that id until it gives up.
std::optional<WorkerRequest> next_request(Requests& requests, ReplyWriter& out) {
  std::string line;
  while (!out.closed() && requests.next(line)) {
    auto parsed = chdb_lib::parse_request(line);
    if (parsed) return std::move(*parsed);
    if (auto id = chdb_lib::request_id_of(line)) {
      out.write_response(err(*id, chdb_lib::Error::generic("Invalid request: " + parsed.error().display())));
    }
  }
  return std::nullopt;
}

// The engine loop on the connected engine, until Terminate (which closes the
// engine as it is answered), the end of input or a reader gone (after which
// the engine is closed).
void chdb_worker(chdb_lib::RawChdbClient& client, Requests& requests, ReplyWriter& out) {
  Session session;
  CancelWatch watch(requests, [&client] { client.kill_running_query(); });
  if (auto why = watch.start()) {
    std::fprintf(stderr, "kestrun: cancels stop nothing: the watch could not start: %s\n", why->c_str());
  }
  while (auto work = next_request(requests, out)) {
    if (auto reply = handle(client, *work, out, watch, session)) out.write_response(*reply);
    if (std::holds_alternative<request::Terminate>(work->data)) return;
  }
  client.disconnect();
}

}  // namespace

int run_worker(const WorkerConfig& config, EngineLoader load_engine, int in_fd, int out_fd) {
  ReplyWriter out(out_fd);
  // The library outlives the connection made on it.
  auto api = load_engine();
  auto client = connect(config, api);
  out.write_response(ok(chdb_lib::new_request_id(),
                        response::WorkerStarted{client ? std::nullopt : std::optional<chdb_lib::Error>(client.error())}));
  Requests requests(in_fd);
  if (client) {
    chdb_worker(*client, requests, out);
    return 0;
  }
  // Without an engine every request gets the fallback, Terminate too.
  while (auto work = next_request(requests, out)) out.write_response(fallback(work->id));
  return 0;
}

}  // namespace kestrun
