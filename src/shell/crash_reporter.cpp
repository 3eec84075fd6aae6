/*
 * Builds JSON crash events and posts them to the configured address, both for native failures and
 * for the page's reports. start_crash_reporting stores the reporter in a mutex-guarded global and,
 * when it is enabled, ties it to fatal errors; uncaught exceptions take the same path, because the
 * terminate handler ends in fatal(). The fatal hook sends synchronously, while capture_error and
 * capture_page_report look the reporter up and hand the send to the blocking pool, so their
 * callers do not wait for the network.
 */
#include "shell/crash_reporter.hpp"

#include <sys/utsname.h>

#include <atomic>
#include <exception>
#include <mutex>
#include <thread>

#include "core/fatal.hpp"
#include "core/log/logger.hpp"
#include "core/secret_text.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "shell/http_client.hpp"

namespace veltrane::shell {
namespace {

// Guards g_reporter. Readers take a copy of the shared pointer under the lock and use it after
// release, so no send runs with the lock held.
std::mutex g_mutex;
std::shared_ptr<CrashReporter> g_reporter;

std::string iso_now() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  // gmtime_r fills the caller's own buffer, so threads reporting at once do not share one, and its
  // UTC result is what the "Z" suffix states.
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

[[noreturn]] void on_terminate() {
  std::string what = "terminate called";
  // Null when terminate was called with no exception in flight; the default text then stays.
  // Otherwise rethrowing is how the handler gets at the exception's type and its what() text.
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      what = std::string("uncaught exception: ") + ex.what();
    } catch (...) {
      what = "uncaught exception";
    }
  }
  veltrane::fatal(what);
}

}  // namespace

CrashReporter::CrashReporter(std::string dsn, std::string release) : dsn_(std::move(dsn)), release_(std::move(release)) {}

nlohmann::json CrashReporter::event(const std::string& level, const std::string& message, const nlohmann::json& extra,
                                    const std::string& release) const {
  struct utsname u {};
  ::uname(&u);
  // `extra` is sent only as an object: an array, string or null is replaced by {}, so the field
  // keeps one type for the receiver.
  return {{"release", release.empty() ? release_ : release},
          {"level", level},
          {"message", message},
          {"timestamp", iso_now()},
          {"platform", "native"},
          {"os", {{"name", "linux"}, {"version", u.release}, {"arch", "x86_64"}}},
          {"extra", extra.is_object() ? extra : nlohmann::json::object()}};
}

bool CrashReporter::send(const std::string& level, const std::string& message, const nlohmann::json& extra,
                         std::chrono::milliseconds timeout, const std::string& release) const {
  if (!enabled()) return false;
  HttpRequest req;
  req.url = dsn_;
  req.method = "POST";
  // By default dump() throws on invalid UTF-8; replacing the bad bytes lets an event with a
  // damaged message still go out.
  req.body = event(level, message, extra, release).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  req.timeout = timeout;
  req.max_body = 64 * 1024;
  auto res = http_fetch(req);
  // Only a 2xx status counts as taken: 204 gives true, 302 and 500 give false, as does a request
  // that got no answer.
  return res.ok() && res->status >= 200 && res->status < 300;
}

std::shared_ptr<CrashReporter> start_crash_reporting(std::string dsn, std::string release) {
  auto reporter = std::make_shared<CrashReporter>(std::move(dsn), std::move(release));
  {
    std::lock_guard lock(g_mutex);
    g_reporter = reporter;
  }
  if (reporter->enabled()) {
    // The hook holds its own shared pointer and never calls crash_reporter(), so it does not need
    // g_mutex while the process is going down.
    veltrane::set_fatal_hook([reporter](const std::string& message) { reporter->send("fatal", message); });
    std::set_terminate(on_terminate);
  }
  return reporter;
}

std::shared_ptr<CrashReporter> crash_reporter() {
  std::lock_guard lock(g_mutex);
  return g_reporter;
}

void capture_error(const std::string& message, const nlohmann::json& extra) {
  auto reporter = crash_reporter();
  if (!reporter || !reporter->enabled()) return;
  // Everything is captured by value, because the job may run after this call has returned and the
  // caller's strings are gone.
  runtime::run_blocking_detached([reporter, message, extra] { reporter->send("error", message, extra); });
}

namespace {

// Whether a member's name is one the log's masking treats as a secret's.
bool secret_name(const std::string& name) {
  const std::string probe = name + "=value";
  return mask_credentials(probe) != probe;
}

// A page's contexts hold what its screens attached (texts of queries, names):
// every text is masked like a log line, and members named like secrets lose
// their values.
nlohmann::json masked(const nlohmann::json& value) {
  if (value.is_string()) return log::loggable(value.get<std::string>());
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& item : value) out.push_back(masked(item));
    return out;
  }
  if (value.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [key, item] : value.items()) out[key] = secret_name(key) ? nlohmann::json("***") : masked(item);
    return out;
  }
  return value;
}

// Limit on the serialised contexts, measured after masking: 32768 bytes still pass, and one byte
// more swaps the whole object for a short note.
constexpr size_t kMaxPageContextBytes = 32 * 1024;

}  // namespace

nlohmann::json page_report_extra(const PageCrashReport& report) {
  nlohmann::json contexts = masked(report.contexts.is_object() ? report.contexts : nlohmann::json::object());
  if (contexts.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size() > kMaxPageContextBytes)
    contexts = {{"omitted", "the contexts were too large to send"}};
  return {{"source", "page"}, {"environment", report.environment}, {"contexts", std::move(contexts)}};
}

void capture_page_report(const PageCrashReport& report) {
  // Two levels only: "error" stays, and anything else, "info" or an empty string included, is
  // logged at Warn and sent as "warning".
  const bool error = report.level == "error";
  log::write(error ? log::Level::Error : log::Level::Warn, "webview", "crash report: " + report.message);
  auto reporter = crash_reporter();
  if (!reporter || !reporter->enabled()) return;
  // Masking and the size check run here on the calling thread, so the queued job holds only the
  // masked copies. The page's release goes along; when it is empty, event() falls back to the
  // reporter's own.
  runtime::run_blocking_detached([reporter, level = error ? "error" : "warning", message = log::loggable(report.message),
                                  release = report.release, extra = page_report_extra(report)] {
    reporter->send(level, message, extra, std::chrono::seconds(2), release);
  });
}

}  // namespace veltrane::shell
