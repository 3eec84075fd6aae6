#include "commands/etl_service.hpp"

#include "core/runtime/blocking_pool.hpp"
#include "etl/docker_commands.hpp"
#include "etl/etl_commands.hpp"

namespace veltrane::commands {

Work<void> DockerEtlService::run_etl(AppHandle& app, DbState state, EtlConfig config) {
  auto starting = etl::start_etl_run(app, std::move(state), std::move(config));
  co_return co_await std::move(starting);
}

Work<std::vector<std::string>> DockerEtlService::run_etl_check(AppHandle&, EtlConfigCheckAndDiscover config) {
  auto checking = etl::run_source_info_command(std::move(config), "check");
  co_return co_await std::move(checking);
}

Work<std::vector<std::string>> DockerEtlService::run_etl_discover(AppHandle&, EtlConfigCheckAndDiscover config) {
  auto discovering = etl::run_source_info_command(std::move(config), "discover");
  co_return co_await std::move(discovering);
}

Work<void> DockerEtlService::cancel_etl_run(AppHandle&, DbState state, std::string etl_run_id) {
  auto cancelling = etl::cancel_etl_run(std::move(state), std::move(etl_run_id));
  co_return co_await std::move(cancelling);
}

Work<void> DockerEtlService::check_docker(AppHandle&) {
  auto checking = etl::check_docker();
  co_return co_await std::move(checking);
}

Work<void> DockerEtlService::docker_kill(AppHandle&, std::vector<std::string> container_ids) {
  // An empty list waits for docker's answer: off the run time's threads.
  auto killing = runtime::blocking([ids = std::move(container_ids)] { return etl::docker_kill(ids); });
  co_return co_await std::move(killing);
}

}  // namespace veltrane::commands
