// A stand-in for the app's start: parses its command line and runs the
// set-up step as main would (no window), proves app_db answers with its extensions loaded, then runs the
// window-destroyed and exit hooks. The set-up test starts it as a child
// process, since a failing set-up ends the process.
#include <iostream>
#include <variant>

#include "commands/app_hooks.hpp"
#include "core/runtime/runtime.hpp"
#include "db/db_state.hpp"
#include "shell/app_handle.hpp"
#include "shell/cli.hpp"

namespace {

class NoWindow : public veltrane::shell::AppBackend {
 public:
  void emit_to_page(const std::string&, nlohmann::json) override {}
  void post_to_main(std::function<void()> fn) override { fn(); }
  GtkWindow* main_window() override { return nullptr; }
};

}  // namespace

int main(int argc, char** argv) {
  using namespace veltrane;
  auto cli = shell::parse_cli("Veltrane CLI", {"veltrane"}, argc, argv);
  if (!cli.matches) return 3;
  shell::AppHandle app(std::make_shared<NoWindow>());
  commands::setup(app, *cli.matches);

  auto state = app.state<db::DbState>();
  {
    auto tokens = state->cancellation_tokens->blocking_lock();
    std::cout << "probe: tokens " << tokens->size() << std::endl;
  }
  {
    auto manager = state->connection_manager->blocking_read();
    auto conn = manager->get_connection("app_db", std::nullopt);
    if (!conn) {
      std::cout << "probe: app_db missing: " << conn.error().display() << std::endl;
      return 2;
    }
    auto client = std::get<database::DbClient::Sqlite>(conn->db_client.value).client->blocking_lock();
    database::CollectingSink sink;
    auto rows = client->select("SELECT vss_version(), vector_version()", {}, sink);
    std::cout << "probe: app_db " << (rows ? "answers" : "fails: " + rows.error().display()) << std::endl;
    std::cout << "probe: clients " << manager->size() << std::endl;
  }
  commands::on_window_destroyed(app);
  std::cout << "probe: clients after close " << state->connection_manager->blocking_read()->size() << std::endl;
  commands::on_exit(app);
  return 0;
}
