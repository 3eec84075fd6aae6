/*
 * Decides whether an absolute path lies within the page's patterns and splits it at the pattern's
 * directory for the file operation that follows. The constructor cuts each pattern into literal
 * base components and glob components. resolve() then tries the patterns in order, comparing the
 * base, matching the rest and looking for links; the first to pass all three wins, and without one
 * the path is refused.
 */
#include "shell/fs_scope.hpp"

#include <sys/stat.h>

#include <glib.h>

#include "core/paths.hpp"

namespace veltrane::shell {
namespace {

// Empty components vanish: "/a//b/" gives {"a", "b"}, so doubled or trailing slashes do not change
// a match.
std::vector<std::string> split(std::string_view path) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) out.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// "**" tries every possible length, zero included, so {"**", "x"} matches both "x" and "a/b/x".
// Any other glob component uses up exactly one part, and both lists must end together.
bool match_from(const std::vector<std::string>& glob, size_t g, const std::vector<std::string>& parts, size_t p) {
  if (g == glob.size()) return p == parts.size();
  if (glob[g] == "**") {
    for (size_t k = p; k <= parts.size(); ++k)
      if (match_from(glob, g + 1, parts, k)) return true;
    return false;
  }
  return p < parts.size() && match_component(glob[g], parts[p]) && match_from(glob, g + 1, parts, p + 1);
}

}  // namespace

bool match_component(std::string_view pattern, std::string_view name) {
  size_t p = 0, n = 0, star = std::string_view::npos, mark = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++p, ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = n;
    } else if (star != std::string_view::npos) {
      // Backtracks: the last star takes one more character and matching resumes right after it.
      // For "*.db" on "a.b.db", the attempt at the first dot fails on "b" and the one at the
      // second dot succeeds.
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

FsScope::FsScope(const std::vector<std::string>& patterns, const std::map<std::string, std::filesystem::path>& dirs) {
  for (auto& raw : patterns) {
    if (raw.empty() || raw[0] != '$') continue;
    size_t end = raw.find('/');
    std::string var = raw.substr(1, end == std::string::npos ? std::string::npos : end - 1);
    auto it = dirs.find(var);
    // split() drops the leading slash, so a relative directory would be compared as if it began at
    // the root; its pattern is skipped instead.
    if (it == dirs.end() || !it->second.is_absolute()) continue;
    Pattern p;
    p.base = split(it->second.string());
    if (end != std::string::npos) p.glob = split(std::string_view(raw).substr(end));
    patterns_.push_back(std::move(p));
  }
}

std::optional<ScopedPath> FsScope::resolve(std::string_view path) const {
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string_view::npos) return std::nullopt;
  auto parts = split(path);
  // Matching compares text, while the system would follow "..": "/d/../e" would fit "**" below /d
  // and yet lie outside it.
  for (auto& c : parts)
    if (c == "." || c == "..") return std::nullopt;
  for (auto& pat : patterns_) {
    // The size test must come first, since std::equal reads as many parts as the base has.
    if (parts.size() < pat.base.size() || !std::equal(pat.base.begin(), pat.base.end(), parts.begin())) continue;
    if (!match_from(pat.glob, 0, parts, pat.base.size())) continue;
    // No link below the scope's directory may redirect the access.
    std::string at;
    for (auto& c : pat.base) at += "/" + c;
    bool linked = false;
    for (size_t i = pat.base.size(); i < parts.size(); ++i) {
      at += "/" + parts[i];
      struct stat st {};
      if (::lstat(at.c_str(), &st) != 0) break;  // the rest does not exist yet
      if (S_ISLNK(st.st_mode)) {
        linked = true;
        break;
      }
    }
    // Refuses this pattern only; a later one whose base already includes the linked component may
    // still allow the path.
    if (linked) continue;
    std::string base;
    for (auto& c : pat.base) base += "/" + c;
    return ScopedPath{std::string(path), base.empty() ? "/" : base,
                      std::vector<std::string>(parts.begin() + static_cast<std::ptrdiff_t>(pat.base.size()), parts.end())};
  }
  return std::nullopt;
}

std::map<std::string, std::filesystem::path> FsScope::app_dirs() {
  std::map<std::string, std::filesystem::path> dirs;
  dirs["APPDATA"] = veltrane::data_dir();
  dirs["APPLOCALDATA"] = veltrane::data_dir();
  dirs["APPCACHE"] = veltrane::cache_dir();
  dirs["APPLOG"] = veltrane::log_dir();
  dirs["APPCONFIG"] = std::filesystem::path(g_get_user_config_dir()) / veltrane::kAppIdentifier;
  dirs["TEMP"] = g_get_tmp_dir();
  if (auto exe = veltrane::relative_command_path(""); exe.ok())
    dirs["RESOURCE"] = std::filesystem::path(*exe).parent_path();
  return dirs;
}

}  // namespace veltrane::shell
