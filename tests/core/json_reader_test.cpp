#include <gtest/gtest.h>

#include "core/json/json.hpp"

namespace t {
struct KernelConfig {
  uint32_t shell_port = 0;
  std::string ip;
  std::optional<std::string> note;
};
VELTRANE_JSON_RECORD(KernelConfig, shell_port, ip, note)
}  // namespace t

TEST(JsonReader, Smoke) {
  auto r = veltrane::json::from_str<t::KernelConfig>(R"({"shell_port":5,"ip":"x"})");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->shell_port, 5u);
}
