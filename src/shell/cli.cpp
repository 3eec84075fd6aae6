/*
 * Turns the argument list into a CliOutcome with CLI11: a help request gives text and an exit code
 * without matches, and every other parse result gives matches, so the start can go on.
 */
#include "shell/cli.hpp"

#include <CLI/CLI.hpp>

namespace veltrane::shell {

namespace {

// CLI11's exit() prints to the streams it is given and returns the exit code; string streams catch
// the text for the caller.
CliOutcome help_outcome(CLI::App& app, const CLI::ParseError& e) {
  std::ostringstream out, err;
  int code = app.exit(e, out, err);
  return {std::nullopt, code, out.str() + err.str()};
}

}  // namespace

nlohmann::json CliMatches::to_page() const {
  return {{"subcommand", subcommand ? nlohmann::json(*subcommand) : nlohmann::json(nullptr)},
          {"smokeTest", smoke_test}};
}

std::string CliMatches::debug_text() const {
  if (parse_error) return "Err(" + *parse_error + ")";
  const std::string sub = subcommand ? "Some(\"" + *subcommand + "\")" : "None";
  return "Ok(Matches { subcommand: " + sub + ", smoke_test: " + (smoke_test ? "true" : "false") + " })";
}

CliOutcome parse_cli(const std::string& description, const std::vector<std::string>& deep_link_schemes, int argc,
                     const char* const* argv) {
  CLI::App app{description, "veltrane"};
  CliMatches m;
  std::vector<std::string> extras;
  app.add_flag("--automation", m.automation)->group("");
  app.add_option("links", extras)->group("");
  auto* run = app.add_subcommand("run", "Run the application");
  run->add_flag("--smoke-test", m.smoke_test, "Run the application in smoke test mode");
  run->add_option("links", extras)->group("");
  // The help exceptions derive from ParseError, so their handlers must come first, or a help
  // request would be reported as a parse error.
  try {
    app.parse(argc, const_cast<char**>(argv));
  } catch (const CLI::CallForHelp& e) {
    return help_outcome(app, e);
  } catch (const CLI::CallForAllHelp& e) {
    return help_outcome(app, e);
  } catch (const CLI::ParseError& e) {
    // A fresh value, since `m` may already be partly filled when the error is thrown.
    CliMatches failed;
    failed.parse_error = e.what();
    return {failed, 0, {}};
  }
  if (run->parsed()) m.subcommand = "run";
  // With the scheme "veltrane", "veltrane:x" is kept, while "veltranes:x" and plain words are
  // dropped without an error.
  for (auto& a : extras)
    for (auto& scheme : deep_link_schemes)
      if (a.rfind(scheme + ":", 0) == 0) m.urls.push_back(a);
  return {m, 0, {}};
}

}  // namespace veltrane::shell
