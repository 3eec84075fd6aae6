// Extension table first (what the build emits), content sniffing second, so
// a file without a known extension is still served sensibly.
#include "shell/mime.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <utility>

namespace veltrane::shell {
namespace {

// Keys are lower case and have no dot, to match what mime_type looks up. The array size must
// follow the list: one entry too many does not compile.
constexpr std::array<std::pair<std::string_view, std::string_view>, 24> kByExtension{{
    {"html", "text/html"},
    {"htm", "text/html"},
    {"js", "text/javascript"},
    {"mjs", "text/javascript"},
    {"cjs", "text/javascript"},
    {"css", "text/css"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"webmanifest", "application/manifest+json"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"ico", "image/vnd.microsoft.icon"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
    {"wasm", "application/wasm"},
    {"txt", "text/plain"},
    {"csv", "text/csv"},
    {"xml", "application/xml"},
}};

// The unsigned char parameter matters: tolower is undefined for negative values, which bytes above
// 0x7f could otherwise give.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Only the text is folded, so `prefix` must be given in lower case.
bool starts_with_ci(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && lower(text.substr(0, prefix.size())) == prefix;
}

// Binary signatures are compared at the very first byte; the text checks then skip leading
// whitespace.
std::string_view sniff(std::string_view content) {
  if (content.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (content.starts_with("\xff\xd8\xff")) return "image/jpeg";
  if (content.starts_with("GIF8")) return "image/gif";
  if (content.starts_with("wOF2")) return "font/woff2";
  if (content.starts_with("wOFF")) return "font/woff";
  // The explicit length is needed because the literal starts with a NUL and would otherwise count
  // as empty.
  if (content.starts_with(std::string_view("\0asm", 4))) return "application/wasm";
  auto first = content.find_first_not_of(" \t\r\n");
  std::string_view text = first == std::string_view::npos ? std::string_view{} : content.substr(first);
  if (starts_with_ci(text, "<!doctype html") || starts_with_ci(text, "<html")) return "text/html";
  // Stands before the plain XML check, since an SVG may open with an XML declaration.
  if (starts_with_ci(text, "<svg") || (starts_with_ci(text, "<?xml") && text.find("<svg") != std::string_view::npos))
    return "image/svg+xml";
  if (starts_with_ci(text, "<?xml")) return "application/xml";
  if (text.starts_with("{") || text.starts_with("[")) return "application/json";
  // Looks at no more than 512 bytes. Bytes from 0x80 up pass, so UTF-8 counts as text, and empty
  // content becomes text/plain.
  bool printable = std::all_of(content.begin(), content.begin() + std::min<size_t>(content.size(), 512),
                               [](unsigned char c) { return c >= 0x20 || c == '\n' || c == '\r' || c == '\t'; });
  return printable ? "text/plain" : "application/octet-stream";
}

}  // namespace

// Only the last path segment is searched for a dot: "v1.2/LOGO.PNG" gives "png" and image/png,
// while "v1.2/readme" has no extension and is sniffed, as is a name ending in a dot.
std::string_view mime_type(std::string_view path, std::string_view content) {
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot != std::string_view::npos && dot + 1 < name.size()) {
    std::string ext = lower(name.substr(dot + 1));
    for (auto& [e, type] : kByExtension)
      if (e == ext) return type;
  }
  return sniff(content);
}

}  // namespace veltrane::shell
