/*
 * Keeps a process-wide list of the connector steps now alive, so that the app's exit can kill
 * their containers and delete their folders. A `LiveConnector` adds its entry when built and
 * erases it when destroyed; `stop_live_connectors` works from a copy of the list. One mutex guards
 * it all.
 */
#include "etl/live_connectors.hpp"

#include <map>
#include <mutex>
#include <optional>

#include "core/log/logger.hpp"
#include "core/process/child.hpp"
#include "etl/connector_dirs.hpp"

namespace veltrane::etl {

namespace {

constexpr const char* kLogTarget = "veltrane::etl";

struct Entry {
  // Empty until `set_container` is called; a step without a name adds only its folders to the
  // cleanup.
  std::optional<std::string> container;
  std::vector<std::filesystem::path> dirs;
};

struct Registry {
  std::mutex m;
  uint64_t next = 0;
  std::map<uint64_t, Entry> entries;
};

Registry& registry() {
  static Registry* r = new Registry();  // outlives static destruction
  return *r;
}

// Waits for `child` up to `limit`; a child still running then is killed.
void wait_bounded(process::Child& child, std::chrono::milliseconds limit) {
  auto ended = child.wait_for(limit);
  // Returns both when the child has ended and when the wait itself failed; only a running child is
  // killed and then reaped.
  if (!ended || *ended) return;
  log::warn(kLogTarget, "docker kill did not end in time at exit");
  (void)child.kill();
  (void)child.wait();
}

}  // namespace

LiveConnector::LiveConnector(std::vector<std::filesystem::path> dirs) {
  auto& r = registry();
  std::lock_guard lock(r.m);
  id_ = r.next++;
  r.entries[id_] = Entry{std::nullopt, std::move(dirs)};
}

LiveConnector::~LiveConnector() {
  auto& r = registry();
  std::lock_guard lock(r.m);
  r.entries.erase(id_);
}

void LiveConnector::set_container(std::string name) {
  auto& r = registry();
  std::lock_guard lock(r.m);
  r.entries[id_].container = std::move(name);
}

// Names and folders are copied under the lock, which is released before the wait, so steps ending
// meanwhile are not held up.
void stop_live_connectors(std::chrono::milliseconds limit) {
  std::vector<std::string> containers;
  std::vector<std::filesystem::path> dirs;
  {
    auto& r = registry();
    std::lock_guard lock(r.m);
    for (auto& [id, entry] : r.entries) {
      if (entry.container) containers.push_back(*entry.container);
      dirs.insert(dirs.end(), entry.dirs.begin(), entry.dirs.end());
    }
  }
  if (!containers.empty()) {
    log::debug(kLogTarget, "Killing containers at exit (" + std::to_string(containers.size()) + ")");
    process::Command command("docker");
    // One command takes all the names, so `limit` covers them together, not each.
    command.arg("kill").args(containers).set_stdout(process::Stdio::Null).set_stderr(process::Stdio::Null);
    if (auto child = command.spawn()) wait_bounded(*child, limit);
  }
  // The containers are gone (or going): nothing writes into the folders now.
  for (const auto& dir : dirs) remove_dir(dir);
}

}  // namespace veltrane::etl
