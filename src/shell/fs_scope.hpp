// The file-access scope of the page: glob patterns over absolute paths whose
// leading variable ($APPDATA, $APPCACHE, ...) names one of the app's
// directories. "*" matches within one path component, "**" any number of
// components. A path is allowed when it is absolute, holds no NUL and no "."
// or ".." component, matches a pattern, and no existing component below the
// pattern's directory is a symbolic link.
//
// The check and the file operation are apart in time: operations go through
// shell/scoped_file.hpp, which walks from the pattern's directory without
// following any link, so a component swapped for a link in between fails.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::shell {

// An allowed path split at its pattern's directory.
struct ScopedPath {
  std::string path;               // as given
  std::string base;               // the pattern's directory, absolute
  std::vector<std::string> rest;  // the components below it
};

class FsScope {
 public:
  // `dirs` maps a variable without "$" ("APPDATA") to its absolute directory.
  // A pattern with an unknown variable allows nothing.
  FsScope(const std::vector<std::string>& patterns, const std::map<std::string, std::filesystem::path>& dirs);

  bool allows(std::string_view path) const { return resolve(path).has_value(); }
  std::optional<ScopedPath> resolve(std::string_view path) const;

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
