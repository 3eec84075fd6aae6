#include "worker.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

#include "chdb_lib/lib.hpp"
#include "chdb_lib/raw.hpp"
#include "request_channel.hpp"

namespace kestrun {

namespace {

using chdb_lib::ChdbWorkerRequest;
using chdb_lib::ChdbWorkerResponse;
using chdb_lib::ChdbWorkerResponseData;
namespace request = chdb_lib::request;
namespace response = chdb_lib::response;

const char kFallback[] = "Unexpected error while running query.";


// Line reader over a descriptor with an 8 KiB buffer; lines of any length.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // False at the end of input or on a read error.
  bool next(std::string& line) {
    line.clear();
    for (;;) {
      for (size_t i = pos_; i < len_; ++i) {
        if (buf_[i] == '\n') {
          line.append(buf_ + pos_, i - pos_);
          pos_ = i + 1;
          return true;
        }
      }
      line.append(buf_ + pos_, len_ - pos_);
      pos_ = len_ = 0;
      const ssize_t n = ::read(fd_, buf_, sizeof buf_);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return !line.empty();  // a last line without its line feed counts
      len_ = static_cast<size_t>(n);
    }
  }

 private:
  int fd_;
  char buf_[8192];
  size_t pos_ = 0;
  size_t len_ = 0;
};

// Standard output shared by both threads, one reply at a time under the
// lock: a small reply in one write; a query's large output in pieces as they
// are formed, so the client reads the first bytes while the rest is still
// being written and the reply text is never held whole.
class ReplyWriter {
 public:
  explicit ReplyWriter(int fd) : fd_(fd) {}
  void write(const ChdbWorkerResponse& reply) {
    std::lock_guard lock(mu_);
    if (!is_large(reply)) {
      std::string text;
      text.reserve(128);
      text.push_back('\n');
      text += chdb_lib::to_json(reply);
      text.push_back('\n');
      write_all(text);
      return;
    }
    if (!write_all("\n")) return;
    chdb_lib::to_json_pieces(reply, [this](std::string_view piece) { return write_all(piece); });
    write_all("\n");
  }
  bool closed() const { return closed_; }

 private:
  static bool is_large(const ChdbWorkerResponse& reply) {
    const auto* data = std::get_if<ChdbWorkerResponseData>(&reply.data);
    const auto* q = data ? std::get_if<response::QueryReturn>(data) : nullptr;
    return q != nullptr && q->output && q->output->size() > kSmallOutput;
  }
  // False once nobody reads our output any more: then we stop taking requests.
  bool write_all(std::string_view text) {
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        closed_ = true;
        return false;
      }
      done += static_cast<size_t>(n);
    }
    return true;
  }
  static constexpr size_t kSmallOutput = 16 * 1024;

  int fd_;
  std::mutex mu_;
  std::atomic<bool> closed_{false};
};

// Where the engine thread answers one request: it writes the reply itself
// and then tells the reader, which waits for that before it reads the next
// line. The reply thus leaves as soon as it is made, without a hand-over
// between threads; the reader's wake-up happens while the client reads it.
// Without a writer (the closing Terminate) the reply is dropped.
class ReplyTo {
 public:
  ReplyTo(ReplyWriter* out, ReplySlot<bool>::Sender done) : out_(out), done_(std::move(done)) {}
  void send(const ChdbWorkerResponse& reply) {
    if (out_ != nullptr) out_->write(reply);
    done_.send(true);
  }

 private:
  ReplyWriter* out_;
  ReplySlot<bool>::Sender done_;
};

struct WorkerRequest {
  ChdbWorkerRequest request;
  ReplyTo reply;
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

// Works on one request; true when the loop should end (Terminate).
bool handle(chdb_lib::RawChdbClient& client, WorkerRequest& work) {
  const std::string& id = work.request.id;
  return std::visit(
      [&](auto& d) -> bool {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, request::QueryReturn>) {
          auto out = client.query(d.query, d.format, d.multiquery);
          work.reply.send(out ? ok(id, response::QueryReturn{std::move(*out)}) : err(id, out.error()));
        } else if constexpr (std::is_same_v<T, request::QueryToFile>) {
          auto out = client.query(d.query, d.format, d.multiquery);
          if (!out) {
            work.reply.send(err(id, out.error()));
          } else if (!out->has_value() || (*out)->empty()) {
            work.reply.send(ok(id, response::QueryToFile{std::nullopt}));
          } else {
            work.reply.send(write_file(id, d.outfile, **out));
          }
        } else if constexpr (std::is_same_v<T, request::SetNamedCollections>) {
          auto r = client.set_named_collections(d.named_collections_xml);
          work.reply.send(r ? ok(id, response::SetNamedCollectionsSuccess{}) : err(id, r.error()));
        } else if constexpr (std::is_same_v<T, request::Terminate>) {
          client.disconnect();
          work.reply.send(ok(id, response::TerminateSuccess{}));
          return true;
        } else {
          // Read only after the request it names has been answered.
          work.reply.send(ok(id, response::CancelResponse{}));
        }
        return false;
      },
      work.request.data);
}

