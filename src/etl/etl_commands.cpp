/*
 * Starts import runs as background tasks and cancels them through a token map shared in `DbState`.
 * `start_etl_run` registers a token and spawns `run_task`, which runs the import, emits its
 * outcome and then removes the token. `cancel_etl_run` takes the token out of the map and fires
 * it. The map is touched only under its lock.
 */
#include "etl/etl_commands.hpp"

#include <exception>

#include "core/log/failure_log.hpp"
#include "core/log/logger.hpp"
#include "core/plain_id.hpp"
#include "core/runtime/runtime.hpp"
#include "etl/import_run.hpp"
#include "shell/app_handle.hpp"

namespace veltrane::etl {

namespace {

using boost::asio::awaitable;
using runtime::CancellationToken;

constexpr const char* kLogTarget = "veltrane::etl";

// Turns an exception into an ordinary error, so that `run_task` still reaches its event and the
// removal of the token.
awaitable<Result<EtlOkResult>> guarded_run(EtlConfig config, db::DbState state, CancellationToken token) {
  try {
    auto running = run_etl(std::move(config), state.connection_manager, token);
    co_return co_await std::move(running);
  } catch (const std::exception& e) {
    log::error(kLogTarget, std::string("Import run failed unexpectedly: ") + e.what());
    co_return Error::generic(std::string("Import run failed unexpectedly: ") + e.what());
  }
}

awaitable<void> run_task(shell::AppHandle& app, db::DbState state, EtlConfig config, CancellationToken token) {
  // Copied first, because `config` is moved into the run while the id is still needed for the log,
  // the event and the key.
  const std::string run_id = config.run_id;
  auto running = guarded_run(std::move(config), state, token);
  const auto outcome = co_await std::move(running);
  if (!outcome) log::write_failure(kLogTarget, "Import run " + run_id, outcome.error());
  app.emit(etl_run_event_name(run_id), etl_run_event_payload(outcome));
  auto tokens = co_await state.cancellation_tokens->lock();
  // Only our own registration: a later run of the same id keeps its token.
  const auto it = tokens->find(etl_run_token_key(run_id));
  if (it != tokens->end() && it->second == token) tokens->erase(it);
}

}  // namespace

awaitable<Result<void>> start_etl_run(shell::AppHandle& app, db::DbState state, EtlConfig config) {
  // It names an event and a token key.
  if (!is_plain_id(config.run_id)) co_return Error::generic("Invalid run id");
  CancellationToken token;
  {
    auto tokens = co_await state.cancellation_tokens->lock();
    // Lookup and insertion are one step under the lock, so of two simultaneous starts with the
    // same id only one goes on.
    if (!tokens->try_emplace(etl_run_token_key(config.run_id), token).second) {
      co_return Error::generic("An import run with this id is already running");
    }
  }
  // The task holds `app` by reference, so the handle must outlive the run.
  runtime::spawn(run_task(app, std::move(state), std::move(config), std::move(token)));
  co_return ok();
}

awaitable<Result<void>> cancel_etl_run(db::DbState state, std::string etl_run_id) {
  auto tokens = co_await state.cancellation_tokens->lock();
  const auto it = tokens->find(etl_run_token_key(etl_run_id));
  if (it == tokens->end()) co_return Error::generic("Already cancelled.");
  // Taken out before the erase destroys the map's entry. The id is free again from then on, even
  // if the cancelled run is still finishing.
  CancellationToken token = std::move(it->second);
  tokens->erase(it);
  token.cancel();
  co_return ok();
}

}  // namespace veltrane::etl
