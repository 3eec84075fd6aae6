// The works of the import commands that touch the shared state: starting a
// run (registered under "etl:<run id>", reported by the event
// "etl_run:<run id>") and cancelling one.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "db/db_state.hpp"
#include "etl/etl_config.hpp"

namespace veltrane::shell {
class AppHandle;
}

namespace veltrane::etl {

// Registers the run's token and starts the run as a task of its own, which
// emits the run's event exactly once and then unregisters. Refused before
// anything starts: a run id outside the event-name characters, and a run id
// that is already running (its token stays the first run's).
boost::asio::awaitable<Result<void>> start_etl_run(shell::AppHandle& app, db::DbState state, EtlConfig config);

// Removes and fires the run's token; GenericError "Already cancelled." when
// no run is registered under that id.
boost::asio::awaitable<Result<void>> cancel_etl_run(db::DbState state, std::string etl_run_id);

}  // namespace veltrane::etl