void chdb_worker(chdb_lib::RawChdbClient& client, RequestChannel<WorkerRequest>& channel) {
  while (auto work = channel.receive()) {
    if (handle(client, *work)) return;
  }
}

void engine_thread(const WorkerConfig& config, const EngineLoader& load_engine, RequestChannel<WorkerRequest>& channel,
                   ReplyWriter& out, std::promise<void>& started) {
  const std::string start_id = chdb_lib::new_request_id();
  auto api = load_engine();
  chdb_lib::Expected<chdb_lib::RawChdbClient> client =
      !api ? chdb_lib::Expected<chdb_lib::RawChdbClient>(api.error())
      : config.path ? chdb_lib::RawChdbClient::connect(**api, *config.path, config.named_collections)
                    : chdb_lib::RawChdbClient::connect_in_memory(**api, config.named_collections);
  if (!client) {
    out.write(ok(start_id, response::WorkerStarted{client.error()}));
    started.set_value();
    channel.close_receiver();
    return;
  }
  out.write(ok(start_id, response::WorkerStarted{std::nullopt}));
  started.set_value();
  chdb_worker(*client, channel);
  channel.close_receiver();
}

void reader_thread(int in_fd, RequestChannel<WorkerRequest>& channel, ReplyWriter& out,
                   std::shared_future<void> started) {
  LineReader reader(in_fd);
  std::string line;
  while (!out.closed() && reader.next(line)) {
    auto parsed = chdb_lib::parse_request(line);
    if (!parsed) {
      // Without a reply the client would wait on this id until it gives up.
      if (auto id = chdb_lib::request_id_of(line)) {
        // Every other reply follows the engine's start line; so does this one.
        started.wait();
        out.write(err(*id, chdb_lib::Error::generic("Invalid request: " + parsed.error().display())));
      }
      continue;
    }
    const std::string id = parsed->id;
    const bool terminate = std::holds_alternative<request::Terminate>(parsed->data);
    auto [sender, receiver] = ReplySlot<bool>::make();
    std::optional<WorkerRequest> rejected;
    if (!channel.send(WorkerRequest{std::move(*parsed), ReplyTo(&out, std::move(sender))}, rejected)) {
      out.write(fallback(id));
      continue;
    }
    // No answer: the engine thread ended while working on the request.
    if (!receiver.wait()) out.write(fallback(id));
    if (terminate) break;
  }
  // Closes the engine connection unless the engine has already ended; its
  // reply is not written.
  std::optional<WorkerRequest> rejected;
  auto [sender, receiver] = ReplySlot<bool>::make();
  channel.send(WorkerRequest{ChdbWorkerRequest{chdb_lib::new_request_id(), request::Terminate{}},
                             ReplyTo(nullptr, std::move(sender))},
               rejected);
  channel.close_sender();
}

}  // namespace

int run_worker(const WorkerConfig& config, EngineLoader load_engine, int in_fd, int out_fd) {
  RequestChannel<WorkerRequest> channel;
  ReplyWriter out(out_fd);
  std::promise<void> started;
  std::shared_future<void> started_future = started.get_future().share();
  std::thread reader;
  std::thread engine;
  try {
    reader = std::thread([&] { reader_thread(in_fd, channel, out, started_future); });
    engine = std::thread([&] { engine_thread(config, load_engine, channel, out, started); });
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "failed to spawn thread: %s\n", e.what());
    std::fflush(stderr);
    // The reader may be blocked on input: end without joining.
    std::_Exit(3);
  }
  reader.join();
  engine.join();
  return 0;
}

}  // namespace kestrun
