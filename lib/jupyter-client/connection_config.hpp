// Where and how to reach a running kernel. `key` signs every message and is
// never logged.
#pragma once

#include <cstdint>
#include <string>

namespace jupyter_client {

struct ConnectionConfig {
  std::string ip;
  std::string key;
  std::string transport;
  uint32_t shell_port = 0;
  uint32_t iopub_port = 0;
  uint32_t stdin_port = 0;  // not opened: nothing here answers input requests
  uint32_t control_port = 0;
  uint32_t hb_port = 0;
};

// transport "://" ip ":" port
inline std::string endpoint(const ConnectionConfig& c, uint32_t port) {
  return c.transport + "://" + c.ip + ":" + std::to_string(port);
}

}  // namespace jupyter_client
