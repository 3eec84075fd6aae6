// One running instance per user: the first start owns a lock file and a Unix
// socket in the user's runtime directory; a later start connects, hands over
// its arguments and working directory as one JSON line, and exits 0. Only
// peers of the same user are heard.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

typedef struct _GSocketService GSocketService;

namespace veltrane::shell {

class SingleInstance {
 public:
  using OnSecond = std::function<void(std::vector<std::string> args, std::string cwd)>;

  // The socket and lock live in `dir` (created 0700).
  explicit SingleInstance(std::filesystem::path dir);
  ~SingleInstance();

  // True: this process is the primary and `on_second` runs on the GTK thread
  // for each later start. False: another instance runs and received `args`.
  bool acquire(const std::vector<std::string>& args, OnSecond on_second);
  // Gives up the primary role (before a relaunch).
  void release();

  static std::filesystem::path default_dir();

 private:
  bool hand_over(const std::vector<std::string>& args);

  std::filesystem::path dir_;
  int lock_fd_ = -1;
  GSocketService* service_ = nullptr;
  OnSecond on_second_;
};

}  // namespace veltrane::shell
