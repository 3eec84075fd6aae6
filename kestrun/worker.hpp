// kestrun's main thread: it loads and connects the engine, writes the start
// reply, then reads one request line at a time from its input, runs it and
// writes its reply before it reads the next. Each reply goes out as
// "\n" + JSON + "\n"; the start reply comes first. A select asked for in
// chunks is streamed: its reply is written as the engine gives its output
// (from the second chunk on by a thread of its own, see ChunkRelay). While a
// query runs, the lines that arrive are looked at for a Cancel that names
// it, which stops it in the engine (see CancelWatch); they are kept and
// answered in turn. A cancelled query is answered "The query was
// cancelled." once the engine has stopped it, or with its result when it
// ended first. Input
// and output are file descriptors so that tests can drive the worker over
// pipes with a scripted engine.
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

// Gives the engine library; called once, before connecting. Its failure is
// reported as a failed start.
using EngineLoader = std::function<chdb_lib::Expected<std::shared_ptr<chdb_lib::EngineApi>>()>;

// Runs until Terminate, the end of input or a reader of the output that went
// away; the engine is disconnected then. Returns the exit status (0).
int run_worker(const WorkerConfig& config, EngineLoader load_engine, int in_fd, int out_fd);

}  // namespace kestrun
