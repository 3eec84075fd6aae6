/*
 * Keeps one instance per directory running and passes the arguments of later starts to it. The
 * process that holds the lock on instance.lock is the primary and listens on instance.sock. A
 * later start fails to get the lock, connects to the socket and writes one line of JSON with its
 * arguments and working directory. on_incoming reads that line on the primary's main loop and
 * calls the OnSecond callback. The lock decides who is primary; the socket only carries the
 * message.
 */
#include "shell/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>
#include <nlohmann/json.hpp>

#include "core/log/logger.hpp"

namespace veltrane::shell {
namespace {

constexpr size_t kMaxMessage = 64 * 1024;
constexpr const char* kLogTarget = "veltrane::shell::single_instance";

// Reads until a newline has arrived, the peer closes, a receive fails or times out, or the limit
// is reached. The size is checked only between receives, so the result can exceed kMaxMessage by
// up to 4095 bytes.
std::string read_message(GSocket* socket) {
  std::string data;
  char buf[4096];
  while (data.size() < kMaxMessage && data.find('\n') == std::string::npos) {
    gssize n = g_socket_receive(socket, buf, sizeof buf, nullptr, nullptr);
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

gboolean on_incoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer data) {
  auto* on_second = static_cast<SingleInstance::OnSecond*>(data);
  GSocket* socket = g_socket_connection_get_socket(connection);
  // The kernel supplies the peer's user id. Other users, and peers whose credentials cannot be
  // read, are turned away before any of their data is read.
  GCredentials* creds = g_socket_get_credentials(socket, nullptr);
  bool same_user = creds && g_credentials_get_unix_user(creds, nullptr) == getuid();
  if (creds) g_object_unref(creds);
  if (!same_user) return TRUE;
  // A well-behaved peer writes one short line at once; don't let a stuck
  // one hold the GTK thread.
  g_socket_set_blocking(socket, TRUE);
  g_socket_set_timeout(socket, 2);
  const std::string text = read_message(socket);
  if (text.size() >= kMaxMessage && text.find('\n') == std::string::npos) {
    // Its size only: a sign-in link carries a code.
    log::warn(kLogTarget, "A second start's arguments were dropped: they are longer than " +
                              std::to_string(kMaxMessage / 1024) + " KiB (a link that long is not opened)");
    return TRUE;
  }
  // With exceptions off, bad JSON gives a discarded value, which is not an object and so is caught
  // by the next check.
  auto msg = nlohmann::json::parse(text, nullptr, false);
  if (!msg.is_object() || !msg.contains("args") || !msg["args"].is_array()) return TRUE;
  std::vector<std::string> args;
  for (auto& a : msg["args"])
    if (a.is_string()) args.push_back(a.get<std::string>());
  std::string cwd = msg.contains("cwd") && msg["cwd"].is_string() ? msg["cwd"].get<std::string>() : "";
  (*on_second)(std::move(args), std::move(cwd));
  return TRUE;
}

}  // namespace

SingleInstance::SingleInstance(std::filesystem::path dir) : dir_(std::move(dir)) {}

SingleInstance::~SingleInstance() { release(); }

std::filesystem::path SingleInstance::default_dir() {
  return std::filesystem::path(g_get_user_runtime_dir()) / "io.veltrane";
}

// Returns true if this process is now the primary and should go on starting. It returns false once
// the arguments are handed over, or when two rounds brought neither the lock nor a hand-over.
bool SingleInstance::acquire(const std::vector<std::string>& args, OnSecond on_second) {
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  ::chmod(dir_.c_str(), 0700);
  std::string lock_path = (dir_ / "instance.lock").string();
  std::string sock_path = (dir_ / "instance.sock").string();
  // The second round covers a primary that quits while we try to reach it: its lock is free by
  // then.
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // The kernel drops a flock when its holder dies, so a leftover lock file does no harm.
    // O_CLOEXEC keeps programs started from here from inheriting the lock.
    if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      lock_fd_ = fd;
      ::unlink(sock_path.c_str());  // left by an instance that died
      on_second_ = std::move(on_second);
      service_ = g_socket_service_new();
      GSocketAddress* address = g_unix_socket_address_new(sock_path.c_str());
      GError* err = nullptr;
      if (!g_socket_listener_add_address(G_SOCKET_LISTENER(service_), address, G_SOCKET_TYPE_STREAM,
                                         G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, &err)) {
        // Still the primary; later starts just won't find us.
        g_warning("single instance: %s", err->message);
        g_error_free(err);
      }
      g_object_unref(address);
      // The handler gets the address of the member, so on_second_ is filled beforehand and this
      // object must stay where it is while the service runs.
      g_signal_connect(service_, "incoming", G_CALLBACK(on_incoming), &on_second_);
      g_socket_service_start(service_);
      return true;
    }
    if (fd >= 0) ::close(fd);
    if (hand_over(args)) return false;
  }
  return false;
}

bool SingleInstance::hand_over(const std::vector<std::string>& args) {
  std::string sock_path = (dir_ / "instance.sock").string();
  char cwd[4096];
  nlohmann::json msg = {{"args", args}, {"cwd", ::getcwd(cwd, sizeof cwd) ? cwd : ""}};
  // Invalid UTF-8 in an argument is replaced, since dump would otherwise throw. Newlines inside
  // strings are escaped, so the one added here is the only raw one and marks the end.
  std::string line = msg.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must fit with its closing zero: sun_path has 108 bytes on Linux, so 107 characters
  // are the most.
  if (sock_path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
  // The primary may hold the lock a moment before it listens.
  for (int i = 0; i < 50; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      size_t off = 0;
      while (off < line.size()) {
        // send may take only part of the line, so the loop continues from `off`. MSG_NOSIGNAL
        // turns a closed peer into an error instead of a SIGPIPE that would end the process.
        ssize_t n = ::send(fd, line.data() + off, line.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      ::close(fd);
      return off == line.size();
    }
    ::close(fd);
    // 50 tries with 100 ms between them: about 5 seconds before giving up.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// Can be called repeatedly, as relaunch and the destructor may both do. Only a primary has a
// service, so a later start never removes the primary's socket file. The socket goes before the
// lock: the other way round, a new primary could take the lock and bind its socket, only to have
// it unlinked here.
void SingleInstance::release() {
  if (service_) {
    g_socket_service_stop(service_);
    g_socket_listener_close(G_SOCKET_LISTENER(service_));
    g_object_unref(service_);
    service_ = nullptr;
    ::unlink((dir_ / "instance.sock").c_str());
  }
  if (lock_fd_ >= 0) {
    ::close(lock_fd_);
    lock_fd_ = -1;
  }
}

}  // namespace veltrane::shell
