// Small blocking HTTP client over libcurl for the updater and crash reports.
// Call from a worker thread, never the GTK thread. TLS is verified; only
// http and https are followed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/result.hpp"

namespace veltrane::shell {

struct HttpResponse {
  long status = 0;
  std::string body;
};

struct HttpRequest {
  std::string url;
  std::string method = "GET";
  std::optional<std::string> body;
  std::string content_type = "application/json";
  std::chrono::milliseconds timeout{30000};
  // Called with (bytes so far, total or 0) while the body arrives.
  std::function<void(uint64_t, uint64_t)> on_progress;
  size_t max_body = 512 * 1024 * 1024;
};

Result<HttpResponse> http_fetch(const HttpRequest& request);

}  // namespace veltrane::shell
