// The operating-system threads of every tunnel in the process: each
// listener and each relayed connection runs on one started here. A tunnel
// lets its threads go without waiting; the process's exit hook stops them
// all and joins them before the libraries' exit clean-up runs (OpenSSL's
// global state goes then, and a relay still writing through libssh2 would
// meet it gone).
//
// A stop is asked once for the whole process: each body polls
// `tunnel_threads_stopping` every turn of its loop and returns soon after,
// and no thread starts from then on. Threads that ended are joined whenever a new
// one starts, so the list holds only the running ones.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace veltrane::ssh_tunnel {

// A started thread, as its starter sees it.
class TunnelThread {
 public:
  virtual ~TunnelThread() = default;
  // True once the thread's body returned.
  virtual bool ended() const = 0;
};

// Runs `body` on a new thread. Throws std::system_error when no thread can
// be started, and std::runtime_error once the stop was asked.
std::shared_ptr<const TunnelThread> start_tunnel_thread(std::function<void()> body);

// True once the process asked every tunnel thread to stop: bodies poll it
// each turn and return.
bool tunnel_threads_stopping();

// Asks every tunnel thread to stop, waits up to `limit` for them to end and
// joins them. A thread that did not end in time (a log-in stuck on a server
// that stopped answering) is logged and left; true when none was left.
bool stop_tunnel_threads(std::chrono::milliseconds limit);

}  // namespace veltrane::ssh_tunnel
