// The header of a Jupyter message: six texts, read by the strict record
// reader and written in declaration order. Request headers are made here.
#pragma once

#include <chrono>
#include <string>

#include "core/json/record.hpp"
#include "core/result.hpp"

namespace jupyter_client {

struct Header {
  std::string date;
  std::string msg_id;
  std::string username;
  std::string session;
  std::string msg_type;
  std::string version;

  // A request's header: the current UTC time, the caller's msg_id unchanged,
  // user "client", empty session, protocol version "5.0".
  static Header make(std::string msg_type, std::string msg_id);
  // Compact JSON, members in declaration order.
  veltrane::Result<std::string> to_bytes() const;
};
VELTRANE_JSON_RECORD(Header, date, msg_id, username, session, msg_type, version)

// 2024-03-05T09:07:02Z, with .mmm, .uuuuuu or .nnnnnnnnn when the second has
// a fraction (the shortest of the three that holds it exactly).
std::string format_date(std::chrono::system_clock::time_point when);

std::string debug(const Header& header);

}  // namespace jupyter_client
