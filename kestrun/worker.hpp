// kestrun's two threads: the reader, which takes one request line at a time
// from its input, hands it to the engine thread and waits until it has been
// answered, and the engine thread, which owns the engine connection and
// writes each reply as soon as it has it. Replies go out in request order,
// each as "\n" + JSON + "\n" under one lock; the start reply comes first.
// Input and output are file descriptors so that tests can drive the worker
// over pipes with a scripted engine.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "chdb_lib/engine_api.hpp"
#include "chdb_lib/expected.hpp"

namespace kestrun {

struct WorkerConfig {
  std::string named_collections;
  std::optional<std::string> path;  // none: in memory
};

// Gives the engine library; called once, on the engine thread, before
// connecting. Its failure is reported as a failed start.
using EngineLoader = std::function<chdb_lib::Expected<std::shared_ptr<chdb_lib::EngineApi>>()>;

// Runs both threads to their end. Returns the exit status: 0, or non-zero
// when a thread could not be started.
int run_worker(const WorkerConfig& config, EngineLoader load_engine, int in_fd, int out_fd);

}  // namespace kestrun
