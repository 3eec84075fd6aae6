// A driver's whole select result, taken from its streaming select (the road
// every command takes) into one SelectBatches.
#pragma once

#include <string>
#include <utility>

#include "database/select_batches.hpp"

namespace veltrane::testing {

// `rest`: what the driver's select takes after the bind values.
template <class Client, class... Rest>
Result<database::SelectBatches> collect_select(Client& client, const std::string& query,
                                               const database::DbRow& bind_values, Rest... rest) {
  database::CollectingSink sink;
  VELTRANE_CHECK(client.select(query, bind_values, rest..., sink));
  return std::move(sink.result);
}

}  // namespace veltrane::testing
