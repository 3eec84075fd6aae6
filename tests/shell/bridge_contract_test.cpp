// The native side of the bridge contract (src/shell/bridge_contract.json):
// the facts the page is given and the members of the bridge object. The
// tests' fake bridge is held to the same file (web/tests/unit).
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "shell/app_context.hpp"
#include "shell/bridge_script.hpp"
#include "shell/cli.hpp"
#include "shell/shell_app.hpp"
#include "support/build_paths.hpp"

namespace veltrane::shell {
namespace {

// Checks the native page facts and the generated bridge script against one JSON contract, read
// afresh from the source tree in each test. The facts test walks the contract's groups and keys
// and matches value types with has_type; the script test searches the text for the member names
// and the window label. Nothing runs the script, so what its members do is not tested here.
nlohmann::json contract() {
  std::ifstream in(std::string(VELTRANE_SOURCE_DIR) + "/src/shell/bridge_contract.json");
  return nlohmann::json::parse(in);
}

bool has_type(const nlohmann::json& value, const std::string& type) {
  if (type == "string") return value.is_string();
  if (type == "boolean") return value.is_boolean();
  if (type == "string|null") return value.is_string() || value.is_null();
  // A type name not listed above matches nothing, so a new one in the contract fails until it is
  // added.
  return false;
}

TEST(BridgeContract, NativeFactsAreExactlyTheContractsFacts) {
  const auto expected = contract()["facts"];
  for (const CliMatches& cli : {CliMatches{}, CliMatches{"run", true}}) {
    ShellApp app(build_app_context(), cli, {});
    const auto facts = app.page_facts();
    // Equal sizes plus every contract key found leave no room for an extra fact.
    ASSERT_EQ(facts.size(), expected.size()) << facts.dump();
    for (const auto& [group, members] : expected.items()) {
      ASSERT_TRUE(facts.contains(group)) << group;
      EXPECT_EQ(facts[group].size(), members.size()) << group << ": " << facts[group].dump();
      for (const auto& [key, type] : members.items()) {
        ASSERT_TRUE(facts[group].contains(key)) << group << "." << key;
        EXPECT_TRUE(has_type(facts[group][key], type)) << group << "." << key << " = " << facts[group][key].dump();
      }
    }
    EXPECT_EQ(facts["cli"]["smokeTest"], cli.smoke_test);
  }
}

TEST(BridgeContract, BridgeObjectHasTheContractsMembers) {
  const auto c = contract();
  const std::string script = bridge_script("token", {{"os", {}}, {"cli", {}}, {"app", {}}});
  for (const auto& member : c["members"]) {
    const std::string name = member.get<std::string>();
    // A member starts its own line and is followed by a colon, a bracket or a comma: property,
    // method or shorthand.
    EXPECT_TRUE(std::regex_search(script, std::regex("\\n\\s+" + name + "(:|\\(|,)"))) << name;
  }
  EXPECT_NE(script.find("windowLabel: \"" + c["windowLabel"].get<std::string>() + "\""), std::string::npos);
}

}  // namespace
}  // namespace veltrane::shell
