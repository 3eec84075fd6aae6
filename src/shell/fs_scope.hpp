// The file-access scope of the page: glob patterns over absolute paths whose
// leading variable ($APPDATA, $APPCACHE, ...) names one of the app's
// directories. "*" matches within one path component, "**" any number of
// components. A path is allowed when it is absolute, holds no NUL and no "."
// or ".." component, matches a pattern, and no existing component below the
// pattern's directory is a symbolic link.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::shell {

class FsScope {
 public:
  // `dirs` maps a variable without "$" ("APPDATA") to its absolute directory.
  // A pattern with an unknown variable allows nothing.
  FsScope(const std::vector<std::string>& patterns, const std::map<std::string, std::filesystem::path>& dirs);

  bool allows(std::string_view path) const;

  // The directories of the app's variables on this machine.
  static std::map<std::string, std::filesystem::path> app_dirs();

 private:
  struct Pattern {
    std::vector<std::string> base;  // literal components (the variable's directory)
    std::vector<std::string> glob;  // components after it
  };
  std::vector<Pattern> patterns_;
};

// Glob match of one path component ("*" and "?").
bool match_component(std::string_view pattern, std::string_view name);

}  // namespace veltrane::shell
