// The connector steps running in this process. Their `docker` processes and
// folders belong to detached tasks, which never get to clean up when the app
// exits: the exit hook stops the registered containers through Docker and
// removes the registered folders (the start-up sweep of connector_dirs is
// the fallback for a process that was killed).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace veltrane::etl {

// One step's registration, from its start until the object goes.
class LiveConnector {
 public:
  explicit LiveConnector(std::vector<std::filesystem::path> dirs);
  ~LiveConnector();
  LiveConnector(const LiveConnector&) = delete;
  LiveConnector& operator=(const LiveConnector&) = delete;

  // The container's name, when the step runs under one.
  void set_container(std::string name);

 private:
  uint64_t id_;
};

// "docker kill" of every registered container, waited for up to `limit`,
// then the registered folders removed. Registrations stay (their owners
// drop them); a second call finds nothing left to remove.
void stop_live_connectors(std::chrono::milliseconds limit);

}  // namespace veltrane::etl
