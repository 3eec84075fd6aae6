// The import commands' service: hands each command to its work in etl/.
#pragma once

#include "commands/services.hpp"

namespace veltrane::commands {

class DockerEtlService : public EtlService {
 public:
  Work<void> run_etl(AppHandle& app, DbState state, EtlConfig config) override;
  Work<std::vector<std::string>> run_etl_check(AppHandle& app, EtlConfigCheckAndDiscover config) override;
  Work<std::vector<std::string>> run_etl_discover(AppHandle& app, EtlConfigCheckAndDiscover config) override;
  Work<void> cancel_etl_run(AppHandle& app, DbState state, std::string etl_run_id) override;
  Work<void> check_docker(AppHandle& app) override;
  Work<void> docker_kill(AppHandle& app, std::vector<std::string> container_ids) override;
};

}  // namespace veltrane::commands
