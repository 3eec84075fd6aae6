#include "core/secret_text.hpp"

#include <array>
#include <cctype>
#include <cstring>

namespace veltrane {

namespace {

// The texts come from servers, workers and the page, of any length: every
// pass below is one scan from left to right, each byte looked at a bounded
// number of times, never a backtracking matcher.

constexpr std::string_view kMask = "***";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }
bool is_alpha(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }
bool is_scheme_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '.' || c == '-';
}

// The length of `pattern`'s match at the start of `text`, case-insensitive;
// "~" in the pattern stands for an optional "_" or "-", " " for one or more
// white-space characters. 0 when it does not match.
size_t match_name(std::string_view text, std::string_view pattern) {
  size_t i = 0;
  for (const char p : pattern) {
    if (p == '~') {
      if (i < text.size() && (text[i] == '_' || text[i] == '-')) ++i;
    } else if (p == ' ') {
      const size_t from = i;
      while (i < text.size() && is_space(text[i])) ++i;
      if (i == from) return 0;
    } else if (i < text.size() && lower(text[i]) == p) {
      ++i;
    } else {
      return 0;
    }
  }
  return i;
}

// Names whose value is a secret: "name=value", "name: value", "name 'value'".
// No two of them match at one place followed by a separator, so the first
// match is the only one.
constexpr std::array<std::string_view, 12> kNamedSecrets = {
    "password", "passwd", "pwd",          "passphrase", "secret",      "secret~key",
    "token",    "session~token", "api~key", "access~key", "private~key", "identified by"};

// Elements whose text is a secret: "<name>value".
constexpr std::array<std::string_view, 12> kSecretElements = {
    "password",      "passwd",  "passphrase", "secret",     "secret~key",    "secret~access~key",
    "token",         "session~token", "api~key", "access~key", "access~key~id", "private~key"};

// The position of the next `quote` at or after `from`, remembered so that a
// scan asking again from further on does not look at the same bytes twice.
class NextQuote {
 public:
  NextQuote(std::string_view text, char quote) : text_(text), quote_(quote) {}
  size_t from(size_t at) {
    if (!searched_ || at > found_) {
      found_ = text_.find(quote_, at);
      searched_ = true;
    }
    return found_;
  }

 private:
  std::string_view text_;
  char quote_;
  bool searched_ = false;
  size_t found_ = 0;
};

bool ends_bare_value(char c) {
  return is_space(c) || (c != '\0' && std::strchr(",;&)}]'\"", c) != nullptr);
}

// scheme://user:password@host: the password.
std::string mask_url_passwords(std::string_view text) {
  std::string out;
  size_t kept = 0;  // text before this is in `out`
  for (size_t at = text.find("://"); at != std::string_view::npos; at = text.find("://", at + 1)) {
    // A scheme: letters, digits, "+.-" before it, beginning with a letter.
    bool scheme = false;
    for (size_t i = at; i > kept && is_scheme_char(text[i - 1]) && !scheme; --i) scheme = is_alpha(text[i - 1]);
    if (!scheme) continue;
    size_t i = at + 3;
    while (i < text.size() && !is_space(text[i]) && text[i] != ':' && text[i] != '/' && text[i] != '@') ++i;
    if (i == text.size() || text[i] != ':') continue;
    const size_t password = ++i;
    while (i < text.size() && !is_space(text[i]) && text[i] != '@' && text[i] != '/') ++i;
    if (i == text.size() || text[i] != '@') continue;
    out.append(text.substr(kept, password - kept)).append(kMask);
    kept = i;
    at = i;
  }
  return out.append(text.substr(kept));
}

// <name>value: the text up to the next "<".
std::string mask_secret_elements(std::string_view text) {
  std::string out;
  size_t kept = 0;
  for (size_t at = text.find('<'); at != std::string_view::npos; at = text.find('<', at + 1)) {
    const std::string_view rest = text.substr(at + 1);
    size_t name = 0;
    for (const auto pattern : kSecretElements) {
      const size_t n = match_name(rest, pattern);
      if (n > 0 && n < rest.size() && rest[n] == '>') {
        name = n;
        break;
      }
    }
    if (name == 0) continue;
    const size_t value = at + 1 + name + 1;
    const size_t end = std::min(text.find('<', value), text.size());
    out.append(text.substr(kept, value - kept)).append(kMask);
    kept = end;
    at = end - 1;  // the next "<" is looked at again
  }
  return out.append(text.substr(kept));
}

// After a secret's name: the separator's end, or npos. Either optional quote,
// spaces, "=" or ":", spaces; or spaces before a quote.
size_t after_separator(std::string_view text, size_t i) {
  size_t j = i;
  if (j < text.size() && (text[j] == '\'' || text[j] == '"')) ++j;
  while (j < text.size() && is_space(text[j])) ++j;
  if (j < text.size() && (text[j] == '=' || text[j] == ':')) {
    ++j;
    while (j < text.size() && is_space(text[j])) ++j;
    return j;
  }
  j = i;
  while (j < text.size() && is_space(text[j])) ++j;
  if (j > i && j < text.size() && (text[j] == '\'' || text[j] == '"')) return j;
  return std::string_view::npos;
}

// name=value and its kinds: the value, quoted or up to a delimiter.
std::string mask_named_secrets(std::string_view text) {
  std::string out;
  size_t kept = 0;
  NextQuote single(text, '\''), dbl(text, '"');
  size_t at = 0;
  while (at < text.size()) {
    const std::string_view rest = text.substr(at);
    size_t value = std::string_view::npos;
    for (const auto pattern : kNamedSecrets) {
      if (lower(rest[0]) != pattern[0]) continue;
      const size_t n = match_name(rest, pattern);
      if (n == 0) continue;
      value = after_separator(text, at + n);
      if (value != std::string_view::npos) break;
    }
    size_t end = std::string_view::npos;
    if (value != std::string_view::npos && value < text.size()) {
      const char first = text[value];
      if (first == '\'' || first == '"') {
        const size_t close = (first == '\'' ? single : dbl).from(value + 1);
        if (close != std::string_view::npos) end = close + 1;
      } else {
        end = value;
        while (end < text.size() && !ends_bare_value(text[end])) ++end;
        if (end == value) end = std::string_view::npos;
      }
    }
    if (end == std::string_view::npos) {
      ++at;
      continue;
    }
    out.append(text.substr(kept, value - kept)).append(kMask);
    kept = at = end;
  }
  return out.append(text.substr(kept));
}

}  // namespace

std::string mask_credentials(std::string_view text) {
  const std::string urls = mask_url_passwords(text);
  const std::string elements = mask_secret_elements(urls);
  return mask_named_secrets(elements);
}

}  // namespace veltrane
