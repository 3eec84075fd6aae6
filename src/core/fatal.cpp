/*
 * Prints the message, runs the installed hook and ends the process; the hook sits in a
 * mutex-guarded static built on first use.
 */
#include "core/fatal.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace veltrane {

namespace {
std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}
std::function<void(const std::string&)>& hook() {
  static std::function<void(const std::string&)> h;
  return h;
}
}  // namespace

void set_fatal_hook(std::function<void(const std::string&)> h) {
  std::lock_guard<std::mutex> lock(hook_mutex());
  hook() = std::move(h);
}

void fatal(std::string_view message) {
  const std::string text(message);
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  std::function<void(const std::string&)> h;
  {
    std::lock_guard<std::mutex> lock(hook_mutex());
    // Copied so that the hook runs without the lock and may itself call set_fatal_hook.
    h = hook();
  }
  if (h) {
    try {
      h(text);
    } catch (...) {
    }
  }
  std::_Exit(101);
}

}  // namespace veltrane
