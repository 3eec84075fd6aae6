#include "worker.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "chdb_lib/lib.hpp"
#include "chdb_lib/raw.hpp"

namespace kestrun {

namespace {

using chdb_lib::ChdbWorkerRequest;
using chdb_lib::ChdbWorkerResponse;
using chdb_lib::ChdbWorkerResponseData;
namespace request = chdb_lib::request;
namespace response = chdb_lib::response;

const char kFallback[] = "Unexpected error while running query.";

// A client usually sends its next request as soon as it has read a reply:
// watching the input awake for a short while before sleeping on it saves
// the sleep and the wake-up (tens of microseconds each, more on a busy or
// virtual machine) for the price of that short spin.
constexpr auto kAwakeWait = std::chrono::microseconds(200);

void wait_awake_for_input(int fd) {
  pollfd p{fd, POLLIN, 0};
  const auto until = std::chrono::steady_clock::now() + kAwakeWait;
  while (::poll(&p, 1, 0) == 0 && std::chrono::steady_clock::now() < until) {
  }
}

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
      wait_awake_for_input(fd_);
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

// Standard output, one reply at a time: a small reply in one write; a
// query's large output in pieces as they are formed, so the client reads the
// first bytes while the rest is still being written and the reply text is
// never held whole.
class ReplyWriter {
 public:
  explicit ReplyWriter(int fd) : fd_(fd) {}
  void write(const ChdbWorkerResponse& reply) {
    if (!is_large(reply)) {
      // The pieces' writer spells a query's output bytes directly, faster
      // than the general JSON writer; a small reply is still one write.
      text_.assign(1, '\n');
      chdb_lib::to_json_pieces(reply, [this](std::string_view piece) {
        text_ += piece;
        return true;
      });
      text_.push_back('\n');
      write_all(text_);
      return;
    }
    if (!write_all("\n")) return;
    chdb_lib::to_json_pieces(reply, [this](std::string_view piece) { return write_all(piece); });
    write_all("\n");
  }
  // Nobody reads our output any more: then we stop taking requests.
  bool closed() const { return closed_; }

 private:
  static bool is_large(const ChdbWorkerResponse& reply) {
    const auto* data = std::get_if<ChdbWorkerResponseData>(&reply.data);
    const auto* q = data ? std::get_if<response::QueryReturn>(data) : nullptr;
    return q != nullptr && q->output && q->output->size() > kSmallOutput;
  }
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
  bool closed_ = false;
  std::string text_;  // a small reply's text, its memory kept for the next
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

// The reply to one request on a connected engine.
ChdbWorkerResponse handle(chdb_lib::RawChdbClient& client, ChdbWorkerRequest& work) {
  const std::string& id = work.id;
  return std::visit(
      [&](auto& d) -> ChdbWorkerResponse {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, request::QueryReturn>) {
          auto out = client.query(d.query, d.format, d.multiquery);
          return out ? ok(id, response::QueryReturn{std::move(*out)}) : err(id, out.error());
        } else if constexpr (std::is_same_v<T, request::QueryToFile>) {
          auto out = client.query(d.query, d.format, d.multiquery);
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
          // Read only after the request it names has been answered.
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

}  // namespace

int run_worker(const WorkerConfig& config, EngineLoader load_engine, int in_fd, int out_fd) {
  ReplyWriter out(out_fd);
  // The library outlives the connection made on it.
  auto api = load_engine();
  auto client = connect(config, api);
  out.write(ok(chdb_lib::new_request_id(), response::WorkerStarted{
                                               client ? std::nullopt : std::optional<chdb_lib::Error>(client.error())}));
  LineReader reader(in_fd);
  std::string line;
  while (!out.closed() && reader.next(line)) {
    auto parsed = chdb_lib::parse_request(line);
    if (!parsed) {
      // Without a reply the client would wait on this id until it gives up.
      if (auto id = chdb_lib::request_id_of(line)) {
        out.write(err(*id, chdb_lib::Error::generic("Invalid request: " + parsed.error().display())));
      }
      continue;
    }
    // Without an engine every request gets the fallback, Terminate too.
    if (!client) {
      out.write(fallback(parsed->id));
      continue;
    }
    out.write(handle(*client, *parsed));
    if (std::holds_alternative<request::Terminate>(parsed->data)) return 0;
  }
  // The end of input or a reader gone: the engine is closed.
  if (client) client->disconnect();
  return 0;
}

}  // namespace kestrun
