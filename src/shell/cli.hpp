// The command line: the subcommand "run" with its flag "smoke-test", deep
// links passed as plain arguments, and the hidden "--automation" switch
// under which WebKitWebDriver may drive the window. A command line that does
// not parse is no reason to stop: the start goes on in normal mode and the
// set-up step reports the parse error.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace veltrane::shell {

struct CliMatches {
  std::optional<std::string> subcommand;
  bool smoke_test = false;
  bool automation = false;
  std::vector<std::string> urls;  // arguments that use one of the deep-link schemes
  std::optional<std::string> parse_error;  // set: nothing above was matched
  nlohmann::json to_page() const;  // {subcommand, smokeTest}
  // The parse outcome as the set-up step's "cli matches: " line shows it.
  std::string debug_text() const;
};

struct CliOutcome {
  std::optional<CliMatches> matches;  // none (help asked for): exit with `exit_code` after printing `text`
  int exit_code = 0;
  std::string text;
};

CliOutcome parse_cli(const std::string& description, const std::vector<std::string>& deep_link_schemes, int argc,
                     const char* const* argv);

}  // namespace veltrane::shell
