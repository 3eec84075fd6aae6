#include "etl/etl_config.hpp"

#include <algorithm>

namespace veltrane::etl {

std::string etl_run_token_key(const std::string& run_id) { return "etl:" + run_id; }

std::string etl_run_event_name(const std::string& run_id) { return "etl_run:" + run_id; }

nlohmann::json etl_run_event_payload(const Result<EtlOkResult>& outcome) {
  if (!outcome) return nlohmann::json{{"Err", outcome.error().display()}};
  return nlohmann::json{{"Ok", json::to_value(*outcome)}};
}

bool is_valid_source_image(std::string_view image) { return !image.empty() && image.front() != '-'; }

}  // namespace veltrane::etl
