/*
 * Forms the key, event name and payload that tie a run to its listeners, and checks words meant
 * for a docker command line; nothing here keeps state.
 */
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

bool is_valid_container_name(std::string_view name) {
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  // The size test comes first, so `front()` and `begin() + 1` are valid; "a1" passes, "a" and "-f"
  // do not.
  return name.size() >= 2 && alnum(name.front()) &&
         std::all_of(name.begin() + 1, name.end(), [&](char c) { return alnum(c) || c == '_' || c == '.' || c == '-'; });
}

}  // namespace veltrane::etl
