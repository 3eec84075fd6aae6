// One import run: the connector's "read" step in a Docker container, its
// records written into the raw tables of the target chDB connection in
// batches of about 10,000 queued entries, its state messages tracked once
// the records before them are written. The work is raced against the run's
// token: a cancellation answers at once ("canceled", with the state of the
// last completed write) and kills the container by name; the abandoned
// reader then drains and reaps the `docker` process in the background. A
// run that fails while its connector still runs (a write failed) kills the
// container the same way.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "core/runtime/cancellation_token.hpp"
#include "etl/etl_config.hpp"
#include "etl/record_writer.hpp"

namespace veltrane::etl {

// Queued entries (records and states) that make a batch.
inline constexpr size_t kBatchSize = 10000;

boost::asio::awaitable<Result<EtlOkResult>> run_etl(EtlConfig config, ConnectionManagerHandle connection_manager,
                                                    runtime::CancellationToken token);

}  // namespace veltrane::etl
