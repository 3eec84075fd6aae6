/*
 * Runs one HTTP transfer to its end on the calling thread, with a fresh libcurl handle for each
 * call. http_fetch hands libcurl a Sink on its own stack; on_data fills the response body through
 * it and on_progress passes on the byte counts. An HTTP error status is not a failure here: it
 * comes back with its body, while transport failures and oversized bodies become errors.
 */
#include "shell/http_client.hpp"

#include <mutex>

#include <curl/curl.h>

namespace veltrane::shell {
namespace {

struct Sink {
  std::string* body;
  size_t max;
  const std::function<void(uint64_t, uint64_t)>* progress;
  curl_off_t total = 0;
  bool too_big = false;
};

size_t on_data(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t len = size * n;
  // The cap is on the whole body: with max 10 and 8 bytes held, 2 more pass and 3 are refused.
  // Returning 0 makes libcurl abort the transfer.
  if (sink->body->size() + len > sink->max) {
    sink->too_big = true;
    return 0;
  }
  sink->body->append(data, len);
  return len;
}

int on_progress(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
  auto* sink = static_cast<Sink*>(user);
  if (sink->progress && *sink->progress) (*sink->progress)(static_cast<uint64_t>(now), static_cast<uint64_t>(total));
  return 0;
}

}  // namespace

Result<HttpResponse> http_fetch(const HttpRequest& request) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* curl = curl_easy_init();
  if (!curl) return Error::generic("http client could not start");
  HttpResponse response;
  Sink sink{&response.body, request.max_body, &request.on_progress};
  curl_slist* headers = nullptr;
  char error[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  // Without this libcurl may use signals for timeouts, which does not suit worker threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &sink);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "Veltrane");
  if (request.body) {
    headers = curl_slist_append(headers, ("Content-Type: " + request.content_type).c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // libcurl keeps this pointer without copying, so the request must stay alive until the
    // transfer ends.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
  }
  if (request.method != "GET" && request.method != "POST")
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  CURLcode rc = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  curl_easy_cleanup(curl);
  if (headers) curl_slist_free_all(headers);
  // Tested before rc, because the abort from on_data also arrives as a plain write error.
  if (sink.too_big) return Error::generic("response too large");
  if (rc != CURLE_OK) return Error::generic(std::string("request failed: ") + (*error ? error : curl_easy_strerror(rc)));
  return response;
}

}  // namespace veltrane::shell
