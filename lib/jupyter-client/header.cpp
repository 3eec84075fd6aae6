/*
 * Makes the header of an outgoing request, writes headers as JSON and formats their time stamps.
 * make stamps the current time through format_date, and to_bytes then serializes the finished
 * record; debug gives the same six texts in a form for diagnostics.
 */
#include "jupyter-client/header.hpp"

#include <cstdio>
#include <ctime>

#include "core/debug_string.hpp"
#include "core/json/write.hpp"

namespace jupyter_client {

Header Header::make(std::string msg_type, std::string msg_id) {
  // Positional initialization: the values must stay in the order in which Header declares its
  // members. All are texts, so a swapped pair would still compile.
  return Header{format_date(std::chrono::system_clock::now()), std::move(msg_id), "client", "", std::move(msg_type),
                "5.0"};
}

veltrane::Result<std::string> Header::to_bytes() const {
  veltrane::json::Writer w(false);
  w.out().reserve(128);
  veltrane::json::write(w, *this);
  return w.take();
}

std::string format_date(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto since = when.time_since_epoch();
  // floor, unlike a truncating cast, rounds down before 1970 too, which keeps the fraction from
  // going negative: -0.25 s becomes second -1 plus 750000000 ns, written 1969-12-31T23:59:59.750Z.
  auto secs = floor<seconds>(since);
  const auto nanos = duration_cast<nanoseconds>(since - secs).count();
  const std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  // Fills the caller's tm, where gmtime would use a buffer shared between threads.
  gmtime_r(&t, &tm);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, static_cast<size_t>(n));
  // Zero padding keeps the place value: 5000000 ns gives .005, 5000 ns gives .000005 and 5 ns
  // gives .000000005.
  if (nanos != 0) {
    if (nanos % 1000000 == 0)
      n = std::snprintf(buf, sizeof buf, ".%03lld", static_cast<long long>(nanos / 1000000));
    else if (nanos % 1000 == 0)
      n = std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(nanos / 1000));
    else
      n = std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(nanos));
    out.append(buf, static_cast<size_t>(n));
  }
  out += 'Z';
  return out;
}

std::string debug(const Header& h) {
  using veltrane::debug_quoted;
  return "Header { date: " + debug_quoted(h.date) + ", msg_id: " + debug_quoted(h.msg_id) +
         ", username: " + debug_quoted(h.username) + ", session: " + debug_quoted(h.session) +
         ", msg_type: " + debug_quoted(h.msg_type) + ", version: " + debug_quoted(h.version) + " }";
}

}  // namespace jupyter_client
