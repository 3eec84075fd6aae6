/*
 * Builds the application context on a joined helper thread and moves the result out to the caller.
 */
#include "shell/context_thread.hpp"

#include <pthread.h>

#include <cstring>
#include <exception>
#include <optional>
#include <string>

#include "core/fatal.hpp"

namespace veltrane::shell {
namespace {

struct Job {
  std::optional<AppContext> context;
};

void* run(void* data) {
  auto* job = static_cast<Job*>(data);
  try {
    // An exception leaving a thread's start function would end in std::terminate, so a failure is
    // handed back as an empty context.
    job->context = build_app_context();
  } catch (...) {
    job->context.reset();
  }
  return nullptr;
}

}  // namespace

AppContext build_app_context_on_large_stack() {
  constexpr size_t kStack = 8 * 1024 * 1024;
  Job job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kStack);
  pthread_t thread;
  // `job` lives in this stack frame; the join below keeps it valid until the thread has finished
  // writing to it.
  int rc = pthread_create(&thread, &attr, run, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  pthread_join(thread, nullptr);
  if (!job.context) fatal("creating the generated application context failed");
  return std::move(*job.context);
}

}  // namespace veltrane::shell
