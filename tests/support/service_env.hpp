// The test services' settings from the environment (their env file sourced).
// A missing one fails the test, never skips it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace veltrane::testing {

inline std::string env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) {
    ADD_FAILURE() << name << " is not set: the test services are not running";
    return {};
  }
  return v;
}

inline uint16_t env_port(const char* name) {
  const std::string v = env(name);
  return v.empty() ? 0 : static_cast<uint16_t>(std::stoi(v));
}

}  // namespace veltrane::testing
