// kestrun: the engine worker program. Hosts the embedded engine for one
// database directory (or in memory) and answers one JSON request per line on
// standard input with one reply on standard output. Configuration comes only
// from the environment: `named_collections` (required), `db_path`,
// `in_memory`. The engine library is loaded from beside this executable.
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "chdb_lib/engine_library.hpp"
#include "chdb_lib/error.hpp"
#include "core/debug_string.hpp"
#include "core/utf8.hpp"
#include "worker.hpp"

namespace {

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !veltrane::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

chdb_lib::Expected<std::shared_ptr<chdb_lib::EngineApi>> load_engine() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return chdb_lib::Error::generic("Could not evaluate executable dir");
  const auto lib = exe.parent_path() / "libchdb.so";
  auto loaded = chdb_lib::EngineLibrary::load(lib.string());
  if (!loaded) return loaded.error();
  return std::shared_ptr<chdb_lib::EngineApi>(std::move(*loaded));
}

}  // namespace

int main() {
  // A reader that goes away must not kill us mid-reply.
  std::signal(SIGPIPE, SIG_IGN);

  const auto named_collections = env_text("named_collections");
  if (!named_collections) {
    std::fprintf(stderr, "Error: %s\n",
                 chdb_lib::Error::generic("Missing env var 'named_collections'").debug().c_str());
    return 1;
  }
  const auto path = env_text("db_path");
  const char* in_memory_env = std::getenv("in_memory");
  const bool in_memory = in_memory_env != nullptr && std::string_view(in_memory_env) == "true";
  if (!path && !in_memory) {
    std::fprintf(stderr, "kestrun: Must set in_memory=true or define a path. Got path: %s, in_memory: %s\n",
                 veltrane::debug_optional(path).c_str(), in_memory ? "true" : "false");
    return 2;
  }

  // A query's output crosses the pipe as text several times its size: a
  // larger pipe lets it go in fewer, longer writes and reads. Not a pipe, or
  // refused: the default stays.
  (void)::fcntl(STDOUT_FILENO, F_SETPIPE_SZ, 1 << 20);

  // A path, when given, wins over the in-memory flag.
  const kestrun::WorkerConfig config{*named_collections, path};
  return kestrun::run_worker(config, load_engine, STDIN_FILENO, STDOUT_FILENO);
}
