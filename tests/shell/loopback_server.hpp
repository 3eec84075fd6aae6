// A tiny HTTP/1.1 server on 127.0.0.1 for tests: one thread, one request per
// connection, answers from a handler. Stands in for the crash-report service
// and the update endpoint.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Serves a handler's answers over real TCP so that client code can be tested on one machine. The
// constructor starts a thread that accepts connections one at a time, reads a request, records it
// and passes it to the handler. The handler runs on that thread, so state it shares with the test
// needs its own guarding, while requests() hands out a copy under the lock. Destruction ends the
// loop and joins the thread.
struct LoopbackRequest {
  std::string method, target, body;
};
struct LoopbackResponse {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
};

class LoopbackServer {
 public:
  using Handler = std::function<LoopbackResponse(const LoopbackRequest&)>;

  explicit LoopbackServer(Handler handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port stays zero, so the system picks a free one, and getsockname reads it back for
    // url().
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 16);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackServer() {
    // The shutdown below wakes a blocked accept4, whose error ends serve; the flag stops a thread
    // that is busy with a request.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }

  std::string url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::vector<LoopbackRequest> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      handle(c);
      ::close(c);
    }
  }
  void handle(int c) {
    std::string data;
    char buf[8192];
    size_t header_end = std::string::npos, need = 0;
    for (;;) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      data.append(buf, static_cast<size_t>(n));
      if (header_end == std::string::npos && (header_end = data.find("\r\n\r\n")) != std::string::npos) {
        auto cl = data.find("Content-Length:");
        if (cl == std::string::npos) cl = data.find("content-length:");
        // 15 is the length of "Content-Length:", and stoul skips the blank after it. A match past
        // header_end belongs to the body and is ignored.
        need = cl != std::string::npos && cl < header_end ? std::stoul(data.substr(cl + 15)) : 0;
      }
      // With header_end at 100 and a body of 20, reading stops at 124 bytes, 4 being the length of
      // the \r\n\r\n.
      if (header_end != std::string::npos && data.size() >= header_end + 4 + need) break;
    }
    LoopbackRequest req;
    auto sp1 = data.find(' '), sp2 = data.find(' ', sp1 + 1);
    req.method = data.substr(0, sp1);
    req.target = data.substr(sp1 + 1, sp2 - sp1 - 1);
    req.body = data.substr(header_end + 4, need);
    {
      std::lock_guard lock(mutex_);
      // Recorded before the answer goes out, so a client that has its reply finds the request
      // listed.
      requests_.push_back(req);
    }
    LoopbackResponse res = handler_(req);
    std::string out = "HTTP/1.1 " + std::to_string(res.status) + " X\r\nContent-Type: " + res.content_type +
                      "\r\nContent-Length: " + std::to_string(res.body.size()) + "\r\nConnection: close\r\n\r\n" +
                      res.body;
    ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<LoopbackRequest> requests_;
};
